#!/usr/bin/env bash
# The session's repairs in the real window, in the scene of
# run-connect-test.sh: the service drops the session's peer, the network
# starts dropping WireGuard's UDP (at connect time and while connected), and
# the session moves to a network with no way to the server. A
# wstunnel server beside the service carries Stealth. The router counts what
# leaves the client outside the tunnel, and the kill switch is watched from
# outside while the repairs run. Screenshots go to ARTIFACTS.
# TESMORA_E2E_SUITE names the test file run in that scene (default
# "repair": repair.test.mjs).
# usage: run-repair-test.sh /path/to/tesmoravpn ARTIFACTS
set -uo pipefail

bin="${1:?usage: $0 /path/to/tesmoravpn ARTIFACTS}"
artifacts="${2:?usage: $0 /path/to/tesmoravpn ARTIFACTS}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
wstunnel="$(dirname "$bin")/bin/wstunnel"
suite="${TESMORA_E2E_SUITE:-repair}"
[[ "$suite" =~ ^[a-z]+$ && -f "$here/$suite.test.mjs" ]] || { echo "no such suite: $suite" >&2; exit 2; }
# shellcheck source=tests/e2e/scene.bash
source "$here/scene.bash"
scene_require "$bin"
[[ -x "$wstunnel" ]] || scene_skip "wstunnel is not built beside the client"

export HARNESS_SERVICE_WG=1 HARNESS_SERVICE_STEALTH=1
scene_start "$artifacts" "$suite.test.mjs"
client="$(scene_app "$bin")" || exit 1
# The window tests steer the stand-in's answers (routes.jsonl).
chmod 1777 "$H/service" || exit 1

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

# Beside what the connect scene lets out: Stealth's TCP to its server, and
# a repair's HTTPS to the service through its exception.
scene_leak_rules || exit 1
leak_allow tcp "$SERVICE_STEALTH_IP" "$SERVICE_STEALTH_PORT"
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
scene_snapshot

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

# What the test asks for (scene_asks).
# shellcheck disable=SC2317 # called through scene_asks
answer_ask() {
  local want="$1"
  case "$want" in
    drop-peers)
      touch "$H/service/drop_peers"
      scene_answer "$want"
      ;;
    block-udp)
      in_router nft add rule inet tesmora_path gate ip daddr "$SERVER_IP" udp dport "$WG_PORT" drop &&
        in_router nft add rule inet tesmora_path gate ip saddr "$SERVER_IP" udp sport "$WG_PORT" drop
      scene_answer "$want"
      ;;
    unblock-udp)
      in_router nft flush chain inet tesmora_path gate
      scene_answer "$want"
      ;;
    cut-uplink)
      # The other uplink, whose network has no way to the server.
      in_router nft -f - <<'CUT' && client_use_uplink 2
table ip cut {
chain forward { type filter hook forward priority 0; policy accept; iifname "dn2" drop; }
chain input { type filter hook input priority 0; policy accept; iifname "dn2" ip daddr != 192.168.101.1 drop; }
}
CUT
      scene_answer "$want"
      ;;
    uplink-back)
      in_router nft delete table ip cut
      client_use_uplink 1
      scene_answer "$want"
      ;;
    blocked)
      # Nothing of the desktop user's reaches the service; a blackhole
      # route and the kill switch stand.
      if in_client nft list table inet tesmoravpn_killswitch >/dev/null 2>&1 &&
        [[ -n "$(in_client ip -4 route show type blackhole)" ]] &&
        ! as_user curl -4 -fsS --max-time 3 -o /dev/null "https://$IP_ECHO_HOST/"; then
        scene_answer "$want" "yes=1"
      else
        scene_answer "$want" "yes=0"
      fi
      ;;
    open)
      # Nothing of the kill switch left, and the desktop user reaches the service.
      if ! in_client nft list table inet tesmoravpn_killswitch >/dev/null 2>&1 &&
        as_user curl -4 -fsS --max-time 5 -o /dev/null "https://$IP_ECHO_HOST/"; then
        scene_answer "$want" "yes=1"
      else
        scene_answer "$want" "yes=0"
      fi
      ;;
    reset-counters)
      in_router nft reset counters table inet tesmora_path >/dev/null
      leak_reset
      scene_answer "$want"
      ;;
    counters)
      scene_answer "$want" "leak=$(leak_count) api=$(count api) udp=$(count udp_server) stealth=$(count tcp_stealth)" \
        "recovery_accepts=$(in_client nft list chain inet tesmoravpn_killswitch output 2>/dev/null |
          grep -c 'comment "tesmora-recovery"')"
      ;;
    ks-watch)
      rm -f "$H/ks.count"
      touch "$H/ks.watch"
      ks_watch &
      watcher=$!
      scene_answer "$want"
      ;;
    ks-report)
      rm -f "$H/ks.watch"
      [[ -n "$watcher" ]] && wait "$watcher"
      watcher=""
      scene_answer "$want" "$(cat "$H/ks.count" 2>/dev/null)"
      ;;
    dump)
      # The client's and the server's view of the tunnel, for a failure's reading.
      {
        in_client bash -c 'ip addr show tesmora0; wg show tesmora0; ip route show table all | grep -v "^local\|^broadcast"
          ip rule; nft list ruleset'
        echo "## server"
        in_server wg show wgs0
      } >>"$H/e2e/dump.txt" 2>&1
      scene_answer "$want"
      ;;
    *) scene_answer unknown ;;
  esac
}
scene_asks answer_ask &
asker=$!
trap 'rm -f "$H/ks.watch"; kill "$asker" 2>/dev/null; harness_teardown' EXIT

scene_window "$client" "$suite.test.mjs"
status=$?
rm -f "$H/ks.watch"
kill "$asker" 2>/dev/null
wait "$asker" 2>/dev/null
cp "$H/e2e/"*.png "$artifacts/" 2>/dev/null
# For a failure's reading: what the service was asked, and the stealth server's log.
cp "$H/service/requests.jsonl" "$H/wstunnel-server.log" "$H/e2e/dump.txt" "$artifacts/" 2>/dev/null
[[ $status -eq 0 ]] || { echo "the window test failed (status $status)" >&2; exit 1; }

scene_left_clean
