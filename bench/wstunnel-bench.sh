#!/usr/bin/env bash
# Benchmark, not a test: WireGuard (userspace engine) between the namespace
# harness's client and server, once over plain UDP and once carried by our
# wstunnel pair (TLS WebSocket over TCP). Prints the round-trip latency
# through the tunnel, TCP throughput through it in both directions (our own
# bulk transfer and iperf3), and the ratios. Beside them, for the tunnel's
# runs: each wstunnel process's CPU share and the UDP datagrams the kernel
# dropped for full socket buffers (both namespaces, RcvbufErrors and
# SndbufErrors summed), the first places to look when the ratio falls.
#
# usage: sudo bench/wstunnel-bench.sh [BUILD_DIR]
#   BENCH_BASELINE another wstunnel program (an earlier build, say) to
#                  measure as a third path in the same rounds, so that a
#                  change is judged against its predecessor under the same
#                  load
#   BENCH_SECONDS  length of each throughput run (default 5)
#   BENCH_PINGS    pings per latency run (default 200)
#   BENCH_ROUNDS   rounds, each measuring every path in turn, the first
#                  path rotating (default 3); the figures are the medians,
#                  which keeps a busy machine's noise out of the ratio
#
# The build may live anywhere, /tmp included: the program enters the
# namespaces through the harness's shared directory.
#
# The single-quoted programs run inside the namespaces and expand there.
# shellcheck disable=SC2016
set -uo pipefail

REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${1:-$REPO_ROOT/build}"
WSTUNNEL="$BUILD_DIR/bin/wstunnel"
SECONDS_PER_RUN="${BENCH_SECONDS:-5}"
PINGS="${BENCH_PINGS:-200}"
ROUNDS="${BENCH_ROUNDS:-3}"
BASELINE="${BENCH_BASELINE:-}"
export REPO_ROOT

die() {
  echo "wstunnel-bench: $*" >&2
  exit 1
}
[[ "$(id -u)" == 0 ]] || die "needs root (network namespaces)"
[[ -x "$WSTUNNEL" ]] || die "no wstunnel at $WSTUNNEL (make build first)"
[[ "$SECONDS_PER_RUN" =~ ^[1-9][0-9]{0,2}$ ]] || die "BENCH_SECONDS must be 1 to 999"
[[ "$PINGS" =~ ^[1-9][0-9]{0,4}$ ]] || die "BENCH_PINGS must be a positive number"
[[ "$ROUNDS" =~ ^[1-9][0-9]?$ ]] || die "BENCH_ROUNDS must be 1 to 99"
[[ -z "$BASELINE" || -x "$BASELINE" ]] || die "BENCH_BASELINE is not a program: $BASELINE"
for tool in unshare nsenter ip nft wireguard-go wg dnsmasq openssl python3 ping iperf3; do
  command -v "$tool" >/dev/null || die "$tool is not installed (make deps installs it)"
done

# shellcheck source=/dev/null
source "$REPO_ROOT/tests/scripts/harness/harness.bash"
trap harness_teardown EXIT
harness_setup || die "harness set-up failed"
WSTUNNEL_INSIDE="$(harness_program "$WSTUNNEL")" || die "cannot copy wstunnel into the harness"
if [[ -n "$BASELINE" ]]; then
  BASELINE_INSIDE="$(harness_program "$BASELINE")" || die "cannot copy the baseline wstunnel into the harness"
fi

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

# Mbit/s of an iperf3 TCP run through the tunnel (up: client to server), as
# its receiving side counted it.
IPERF_PORT=5202
iperf() { # up|down
  local reverse=() json
  [[ "$1" == down ]] && reverse=(-R)
  in_server bash -c 'iperf3 -s -1 -B "$1" -p "$2" >/run/tesmora-test/iperf3-server.log 2>&1 </dev/null &' \
    _ "$WG_SERVER_ADDR" "$IPERF_PORT"
  _wait_for 200 iperf_listening || die "iperf3 server did not start"
  json="$(in_client iperf3 -c "$WG_SERVER_ADDR" -p "$IPERF_PORT" -t "$SECONDS_PER_RUN" -J "${reverse[@]}")" ||
    die "iperf3 $1 failed: $(tail -c 500 <<<"$json")"
  _wait_for 200 iperf_done || die "iperf3 server did not end"
  python3 -c 'import json, sys
print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))' <<<"$json" ||
    die "iperf3 $1 gave no figure"
}
iperf_listening() { in_server ss -Hltn "sport = :$IPERF_PORT" | grep -q .; }
iperf_done() { ! iperf_listening; }

# Average round trip in ms of PINGS pings through the tunnel.
latency() {
  in_client ping -q -c "$PINGS" -i 0.01 -W 2 "$WG_SERVER_ADDR" |
    sed -n 's|^rtt min/avg/max/mdev = [0-9.]*/\([0-9.]*\)/.*|\1|p'
}

wireguard_to() { # ENDPOINT
  in_client wg set wgc0 peer "$SERVER_PUBLIC" endpoint "$1" allowed-ips 10.0.0.0/24
  in_client ping -c 1 -W 5 "$WG_SERVER_ADDR" >/dev/null || die "no handshake through $1"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# UDP datagrams dropped for full socket buffers so far, client and server
# namespaces together.
udp_buffer_drops() {
  { in_client cat /proc/net/snmp; in_server cat /proc/net/snmp; } | awk '
    $1 == "Udp:" && $2 == "InDatagrams" { for (i = 2; i <= NF; i++) col[$i] = i; next }
    $1 == "Udp:" { n += $col["RcvbufErrors"] + $col["SndbufErrors"] }
    END { print n + 0 }'
}

# A process's CPU time so far in clock ticks.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
TICKS="$(getconf CLK_TCK)"

share() { # TICKS_BEFORE TICKS_AFTER START END: % of one core
  awk -v a="$1" -v b="$2" -v s="$3" -v e="$4" -v hz="$TICKS" 'BEGIN { printf "%.0f", (b - a) / hz / (e - s) * 100 }'
}

# One path's figures on one line: latency, own transfer up and down, iperf3
# up and down, buffer drops, and the client's and server's wstunnel CPU
# share (through a tunnel only, else "-").
measure() { # udp|ws|base
  local t0 c0 s0 d0 lat up down iup idown drops cpu_c=- cpu_s=- cpid="${client_pid[$1]:-}" spid="${server_pid[$1]:-}"
  wireguard_to "${endpoint[$1]}"
  t0="$(date +%s.%N)" d0="$(udp_buffer_drops)"
  [[ -z "$cpid" ]] || c0="$(cpu_ticks "$cpid")" s0="$(cpu_ticks "$spid")"
  lat="$(latency)" up="$(throughput up)" down="$(throughput down)" iup="$(iperf up)" idown="$(iperf down)"
  drops=$(($(udp_buffer_drops) - d0))
  if [[ -n "$cpid" ]]; then
    cpu_c="$(share "$c0" "$(cpu_ticks "$cpid")" "$t0" "$(date +%s.%N)")"
    cpu_s="$(share "$s0" "$(cpu_ticks "$spid")" "$t0" "$(date +%s.%N)")"
  fi
  echo "$lat $up $down $iup $idown $drops $cpu_c $cpu_s"
}

# Each path's figures, one space-separated list per column.
declare -A lat up down iup idown drops cpu_c cpu_s
record() { # udp|ws|base
  local figures l u d i j x c s
  figures="$(measure "$1")" || exit 1
  read -r l u d i j x c s <<<"$figures"
  [[ "$l" =~ ^[0-9.]+$ && "$u" =~ ^[0-9]+$ && "$d" =~ ^[0-9]+$ && "$i" =~ ^[0-9]+$ && "$j" =~ ^[0-9]+$ ]] ||
    die "$1: unreadable figures: $figures"
  lat[$1]+=" $l" up[$1]+=" $u" down[$1]+=" $d" iup[$1]+=" $i" idown[$1]+=" $j" drops[$1]+=" $x"
  cpu_c[$1]+=" $c" cpu_s[$1]+=" $s"
}

# A wstunnel pair: the server on PORT beside the server's wireguard-go, the
# client on udp LOCAL; records their pids and the endpoint under NAME.
declare -A client_pid server_pid endpoint
endpoint[udp]="$SERVER_IP:$WG_PORT"
start_pair() { # NAME PROGRAM PORT LOCAL
  local name="$1" program="$2" port="$3" local_port="$4" pid
  pid="$(in_server bash -c '"$1" server --tls-certificate /run/tesmora-test/pki/server.crt \
    --tls-private-key /run/tesmora-test/pki/server.key --restrict-http-upgrade-path-prefix /bench \
    --restrict-to 127.0.0.1:51820 "wss://$2:$3" >"/run/tesmora-test/wstunnel-server-$4.log" 2>&1 </dev/null &
    echo $!' _ "$program" "$SERVER_IP" "$port" "$name")"
  [[ "$pid" =~ ^[0-9]+$ ]] || die "$name: wstunnel server gave no pid"
  server_pid[$name]="$pid"
  _wait_for 100 grep -q "listening on" "$H/wstunnel-server-$name.log" || die "$name: wstunnel server did not start"
  pid="$(in_client bash -c '"$1" client --tls-sni-override "$2" --http-upgrade-path-prefix /bench \
    -L "udp://127.0.0.1:$5:127.0.0.1:51820?timeout_sec=0" "wss://$3:$4" \
    >"/run/tesmora-test/wstunnel-client-$6.log" 2>&1 </dev/null &
    echo $!' _ "$program" "$API_HOST" "$SERVER_IP" "$port" "$local_port" "$name")"
  [[ "$pid" =~ ^[0-9]+$ ]] || die "$name: wstunnel client gave no pid"
  client_pid[$name]="$pid"
  _wait_for 100 grep -q "connected to" "$H/wstunnel-client-$name.log" || die "$name: wstunnel client did not connect"
  endpoint[$name]="127.0.0.1:$local_port"
}

in_client bash -c 'wireguard-go -f wgc0 >/tmp/wgc0.log 2>&1 &'
_wait_for 100 in_client test -S /run/wireguard/wgc0.sock || die "client wireguard-go did not start"
printf '%s\n' "$CLIENT_PRIVATE" >"$H/keys/client.priv"
in_client wg set wgc0 private-key /run/tesmora-test/keys/client.priv
in_client ip addr add "$WG_CLIENT_ADDR/24" dev wgc0
in_client ip link set wgc0 up

paths=(udp ws)
start_pair ws "$WSTUNNEL_INSIDE" 443 41820
if [[ -n "$BASELINE" ]]; then
  start_pair base "$BASELINE_INSIDE" 8443 41821
  paths+=(base)
fi
declare -A label=([udp]="over UDP" [ws]="through wstunnel" [base]="baseline wstunnel")

echo "WireGuard (wireguard-go) client <-> server through the harness router"
echo "$ROUNDS rounds; $PINGS pings, then ${SECONDS_PER_RUN} s of TCP each way, own transfer and iperf3,"
echo "per path and round, the first path rotating; medians"
for ((round = 0; round < ROUNDS; round++)); do
  for ((k = 0; k < ${#paths[@]}; k++)); do
    record "${paths[(round + k) % ${#paths[@]}]}"
  done
done
# shellcheck disable=SC2086 # the lists split into their figures
row() { # PATH
  printf '%-18s %10s %10s %10s %12s %12s %12s\n' "${label[$1]}" "$(median ${lat[$1]})" "$(median ${up[$1]})" \
    "$(median ${down[$1]})" "$(median ${iup[$1]})" "$(median ${idown[$1]})" "$(median ${drops[$1]})"
}
printf '%-18s %10s %10s %10s %12s %12s %12s\n' "" "rtt ms" "up Mbit/s" "down" "iperf3 up" "iperf3 down" "UDP drops"
for path in "${paths[@]}"; do row "$path"; done
# shellcheck disable=SC2086
for path in "${paths[@]:1}"; do
  echo "${label[$path]} CPU while carrying (% of one core, median): client $(median ${cpu_c[$path]}), server $(median ${cpu_s[$path]})"
done
# shellcheck disable=SC2086
for path in "${paths[@]:1}"; do
  awk -v name="${label[$path]}" -v l1="$(median ${lat[udp]})" -v l2="$(median ${lat[$path]})" \
    -v u1="$(median ${up[udp]})" -v u2="$(median ${up[$path]})" -v d1="$(median ${down[udp]})" -v d2="$(median ${down[$path]})" \
    -v i1="$(median ${iup[udp]})" -v i2="$(median ${iup[$path]})" -v j1="$(median ${idown[udp]})" -v j2="$(median ${idown[$path]})" \
    'function r(a, b) { return a > 0 ? b / a : 0 }
    BEGIN {
      printf "%s: added latency %.3f ms per round trip (x%.2f)\n", name, l2 - l1, r(l1, l2)
      printf "%s: throughput / UDP: up %.2f, down %.2f; iperf3 up %.2f, down %.2f\n", name,
        r(u1, u2), r(d1, d2), r(i1, i2), r(j1, j2)
    }'
done
