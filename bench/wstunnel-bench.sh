#!/usr/bin/env bash
# Benchmark, not a test: WireGuard (userspace engine) between the namespace
# harness's client and server, once over plain UDP and once carried by our
# wstunnel pair (TLS WebSocket over TCP). Prints the round-trip latency
# through the tunnel, TCP throughput through it in both directions, and the
# ratios.
#
# usage: sudo bench/wstunnel-bench.sh [BUILD_DIR]
#   BENCH_SECONDS  length of each throughput run (default 5)
#   BENCH_PINGS    pings per latency run (default 200)
#
# The single-quoted programs run inside the namespaces and expand there.
# shellcheck disable=SC2016
set -uo pipefail

REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${1:-$REPO_ROOT/build}"
WSTUNNEL="$BUILD_DIR/bin/wstunnel"
SECONDS_PER_RUN="${BENCH_SECONDS:-5}"
PINGS="${BENCH_PINGS:-200}"
export REPO_ROOT

die() {
  echo "wstunnel-bench: $*" >&2
  exit 1
}
[[ "$(id -u)" == 0 ]] || die "needs root (network namespaces)"
[[ -x "$WSTUNNEL" ]] || die "no wstunnel at $WSTUNNEL (make build first)"
[[ "$SECONDS_PER_RUN" =~ ^[1-9][0-9]{0,2}$ ]] || die "BENCH_SECONDS must be 1 to 999"
[[ "$PINGS" =~ ^[1-9][0-9]{0,4}$ ]] || die "BENCH_PINGS must be a positive number"
for tool in unshare nsenter ip nft wireguard-go wg dnsmasq openssl python3 ping; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done

# shellcheck source=/dev/null
source "$REPO_ROOT/tests/scripts/harness/harness.bash"
trap harness_teardown EXIT
harness_setup || die "harness set-up failed"

# A TCP sink (upload) or source (download) on the server's tunnel address;
# it answers "BYTES SECONDS" as measured on its side.
BULK_SERVER='import socket, sys, time
mode, seconds = sys.argv[1], float(sys.argv[2])
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.0.0.1", 5201)); s.listen(1)
open("/run/tesmora-test/bulk.ready", "w").close()
c, _ = s.accept(); n = 0; start = time.monotonic()
if mode == "up":
    while True:
        b = c.recv(1 << 20)
        if not b: break
        n += len(b)
    took = time.monotonic() - start
else:
    buf = b"\0" * 65536; end = start + seconds
    while time.monotonic() < end:
        c.sendall(buf); n += len(buf)
    c.shutdown(socket.SHUT_WR)
    while c.recv(1 << 16): pass
    took = time.monotonic() - start
print(n, took, flush=True)'
BULK_CLIENT='import socket, sys, time
mode, seconds = sys.argv[1], float(sys.argv[2])
c = socket.create_connection(("10.0.0.1", 5201), timeout=30)
if mode == "up":
    buf = b"\0" * 65536; end = time.monotonic() + seconds
    while time.monotonic() < end: c.sendall(buf)
    c.shutdown(socket.SHUT_WR)
    c.recv(16)
else:
    while c.recv(1 << 20): pass
    c.close()'

# Mbit/s through the tunnel in one direction (up: client to server).
throughput() { # up|down
  rm -f "$H/bulk.ready" "$H/bulk.out"
  in_server bash -c '"$1" -c "$2" "$3" "$4" >/run/tesmora-test/bulk.out 2>&1 &' _ "$PY" "$BULK_SERVER" "$1" \
    "$SECONDS_PER_RUN"
  _wait_for 200 test -e "$H/bulk.ready" || die "bulk server did not start"
  in_client "$PY" -c "$BULK_CLIENT" "$1" "$SECONDS_PER_RUN" || die "bulk transfer failed"
  _wait_for 200 test -s "$H/bulk.out" || die "bulk server gave no figure"
  awk '{ printf "%.0f", $1 * 8 / $2 / 1e6 }' "$H/bulk.out"
}

# Average round trip in ms of PINGS pings through the tunnel.
latency() {
  in_client ping -q -c "$PINGS" -i 0.01 -W 2 "$WG_SERVER_ADDR" |
    sed -n 's|^rtt min/avg/max/mdev = [0-9.]*/\([0-9.]*\)/.*|\1|p'
}

wireguard_to() { # ENDPOINT
  in_client wg set wgc0 peer "$SERVER_PUBLIC" endpoint "$1" allowed-ips 10.0.0.0/24
  in_client ping -c 1 -W 5 "$WG_SERVER_ADDR" >/dev/null || die "no handshake through $1"
}

# One line of figures; leaves them in LAT, UP and DOWN.
measure() { # LABEL
  LAT="$(latency)"
  UP="$(throughput up)"
  DOWN="$(throughput down)"
  printf '%-24s %12s %14s %14s\n' "$1" "$LAT" "$UP" "$DOWN"
}

in_client bash -c 'wireguard-go -f wgc0 >/tmp/wgc0.log 2>&1 &'
_wait_for 100 in_client test -S /run/wireguard/wgc0.sock || die "client wireguard-go did not start"
printf '%s\n' "$CLIENT_PRIVATE" >"$H/keys/client.priv"
in_client wg set wgc0 private-key /run/tesmora-test/keys/client.priv
in_client ip addr add "$WG_CLIENT_ADDR/24" dev wgc0
in_client ip link set wgc0 up

in_server bash -c '"$1" server --tls-certificate /run/tesmora-test/pki/server.crt \
  --tls-private-key /run/tesmora-test/pki/server.key --restrict-http-upgrade-path-prefix /bench \
  --restrict-to 127.0.0.1:51820 "wss://$2:443" >/run/tesmora-test/wstunnel-server.log 2>&1 </dev/null &' \
  _ "$WSTUNNEL" "$SERVER_IP"
_wait_for 100 grep -q "listening on" "$H/wstunnel-server.log" || die "wstunnel server did not start"
in_client bash -c '"$1" client --tls-sni-override "$2" --http-upgrade-path-prefix /bench \
  -L "udp://127.0.0.1:41820:127.0.0.1:51820?timeout_sec=0" "wss://$3:443" \
  >/run/tesmora-test/wstunnel-client.log 2>&1 </dev/null &' _ "$WSTUNNEL" "$API_HOST" "$SERVER_IP"
_wait_for 100 grep -q "connected to" "$H/wstunnel-client.log" || die "wstunnel client did not connect"

echo "WireGuard (wireguard-go) client <-> server through the harness router; ${SECONDS_PER_RUN} s per run"
printf '%-24s %12s %14s %14s\n' "" "rtt avg ms" "up Mbit/s" "down Mbit/s"
wireguard_to "$SERVER_IP:$WG_PORT"
measure "over UDP"
direct=("$LAT" "$UP" "$DOWN")
wireguard_to "127.0.0.1:41820"
measure "through wstunnel"

awk -v l1="${direct[0]}" -v l2="$LAT" -v u1="${direct[1]}" -v u2="$UP" -v d1="${direct[2]}" -v d2="$DOWN" 'BEGIN {
  printf "added latency: %.3f ms per round trip (x%.2f)\n", l2 - l1, (l1 > 0 ? l2 / l1 : 0)
  printf "throughput ratio (wstunnel / UDP): up %.2f, down %.2f\n", (u1 > 0 ? u2 / u1 : 0), (d1 > 0 ? d2 / d1 : 0)
}'
