#!/usr/bin/env bash
# The session's repairs in the real window, in the scene of
# run-connect-test.sh: the service drops the session's peer, and the network
# starts dropping WireGuard's UDP (at connect time and while connected). A
# wstunnel server beside the service carries Stealth. The router counts what
# leaves the client outside the tunnel, and the kill switch is watched from
# outside while the repairs run. Screenshots go to ARTIFACTS.
# usage: run-repair-test.sh /path/to/tesmoravpn ARTIFACTS
set -uo pipefail

bin="${1:?usage: $0 /path/to/tesmoravpn ARTIFACTS}"
artifacts="${2:?usage: $0 /path/to/tesmoravpn ARTIFACTS}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
wstunnel="$(dirname "$bin")/bin/wstunnel"

skip() {
  echo "SKIP: $*"
  exit 77
}

[[ $EUID -eq 0 ]] || skip "network namespaces need root"
for tool in xvfb-run dbus-run-session WebKitWebDriver node gnome-keyring-daemon wireguard-go wg nft dnsmasq curl; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (make deps installs it)"
done
unshare --mount --net true 2>/dev/null || skip "this machine cannot make mount and network namespaces"
[[ -x "$bin" ]] || { echo "no client at $bin" >&2; exit 1; }
[[ -x "$wstunnel" ]] || skip "wstunnel is not built beside the client"

# As in run-connect-test.sh: the bring-up's own deadline meets this
# client's work, not the other runs'.
renice -n -10 -p "$$" >/dev/null || echo "could not raise this test's priority" >&2

export HARNESS_SERVICE_WG=1 HARNESS_SERVICE_STEALTH=1
# shellcheck source=/dev/null
source "$repo/tests/scripts/harness/harness.bash"
trap 'harness_teardown' EXIT
harness_setup || { echo "harness set-up failed" >&2; exit 1; }
mkdir -p "$artifacts" "$H/e2e" || exit 1
chmod 0777 "$H/e2e"
# The test holds the pkexec stand-in's prompt open itself.
chmod 1777 "$H/standin"
cp "$here"/repair.test.mjs "$here"/webdriver.mjs "$H/e2e/" && chmod 0644 "$H/e2e/"*.mjs || exit 1
mkdir -p "$H/app/bin" && cp "$bin" "$H/app/tesmoravpn" && cp "$(command -v wireguard-go)" "$H/app/bin/wireguard-go" &&
  cp "$wstunnel" "$H/app/bin/wstunnel" && chmod 0755 "$H/app" "$H/app/tesmoravpn" "$H/app/bin" "$H/app/bin/"* || exit 1
printf '{"mode":"auto"}\n' >"$H/service/captcha.json"

# Stealth's server: our wstunnel on an address of its own, passing only to
# the server's WireGuard port.
cp "$wstunnel" "$H/wstunnel" || exit 1
# shellcheck disable=SC2016 # expanded by the inner shell
in_server bash -c 'ip addr add "$1/32" dev lo || exit 1
  /run/tesmora-test/wstunnel server --tls-certificate /run/tesmora-test/pki/server.crt \
    --tls-private-key /run/tesmora-test/pki/server.key --restrict-http-upgrade-path-prefix "$3" \
    --restrict-to 127.0.0.1:51820 "wss://$1:$2" >/run/tesmora-test/wstunnel-server.log 2>&1 </dev/null &' \
  _ "$SERVICE_STEALTH_IP" "$SERVICE_STEALTH_PORT" "$SERVICE_STEALTH_PREFIX" || exit 1
_wait_for 100 grep -q "listening on" "$H/wstunnel-server.log" ||
  { echo "the stealth server did not start" >&2; cat "$H/wstunnel-server.log" >&2; exit 1; }

# What may leave outside the tunnel: the tunnel itself (WireGuard's UDP or
# Stealth's TCP), the service's HTTPS (the sign-in, a repair's exception,
# the peer's deletion after the disconnect), the bring-up's lookup of the
# server before its kill switch is up, and "port unreachable" for a late
# packet from the server once the engine is gone.
leak_allow udp "$SERVER_IP" "$WG_PORT"
leak_allow tcp "$SERVICE_IP" 443
leak_allow udp "$SERVER_IP" 53
leak_allow tcp "$SERVICE_STEALTH_IP" "$SERVICE_STEALTH_PORT"
in_router nft insert rule inet tesmora_leak forward iifname '{ "dn1", "dn2" }' ip daddr "$SERVER_IP" \
  icmp type destination-unreachable icmp code port-unreachable accept || exit 1
in_router nft add set inet tesmora_leak seen '{ type ipv4_addr . inet_proto . inet_service; flags dynamic; }' &&
  in_router nft insert rule inet tesmora_leak forward iifname '{ "dn1", "dn2" }' \
    ip daddr . meta l4proto . th dport != @allowed add @seen '{ ip daddr . meta l4proto . th dport }' || exit 1
# The counters the test asks for, and the gate that blocks WireGuard's UDP
# both ways when the test asks (after the leak table has seen the packet).
in_router nft -f - <<NFT || exit 1
table inet tesmora_path {
  counter api { }
  counter udp_server { }
  counter tcp_stealth { }
  chain gate { }
  chain forward {
    type filter hook forward priority -200; policy accept;
    iifname { "dn1", "dn2" } ip daddr $SERVICE_IP tcp dport 443 counter name api
    iifname { "dn1", "dn2" } ip daddr $SERVER_IP udp dport $WG_PORT counter name udp_server
    iifname { "dn1", "dn2" } ip daddr $SERVICE_STEALTH_IP tcp dport $SERVICE_STEALTH_PORT counter name tcp_stealth
    jump gate
  }
}
NFT
leak_reset
# shellcheck source=/dev/null
source "$repo/tests/scripts/teardown_setup.bash"
base_chains
snapshot before
in_client cat /etc/resolv.conf >"$H/resolv.before"

count() { in_router nft list counter inet tesmora_path "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }

# The kill switch watched from outside: listed over and over until told to
# stop; the tallies go to $H/ks.count.
ks_watch() {
  local ok=0 fail=0
  while [[ -e "$H/ks.watch" ]]; do
    if in_client nft list table inet tesmoravpn_killswitch >/dev/null 2>&1; then ok=$((ok + 1)); else fail=$((fail + 1)); fi
  done
  printf 'checks=%s failures=%s\n' "$((ok + fail))" "$fail" >"$H/ks.count"
}
watcher=""

# The test runs as the desktop user and asks for what only root can do
# here: its wish goes into e2e/ask, the answer ("WISH [RESULT]") comes back
# in e2e/answer once the change is made.
answer() { printf '%s\n' "$*" >"$H/e2e/answer.tmp" && mv "$H/e2e/answer.tmp" "$H/e2e/answer"; }
asks() {
  local want
  while sleep 0.1; do
    [[ -f "$H/e2e/ask" ]] || continue
    want="$(head -c 32 "$H/e2e/ask")"
    want="${want%$'\n'}"
    rm -f "$H/e2e/ask"
    case "$want" in
      drop-peers)
        touch "$H/service/drop_peers"
        answer "$want"
        ;;
      block-udp)
        in_router nft add rule inet tesmora_path gate ip daddr "$SERVER_IP" udp dport "$WG_PORT" drop &&
          in_router nft add rule inet tesmora_path gate ip saddr "$SERVER_IP" udp sport "$WG_PORT" drop
        answer "$want"
        ;;
      unblock-udp)
        in_router nft flush chain inet tesmora_path gate
        answer "$want"
        ;;
      reset-counters)
        in_router nft reset counters table inet tesmora_path >/dev/null
        leak_reset
        answer "$want"
        ;;
      counters)
        answer "$want" "leak=$(leak_count) api=$(count api) udp=$(count udp_server) stealth=$(count tcp_stealth)" \
          "recovery_accepts=$(in_client nft list chain inet tesmoravpn_killswitch output 2>/dev/null |
            grep -c 'comment "tesmora-recovery"')"
        ;;
      ks-watch)
        rm -f "$H/ks.count"
        touch "$H/ks.watch"
        ks_watch &
        watcher=$!
        answer "$want"
        ;;
      ks-report)
        rm -f "$H/ks.watch"
        [[ -n "$watcher" ]] && wait "$watcher"
        watcher=""
        answer "$want" "$(cat "$H/ks.count" 2>/dev/null)"
        ;;
      dump)
        # The client's and the server's view of the tunnel, for a failure's reading.
        {
          in_client bash -c 'ip addr show tesmora0; wg show tesmora0; ip route show table all | grep -v "^local\|^broadcast"
            ip rule; nft list ruleset'
          echo "## server"
          in_server wg show wgs0
        } >>"$H/e2e/dump.txt" 2>&1
        answer "$want"
        ;;
      *) answer unknown ;;
    esac
  done
}
asks &
asker=$!
trap 'rm -f "$H/ks.watch"; kill "$asker" 2>/dev/null; harness_teardown' EXIT

# shellcheck disable=SC2016 # expanded by the inner shell
as_user env TESMORA_BIN=/run/tesmora-test/app/tesmoravpn TESMORA_ARTIFACTS=/run/tesmora-test/e2e \
  TESMORA_SERVICE_STATE=/run/tesmora-test/service TESMORA_API_HOST="$API_HOST" TESMORA_ECHO_HOST="$IP_ECHO_HOST" \
  XDG_RUNTIME_DIR="/home/$TEST_USER" GDK_GL=disable WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 \
  timeout 1100 dbus-run-session -- bash -c '
    printf "%s" "$(head -c 18 /dev/urandom | base64)" |
      timeout 20 gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null || exit 1
    exec xvfb-run -a -s "-screen 0 1280x1024x24" node --test --test-concurrency=1 /run/tesmora-test/e2e/repair.test.mjs
  ' 9>&-
status=$?
rm -f "$H/ks.watch"
kill "$asker" 2>/dev/null
wait "$asker" 2>/dev/null
cp "$H/e2e/"*.png "$artifacts/" 2>/dev/null
# For a failure's reading: what the service was asked, and the stealth server's log.
cp "$H/service/requests.jsonl" "$H/wstunnel-server.log" "$H/e2e/dump.txt" "$artifacts/" 2>/dev/null
[[ $status -eq 0 ]] || { echo "the window test failed (status $status)" >&2; exit 1; }

fail=0
assert_no_leak || { echo "traffic left the client outside the tunnel" >&2; fail=1; }
in_client ip link show tesmora0 >/dev/null 2>&1 && { echo "tesmora0 is still there" >&2; fail=1; }
in_client nft list table inet tesmoravpn_killswitch >/dev/null 2>&1 && { echo "the kill switch is still there" >&2; fail=1; }
in_client cat /etc/resolv.conf | cmp -s - "$H/resolv.before" || { echo "/etc/resolv.conf changed" >&2; fail=1; }
rm -rf "$H/standin/resolved/tesmora0"
assert_snapshot before || { echo "the client's network state differs from before" >&2; fail=1; }
exit "$fail"
