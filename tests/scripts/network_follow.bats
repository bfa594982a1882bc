#!/usr/bin/env bats
# Following network changes with the real client: the connect through the
# command table in a process that stays (connect_driver --hold), so that its
# watcher thread runs; the installed path-adapt.sh through real sudo, real
# wireguard-go and the real kill switch, in the test namespaces. The tests
# only change the network (the router's view of it, the client's default
# route, a link going down); everything else must be the watcher's work.

load harness/harness
load teardown_setup
load follow_setup
bats_require_minimum_version 1.5.0

WG_NAME=wg.tesmora.test
APP=/run/tesmora-test/app # shellcheck disable=SC2034 # follow_setup starts the client from it
connected() { printf '{"success":true,"message":"%s","mode":"wireguard","peer_id":"peer-follow"}' "${1:-WireGuard connected}"; }
STEALTH_PORT=8443
STEALTH_ECHO_IP=198.18.0.11
# The watcher settles a new network for 2 s, steps every 2 s and path-adapt.sh
# ends itself after 8 s; these are limits for a loaded machine, only reached
# when the state never comes.
FOLLOW_WAIT=90

setup() {
  harness_setup
  driver_app_tree || return 1
  # The server by name as the service hands it out (the engine must get its
  # address) and the IP-echo host for the bring-up's egress check.
  # shellcheck disable=SC2016
  in_client bash -c 'printf "%s %s\n%s %s\n" "$1" "$2" "$3" "$4" >>/etc/hosts' _ \
    "$SERVER_IP" "$WG_NAME" "$SERVICE_IP" "$IP_ECHO_HOST"
  request >"$H/request.json"
  leak_record
  base_chains
  snapshot before
  in_client cat /etc/resolv.conf >"$H/resolv.before"
}
teardown() {
  [[ -n "${BATS_TEST_COMPLETED:-}" ]] || diagnose
  harness_teardown
}

# What the client and the network looked like when a test failed.
diagnose() {
  [[ -n "${H:-}" && -d "$H" ]] || return 0
  {
    echo "--- client stderr"
    tail -n 40 "$H/client.err" 2>/dev/null
    echo "--- iface.meta"
    in_client cat "$STATE/iface.meta" 2>/dev/null
    echo "--- routes"
    in_client ip -4 route show 2>/dev/null
    echo "--- last statistics"
    tail -n 3 "$H/client.out" 2>/dev/null
    echo "--- nmcli calls"
    standin_calls nmcli | tail -n 5
    echo "--- engine"
    in_client wg show tesmora0 dump 2>/dev/null
    echo "--- neighbours"
    in_client ip neigh show 2>/dev/null
    echo "--- stealth transport"
    in_client cat "$STATE/stealth-roam" 2>/dev/null
    in_client ss -H -tnp 2>/dev/null | grep wstunnel
    in_client tail -n 5 "$STATE/wstunnel.log" 2>/dev/null
    echo "--- kill switch"
    in_client nft list chain inet tesmoravpn_killswitch output 2>/dev/null | grep -v '^table\|^}'
  } >&2
}

request() { # [STEALTH_ENDPOINT STEALTH_PREFIX]
  "$PY" -c 'import json,sys
print(json.dumps({"private_key": sys.argv[1], "address": "10.0.0.2", "dns": "10.0.0.1",
  "server_public_key": sys.argv[2], "endpoint": sys.argv[3], "allowed_ips": [], "peer_id": "peer-follow",
  "stealth_endpoint": sys.argv[4], "stealth_path_prefix": sys.argv[5]}))' \
    "$CLIENT_PRIVATE" "$SERVER_PUBLIC" "$WG_NAME:$WG_PORT" "${1:-}" "${2:-}"
}

# What the leak counter counts (destination, protocol, port, source), shown
# when a check fails; and the server's last packets after the engine is
# gone, answered with "port unreachable", are no leak.
leak_record() {
  local chain
  in_router nft add set inet tesmora_leak seen '{ type ipv4_addr . inet_proto . inet_service . ipv4_addr; flags dynamic; }'
  for chain in forward input; do
    in_router nft insert rule inet tesmora_leak "$chain" iifname '{ "dn1", "dn2" }' \
      ip daddr . meta l4proto . th dport != @allowed add @seen '{ ip daddr . meta l4proto . th dport . ip saddr }'
  done
  leak_allow_engine_gone
}
no_leak() { assert_no_leak || { in_router nft list set inet tesmora_leak seen >&2; return 1; }; }

# --- traffic through the tunnel ----------------------------------------------

# A ping every 100 ms to the server's tunnel address, each reply stamped.
ping_start() {
  in_client bash -c "ping -n -D -i 0.1 $WG_SERVER_ADDR >/run/tesmora-test/ping.log 2>&1 </dev/null & echo \$! >/tmp/ping.pid" 3>&-
}

# Whether a ping reply arrived after T (Unix seconds).
answered_after() { # T
  awk -v t="$1" '/bytes from/ { s = $1; gsub(/[][]/, "", s); if (s + 0 > t + 0) { found = 1; exit } } END { exit !found }' "$H/ping.log"
}

now() { date +%s.%N; }

# A download from the stand-in service through the tunnel, slow enough to
# last across the changes; its exit status lands in $H/download.rc.
download_start() {
  "$PY" -c 'import json,sys
print(json.dumps({"method": "GET", "path": "/follow.bin", "status": 200, "body": "x" * int(sys.argv[1])}))' \
    "$((4 * 1024 * 1024))" >>"$H/service/routes.jsonl"
  # shellcheck disable=SC2016
  in_client bash -c 'curl -sS --max-time 600 --limit-rate 100k --resolve "$1:443:$2" -o /tmp/follow.bin "https://$1/follow.bin" \
    >/run/tesmora-test/download.log 2>&1 </dev/null; echo $? >/run/tesmora-test/download.rc' _ "$API_HOST" "$SERVICE_IP" \
    3>&- &
}

# --- what the watcher must have moved ----------------------------------------

nft_outside() {
  in_client nft list chain inet tesmoravpn_killswitch output |
    sed -n 's/.*ip daddr \([0-9.]*\) \([a-z]*\) dport \([0-9]*\) meta skuid 0 accept comment "tesmora-outside".*/\1 \2 \3/p'
}

# DNS stays the tunnel's: its resolver is the tunnel's default and uplink
# N's resolver is no default route for names.
dns_on_tunnel() { # N
  [[ "$(cat "$H/standin/resolved/tesmora0/dns" 2>/dev/null)" == "$WG_SERVER_ADDR" &&
    "$(cat "$H/standin/resolved/up$1/default_route" 2>/dev/null)" == false ]]
}

# The holding client's statistics say the tunnel is up on a good path
# (the answer stays in $H/stats).
path_ok_again() {
  ask wireguard_stats >"$H/stats" || return 1
  [[ "$(json_get "$(cat "$H/stats")" interface_up)" == true &&
    "$(json_get "$(cat "$H/stats")" underlay_path_ok)" == true ]]
}

# After a change to uplink N: the watcher moved the endpoint route, the
# kill-switch accept is there once, DNS is on the tunnel, a ping answered
# after the move and a name resolves through the tunnel.
followed_to() { # N [ENDPOINT_ADDRESS [PROTO PORT]]
  local n="$1" ep="${2:-$SERVER_IP}" accept="${3:-udp} ${4:-$WG_PORT}" t
  _wait_for 400 endpoint_on "$n" "$ep" ||
    { echo "the endpoint route did not follow to up$n: $(in_client ip -4 route show "$ep/32")" >&2; return 1; }
  t="$(now)"
  [ "$(nft_outside)" = "$ep $accept" ] || { echo "kill-switch accepts: $(nft_outside)" >&2; return 1; }
  _wait_for 400 dns_on_tunnel "$n" || { grep -r . "$H/standin/resolved" >&2; return 1; }
  HARNESS_WAIT_SECONDS="$FOLLOW_WAIT" _wait_for 400 answered_after "$t" ||
    { echo "no ping answered after the move" >&2; tail -n 5 "$H/ping.log" >&2; return 1; }
  [ "$(in_client dig +short +time=3 +tries=3 "@$WG_SERVER_ADDR" "$API_HOST")" = "$SERVICE_IP" ]
}

@test "the watcher follows the uplink changing and going down and up; traffic flows on, nothing leaks, DNS stays in the tunnel" {
  leak_allow udp "$SERVER_IP" "$WG_PORT"
  client_start "$(connected)"
  leak_reset
  ping_start
  download_start
  _wait_for 600 answered_after "$(now)"
  in_client grep -qx 'gw_if=up1' "$STATE/iface.meta"

  client_use_uplink 2
  followed_to 2
  client_use_uplink 1
  followed_to 1
  # A suspend: the link goes down, and back up; the network's router hands
  # the default route out again. Down, the recorded link is gone at once and
  # the watcher moves the endpoint to the other uplink the network manager
  # still has.
  in_client ip link set up1 down
  followed_to 2
  in_client ip link set up1 up
  _wait_for 200 in_client grep -qx up /sys/class/net/up1/operstate
  client_use_uplink 1
  followed_to 1

  # The download ran across every change.
  _wait_for 1200 test -s "$H/download.rc"
  [ "$(cat "$H/download.rc")" = 0 ] || { cat "$H/download.log" >&2; false; }
  [ "$(in_client stat -c %s /tmp/follow.bin)" = $((4 * 1024 * 1024)) ]
  # The statistics the window polls see the path good again, and no give-up.
  _wait_for 400 path_ok_again || { echo "last statistics: $(cat "$H/stats")" >&2; false; }
  [ "$(json_get "$(cat "$H/stats")" underlay_gave_up)" = false ]
  no_leak

  in_client kill "$(in_client cat /tmp/ping.pid)"
  run ask disconnect_wireguard
  [ "$output" = '{"success":true,"message":"WireGuard disconnected","mode":"wireguard","peer_id":""}' ]
  no_leak
  in_client cat /etc/resolv.conf | cmp - "$H/resolv.before"
  run in_client nft list table inet tesmoravpn_killswitch
  [ "$status" -ne 0 ]
  run in_client ip link show tesmora0
  [ "$status" -ne 0 ]
  # Nothing the followed session changed stays: routes, rules, firewall and
  # every link's DNS settings are as before the connect (resolved forgets a
  # deleted link; the stand-in keeps its files).
  rm -rf "$H/standin/resolved/tesmora0"
  assert_snapshot before
}

@test "no way to the server on the new uplink: the watcher releases, rebuilds with back-off, gives up once; the machine stays blocked until Restore internet" {
  leak_allow udp "$SERVER_IP" "$WG_PORT"
  client_start "$(connected)"
  leak_reset
  ping_start
  _wait_for 600 answered_after "$(now)"
  # Uplink 2's network has no way to the server.
  in_router nft -f - <<'NFT'
table ip cut {
  chain forward { type filter hook forward priority 0; policy accept; iifname "dn2" drop; }
  chain input { type filter hook input priority 0; policy accept; iifname "dn2" ip daddr != 192.168.101.1 drop; }
}
NFT
  client_use_uplink 2
  local start=$SECONDS released="" gave_up="" stats notices=() unblocked="" n
  # Every notice the client hands out, from the change to well after the
  # give-up; whether the kill switch or a blackhole route ever went.
  while ((SECONDS - start < 600)); do
    in_client test -e /sys/class/net/tesmora0 || released="${released:-$((SECONDS - start))}"
    in_client nft list table inet tesmoravpn_killswitch >/dev/null 2>&1 || unblocked+=" $((SECONDS - start)):firewall"
    [[ -n "$(in_client ip -4 route show type blackhole)" ]] || unblocked+=" $((SECONDS - start)):blackhole"
    stats="$(ask wireguard_stats)"
    n="$(json_get "$stats" underlay_notice)"
    [[ -n "$n" ]] && notices+=("$((SECONDS - start)) s: $n")
    if [[ -z "$gave_up" && "$(json_get "$stats" underlay_gave_up)" == true ]]; then
      gave_up=$((SECONDS - start))
    fi
    [[ -n "$gave_up" ]] && ((SECONDS - start > gave_up + 6)) && break
    sleep 1
  done
  printf 'notice %s\n' "${notices[@]}"
  echo "# released after ${released:-never} s, gave up after ${gave_up:-never} s" >&3
  [ -n "$released" ]
  [ -n "$gave_up" ]
  [ -z "$unblocked" ] || { echo "the machine was open at:$unblocked" >&2; false; }
  no_leak
  # The release kept the block, so the give-up sends the person to Restore
  # internet, exactly once.
  local could_not="The network changed and the VPN couldn't follow it. Tap Restore internet, then connect again."
  [ "$(printf '%s\n' "${notices[@]}" | grep -cF ": $could_not")" = 1 ]
  [ "$(printf '%s\n' "${notices[@]}" | grep -vF ": $could_not" | grep -vc ': Reconnecting…$')" = 0 ]
  # Back-off: at least 2 + 5 + 15 s between four failed rebuilds, and the
  # episode lasted 120 s.
  ((gave_up - released >= 22))
  # Never a password prompt: only the user's own connect asked.
  [ "$(standin_calls pkexec | wc -l)" = 1 ]
  # Blocked, no tunnel: nothing reaches the network, until Restore internet.
  run in_client ip link show tesmora0
  [ "$status" -ne 0 ]
  run in_client ping -c 1 -W 2 "$GW2"
  [ "$status" -ne 0 ]
  stats="$(ask wireguard_stats)"
  [ "$(json_get "$stats" underlay_gave_up)" = true ]
  [ -z "$(json_get "$stats" underlay_notice)" ]
  no_leak
  run ask clear_stale_kill_switch
  [ "$output" = '{"blocked":false,"cleared":true}' ]
  run in_client nft list table inet tesmoravpn_killswitch
  [ "$status" -ne 0 ]
  [ -z "$(in_client ip route show type blackhole)" ]
  in_client ping -c 1 -W 10 "$GW2" >/dev/null
}

@test "the server stops answering on an unchanged network: the give-up names the silent server, not a network change" {
  leak_allow udp "$SERVER_IP" "$WG_PORT"
  client_start "$(connected)"
  leak_reset
  ping_start
  _wait_for 600 answered_after "$(now)"
  # WireGuard's datagrams are dropped on the path; the uplink stays as it is.
  in_router nft -f - <<NFT
table ip cut {
  chain forward { type filter hook forward priority 0; policy accept; iifname "dn1" udp dport $WG_PORT drop; }
}
NFT
  local start=$SECONDS gave_up="" stats n notices=()
  while ((SECONDS - start < 900)); do
    stats="$(ask wireguard_stats)"
    n="$(json_get "$stats" underlay_notice)"
    [[ -n "$n" ]] && notices+=("$n")
    [[ -z "$gave_up" && "$(json_get "$stats" underlay_gave_up)" == true ]] && gave_up=$((SECONDS - start))
    [[ -n "$gave_up" ]] && ((SECONDS - start > gave_up + 6)) && break
    sleep 1
  done
  printf 'notice %s\n' "${notices[@]}"
  echo "# gave up after ${gave_up:-never} s" >&3
  [ -n "$gave_up" ]
  local silent="The VPN server stopped answering and the VPN couldn't reconnect. Tap Restore internet, then connect again."
  [ "$(printf '%s\n' "${notices[@]}" | grep -cxF "$silent")" = 1 ]
  [ "$(printf '%s\n' "${notices[@]}" | grep -ci 'network changed')" = 0 ]
  no_leak
  run ask clear_stale_kill_switch
  [ "$output" = '{"blocked":false,"cleared":true}' ]
}

@test "Stealth: the watcher moves the transport's route and accept with the uplink; traffic flows again, no UDP reaches the server" {
  local bin="${BUILD_DIR:-/nonexistent}/bin/wstunnel"
  [[ -x "$bin" ]] || skip "wstunnel is not built"
  cp "$bin" "$H/app/bin/wstunnel"
  chmod 0755 "$H/app/bin/wstunnel"
  # shellcheck disable=SC2016
  in_server bash -c '/run/tesmora-test/app/bin/wstunnel server --tls-certificate /run/tesmora-test/pki/server.crt \
    --tls-private-key /run/tesmora-test/pki/server.key --restrict-http-upgrade-path-prefix /stealth \
    --restrict-to 127.0.0.1:51820 "wss://$1:$2" >/run/tesmora-test/wstunnel-server.log 2>&1 </dev/null &' \
    _ "$SERVICE_IP" "$STEALTH_PORT" 3>&-
  _wait_for 100 grep -q "listening on" "$H/wstunnel-server.log"
  # The IP echo on an address of its own: the stealth server's address is
  # reached outside the tunnel, on the stealth port only.
  in_server bash -c 'ip addr add '"$STEALTH_ECHO_IP"'/32 dev lo && nft -f - <<NFT
table ip echo {
  chain pre { type nat hook prerouting priority -100; ip daddr '"$STEALTH_ECHO_IP"' tcp dport 443 dnat to '"$SERVICE_IP"'; }
}
NFT'
  in_client sed -i "s/^$SERVICE_IP $IP_ECHO_HOST\$/$STEALTH_ECHO_IP $IP_ECHO_HOST/" /etc/hosts
  request "$API_HOST:$STEALTH_PORT" /stealth >"$H/request.json"
  # Only TCP to the stealth server may leave; any UDP to the server's
  # addresses is counted on its own too.
  leak_allow tcp "$SERVICE_IP" "$STEALTH_PORT"
  in_router nft add counter inet tesmora_leak udp_server
  in_router nft insert rule inet tesmora_leak forward iifname '{ "dn1", "dn2" }' \
    ip daddr "{ $SERVER_IP, $SERVICE_IP }" meta l4proto udp counter name udp_server
  client_start "$(connected "WireGuard connected via stealth")"
  leak_reset
  in_router nft reset counter inet tesmora_leak udp_server >/dev/null
  [ "$(in_client wg show tesmora0 endpoints | cut -f2)" = "127.0.0.1:41820" ]
  ping_start
  _wait_for 600 answered_after "$(now)"

  client_use_uplink 2
  followed_to 2 "$SERVICE_IP" tcp "$STEALTH_PORT"
  client_use_uplink 1
  followed_to 1 "$SERVICE_IP" tcp "$STEALTH_PORT"

  [ "$(in_client wg show tesmora0 endpoints | cut -f2)" = "127.0.0.1:41820" ]
  [ "$(in_router nft list counter inet tesmora_leak udp_server | sed -n 's/.*packets \([0-9]*\).*/\1/p')" = 0 ]
  no_leak
}
