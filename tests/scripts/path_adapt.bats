#!/usr/bin/env bats
# Following a network change under a running tunnel: the installed
# path-adapt.sh as the client runs it (the desktop user through real
# `sudo -n`) after a real bring-up, and the older refresh-route.sh as the
# native side renders it, both as root in the test namespaces.

load harness/harness
load connect_setup
load teardown_setup
bats_require_minimum_version 1.5.0

# The server's public address (anything outside the private ranges is
# dialled by address); wireguard-go there listens on every address.
WAN_IP=198.18.0.12
STEALTH_PORT=8443

setup() {
  harness_setup
  U="/home/$TEST_USER"
  connect_setup
}
teardown() { harness_teardown; }

path_adapt() { user_sudo "$SOFT/path-adapt.sh"; }

# A run ended by its own deadline (a machine loaded many times over can
# spend the whole budget on program starts), or stopped by another test's
# teardown (teardowns stop every path-adapt.sh on the machine), is
# followed by the next one, as the client does; the next run starts again
# from the top.
path_adapt_settled() {
  local n out rc
  for n in 1 2 3 4 5 6; do
    out="$(path_adapt 2>&1)"
    rc=$?
    # A run with a tunnel always says something; silence is a stop from outside.
    [[ "$out" == "path-adapt deadline" || -z "$out" ]] || break
  done
  printf '%s\n' "$out"
  return "$rc"
}

nft_outside() {
  in_client nft list chain inet tesmoravpn_killswitch output |
    sed -n 's/.*ip daddr \([0-9.]*\) \([a-z]*\) dport \([0-9]*\) meta skuid 0 accept comment "tesmora-outside".*/\1 \2 \3/p'
}

# iface.meta with the lines given, as the bring-up leaves it.
write_meta() { # LINE…
  printf '%s\n' "$@" >"$H/meta"
  in_client bash -c 'install -d -m 0755 "$1" && install -m 0644 /run/tesmora-test/meta "$1/iface.meta"' _ "$STATE"
}

@test "a network change: endpoint route, kill-switch accept, peer endpoint and DNS follow to up2, iface.meta records it, the tunnel carries traffic again" {
  in_server ip addr add "$WAN_IP/32" dev lo
  leak_allow udp "$WAN_IP" "$WG_PORT"
  user_files
  run connect ENDPOINT_WAN="$WAN_IP:$WG_PORT"
  [ "$output" = "ok iface=tesmora0 engine=userspace" ] || { echo "bring-up: $output"; false; }
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null
  in_client cat "$STATE/iface.meta" >"$H/meta.before"
  grep -qx "endpoint=$WAN_IP:$WG_PORT" "$H/meta.before"
  grep -qx "gw_if=up1" "$H/meta.before"

  # The first uplink goes away; the second one carries the default route.
  in_client ip link set up1 down
  client_use_uplink 2
  leak_reset
  # Until the session moves, the server's host route is gone with up1 and
  # only the tunnel's half routes lead to it: what the engine sends there
  # must not go round through its own tunnel, sealed again each time.
  local sent
  sent="$(in_client cat /sys/class/net/tesmora0/statistics/tx_bytes)"
  in_client ping -c 5 -i 0.2 -W 1 "$WG_SERVER_ADDR" >/dev/null || true
  sent=$(($(in_client cat /sys/class/net/tesmora0/statistics/tx_bytes) - sent))
  ((sent < 65536)) || { echo "the tunnel sent $sent bytes for five pings" >&2; false; }
  run path_adapt_settled
  [ "$status" -eq 0 ] || { echo "$output"; false; }
  [ "$output" = "ok path-adapt" ]
  [[ "$(in_client ip -4 route show "$WAN_IP/32")" == "$WAN_IP via $GW2 dev up2"* ]]
  [ "$(nft_outside)" = "$WAN_IP udp $WG_PORT" ]
  [ "$(in_client wg show tesmora0 endpoints | cut -f2)" = "$WAN_IP:$WG_PORT" ]
  # The tunnel's resolver stays the default; up2's is off, up1's is back.
  [ "$(cat "$H/standin/resolved/tesmora0/dns")" = 10.0.0.1 ]
  [ "$(cat "$H/standin/resolved/up2/default_route")" = false ]
  [ "$(cat "$H/standin/resolved/up1/default_route")" = true ]
  # Only the underlay's lines changed, each in its place; root's file,
  # readable by the user.
  sed -e "s/^gateway=.*/gateway=$GW2/" -e 's/^gw_if=.*/gw_if=up2/' -e "s/^underlay_src=.*/underlay_src=$CLIENT_IP2/" \
    "$H/meta.before" >"$H/meta.want"
  in_client cat "$STATE/iface.meta" | diff -u "$H/meta.want" -
  [ "$(in_client stat -c '%U %a' "$STATE/iface.meta")" = "root 644" ]
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null
  assert_no_leak

  # Again on the same underlay: the routes and DNS are applied again, the
  # record stays as it is.
  : >"$H/standin/calls/resolvectl"
  run path_adapt_settled
  [ "$output" = "ok path-adapt" ]
  in_client cat "$STATE/iface.meta" | diff -u "$H/meta.want" -
  grep -qx 'dns tesmora0 10.0.0.1' "$H/standin/calls/resolvectl"
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null
  assert_no_leak
}

@test "the old uplink stays up and the server keeps sending there: the engine leaves the old link and the tunnel carries traffic on up2 (endpoint by name, and by address)" {
  leak_allow udp "$SERVER_IP" "$WG_PORT"
  user_files
  run connect
  [ "$output" = "ok iface=tesmora0 engine=userspace" ] || { echo "bring-up: $output"; false; }
  # The server keeps sending into the tunnel (as a download does), to the
  # address it last heard from: its packets teach the engine that link.
  in_client ping -c 2 -W 30 "$WG_SERVER_ADDR" >/dev/null
  in_server bash -c "ping -n -i 0.05 $WG_CLIENT_ADDR >/dev/null 2>&1 </dev/null & echo \$! >/tmp/server-ping.pid" 3>&-

  client_use_uplink 2
  leak_reset
  run path_adapt_settled
  [ "$output" = "ok path-adapt" ] || { echo "$output"; false; }
  [[ "$(in_client ip -4 route show "$SERVER_IP/32")" == "$SERVER_IP via $GW2 dev up2"* ]]
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null ||
    { in_client ip neigh show "$SERVER_IP"; in_client wg show tesmora0 endpoints; false; }
  assert_no_leak

  [ "$(in_client nft list chain inet tesmoravpn_killswitch left | grep -c tesmora-left)" = 1 ]

  # Back to up1, now to the server's public address: the engine dials it.
  in_server ip addr add "$WAN_IP/32" dev lo
  leak_allow udp "$WAN_IP" "$WG_PORT"
  in_client sed -i "s/^endpoint_wan=.*/endpoint_wan=$WAN_IP:$WG_PORT/" "$STATE/iface.meta"
  client_use_uplink 1
  run path_adapt_settled
  [ "$output" = "ok path-adapt" ] || { echo "$output"; false; }
  [[ "$(in_client ip -4 route show "$WAN_IP/32")" == "$WAN_IP via $GW1 dev up1"* ]]
  [ "$(in_client wg show tesmora0 endpoints | cut -f2)" = "$WAN_IP:$WG_PORT" ]
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null ||
    { in_client ip neigh show "$SERVER_IP"; in_client wg show tesmora0 endpoints; false; }
  assert_no_leak
  # The same network again lifts the drop.
  run path_adapt_settled
  [ "$output" = "ok path-adapt" ] || { echo "$output"; false; }
  [ "$(in_client nft list chain inet tesmoravpn_killswitch left | grep -c tesmora-left)" = 0 ]
  in_server kill "$(in_server cat /tmp/server-ping.pid)"
}

# A host firewall that denies new inbound connections: loopback and
# return traffic only.
default_deny_input() {
  in_client bash -c 'iptables -A INPUT -i lo -j ACCEPT
    iptables -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
    iptables -P INPUT DROP'
}

# What the server's side gets from the user's listener on the client's
# tunnel address (empty when the connection is refused or dropped).
listener_answer() { in_server timeout 4 bash -c "exec 3<>/dev/tcp/$WG_CLIENT_ADDR/8099 && head -c 5 <&3" 2>/dev/null; }

@test "behind a default-deny INPUT the tunnel opens no listener to the server's side; a download across a re-path still flows" {
  leak_allow udp "$SERVER_IP" "$WG_PORT"
  default_deny_input
  user_files
  run connect
  [ "$output" = "ok iface=tesmora0 engine=userspace" ] || { echo "bring-up: $output"; false; }
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null
  printf '%s\n' 'import socket' 's = socket.socket()' 's.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)' \
    's.bind(("0.0.0.0", 8099))' 's.listen(8)' 'while True:' '    c, _ = s.accept(); c.sendall(b"hello"); c.close()' >"$H/listener.py"
  as_user bash -c "$PY /run/tesmora-test/listener.py >/dev/null 2>&1 </dev/null &" 3>&-
  _wait_for 100 in_client bash -c 'ss -Hltn "sport = :8099" | grep -q LISTEN'
  # The host firewall's deny holds on the tunnel as on the local network.
  [ -z "$(listener_answer)" ]
  # The road is real: once the firewall lets the port in, the server's side
  # reaches it through the tunnel.
  in_client iptables -A INPUT -p tcp --dport 8099 -j ACCEPT
  [ "$(listener_answer)" = hello ]
  in_client iptables -D INPUT -p tcp --dport 8099 -j ACCEPT
  [ -z "$(listener_answer)" ]

  # A download through the tunnel across a re-path. Connection tracking
  # loses the flow meanwhile and, not picking it up again mid-stream,
  # marks its packets invalid: the tunnel's accept still serves them.
  "$PY" -c 'import json,sys
print(json.dumps({"method": "GET", "path": "/repath.bin", "status": 200, "body": "x" * int(sys.argv[1])}))' \
    "$((1024 * 1024))" >>"$H/service/routes.jsonl"
  in_client sysctl -qw net.netfilter.nf_conntrack_tcp_loose=0
  in_client bash -c 'curl -sS --max-time 120 --limit-rate 150k --resolve "$1:443:$2" -o /tmp/repath.bin "https://$1/repath.bin" \
    >/run/tesmora-test/download.log 2>&1 </dev/null; echo $? >/run/tesmora-test/download.rc' _ "$API_HOST" "$SERVICE_IP" 3>&- &
  _wait_for 400 in_client test -s /tmp/repath.bin
  client_use_uplink 2
  leak_reset
  run path_adapt_settled
  [ "$output" = "ok path-adapt" ] || { echo "$output"; false; }
  in_client conntrack -D -p tcp --orig-src "$WG_CLIENT_ADDR" --orig-dst "$SERVICE_IP" >/dev/null 2>&1
  HARNESS_WAIT_SECONDS=150 _wait_for 2400 test -s "$H/download.rc"
  [ "$(cat "$H/download.rc")" = 0 ] || { cat "$H/download.log" >&2; false; }
  [ "$(in_client stat -c %s /tmp/repath.bin)" = $((1024 * 1024)) ]
  assert_no_leak
}

@test "a fresh read that answers on the new network: the engine dials the service's current endpoint there, through the read's own exception only" {
  local peer=peer-follow_1
  in_server ip addr add "$WAN_IP/32" dev lo
  leak_allow udp "$SERVER_IP" "$WG_PORT"
  leak_allow udp "$WAN_IP" "$WG_PORT"
  leak_allow tcp "$SERVICE_IP" 443
  in_client bash -s -- "$TEST_USER" "$TEST_UID" "$peer" <<'SH'
set -e
d="/home/$1/.tesmoravpn"
install -d -o "$2" -g "$2" -m 0700 "$d"
printf '%s\n' "$3" >"$d/peer_id"
printf '%s\n' tok.en-Value_1 >"$d/peer-check.token"
chown "$2:$2" "$d/peer_id" "$d/peer-check.token"
SH
  service_route GET "/api/v1/wg/peers/$peer" 404 '{}'
  user_files
  run connect
  [ "$output" = "ok iface=tesmora0 engine=userspace" ] || { echo "bring-up: $output"; false; }
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null

  service_route GET "/api/v1/wg/peers/$peer" 200 "{\"server_endpoint\":\"$WAN_IP:$WG_PORT\"}"
  client_use_uplink 2
  leak_reset
  run path_adapt_settled
  [ "$output" = "ok path-adapt" ] || { echo "$output"; false; }
  [ "$(service_requests | grep -c "\"path\": \"/api/v1/wg/peers/$peer\"")" -ge 2 ]
  [ "$(in_client wg show tesmora0 endpoints | cut -f2)" = "$WAN_IP:$WG_PORT" ]
  [[ "$(in_client ip -4 route show "$WAN_IP/32")" == "$WAN_IP via $GW2 dev up2"* ]]
  [ "$(nft_outside)" = "$WAN_IP udp $WG_PORT" ]
  grep -qx "endpoint=$WAN_IP:$WG_PORT" <(in_client cat "$STATE/iface.meta")
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null
  run in_client nft list ruleset
  [[ "$output" != *tesmora-fresh* ]]
  assert_no_leak
}

@test "Stealth: the stealth server's address gets the route and the TCP accept on up2, WireGuard keeps dialling the local transport, the pin stays on the transport's address" {
  local bin="${BUILD_DIR:-/nonexistent}/bin/wstunnel"
  [[ -x "$bin" ]] || skip "wstunnel is not built"
  stealth_server_setup "$STEALTH_PORT"
  # Only TCP to the stealth server may leave; WireGuard's UDP to the server
  # would be counted.
  leak_allow tcp "$SERVICE_IP" "$STEALTH_PORT"
  user_files
  run connect STEALTH_REMOTE="$API_HOST:$STEALTH_PORT" WSTUNNEL="$U/wstunnel" STEALTH_PREFIX=/stealth
  [ "$output" = "ok iface=tesmora0 engine=userspace" ] || { echo "bring-up: $output"; false; }
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null

  # The stealth host's name now answers another address (a round-robin
  # name): the running transport is still connected to the first one.
  printf '#!/bin/sh\necho 198.18.0.13\n' >"$H/dig"
  chmod 0755 "$H/dig"
  in_client mount --bind /run/tesmora-test/dig /usr/bin/dig
  route_monitor_start /tmp/route-events
  client_use_uplink 2
  leak_reset
  run path_adapt_settled
  [ "$status" -eq 0 ]
  [ "$output" = "ok path-adapt" ]
  [[ "$(in_client ip -4 route show "$SERVICE_IP/32")" == "$SERVICE_IP via $GW2 dev up2"* ]]
  [ "$(nft_outside)" = "$SERVICE_IP tcp $STEALTH_PORT" ]
  [ "$(in_client wg show tesmora0 endpoints | cut -f2)" = "127.0.0.1:41820" ]
  run in_client cat "$STATE/iface.meta"
  [ "${lines[0]}" = "endpoint_ip=$SERVICE_IP" ]
  [ "${lines[1]}" = "endpoint=127.0.0.1:41820" ]
  grep -qx "stealth_bound=$GW2|up2" <<<"$output"
  # No route for the other address ever appeared.
  route_monitor_sync /tmp/route-events
  run in_client grep -c '198\.18\.0\.13' /tmp/route-events
  [ "$output" = 0 ]
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null
  assert_no_leak
}

@test "no tunnel, unusable records and other callers: silent ends, status 1 without a user; no underlay waits, then fails" {
  install_helpers_for_user
  # No iface.meta, or one that is a link: nothing to follow.
  run path_adapt
  [ "$status" -eq 0 ]
  [ -z "$output" ]
  in_client bash -c 'install -d -m 0755 "$1" && echo "endpoint_ip=$2" >/tmp/meta && ln -s /tmp/meta "$1/iface.meta"' \
    _ "$STATE" "$SERVER_IP"
  run path_adapt
  [ "$status" -eq 0 ]
  [ -z "$output" ]
  in_client rm -f "$STATE/iface.meta"
  local meta
  for meta in "endpoint_ip=" "endpoint_ip=172.31.0.2 x" "endpoint_ip=\$(id)" \
    "endpoint_ip=$SERVER_IP|stealth_remote=a b:443"; do
    IFS='|' read -ra fields <<<"$meta"
    write_meta "${fields[@]}"
    run path_adapt
    [ "$status" -eq 0 ] && [ -z "$output" ] || { echo "[$meta] $status: $output"; false; }
    [ "$(in_client cat "$STATE/iface.meta")" = "$(printf '%s\n' "${fields[@]}")" ]
  done

  # Without sudo's user, as root itself, or for a user the drop-in does not name.
  write_meta "endpoint_ip=$SERVER_IP" "endpoint=$SERVER_IP:$WG_PORT"
  run -1 in_client bash "$SOFT/path-adapt.sh"
  [ -z "$output" ]
  run -1 in_client env SUDO_USER=root bash "$SOFT/path-adapt.sh"
  [ -z "$output" ]
  run in_client setpriv --reuid=nobody --regid=nogroup --clear-groups sudo -n "$SOFT/path-adapt.sh"
  [ "$status" -eq 1 ]
  [[ "$output" != *ok* ]]

  # A private endpoint by address is not moved on an unknown network: the
  # underlay alone is recorded, the other lines stay.
  write_meta "endpoint_ip=$SERVER_IP" "endpoint=$SERVER_IP:$WG_PORT" "gateway=$GW2" "dns=" "gw_if=up2"
  run path_adapt_settled
  [ "$output" = "ok path-adapt" ]
  [ "$(in_client cat "$STATE/iface.meta")" = "$(printf '%s\n' "endpoint_ip=$SERVER_IP" "endpoint=$SERVER_IP:$WG_PORT" \
    "gateway=$GW1" "dns=" "gw_if=up1" "underlay_src=$CLIENT_IP1")" ]
  [[ "$(in_client ip -4 route show "$SERVER_IP/32")" == "$SERVER_IP via $GW1 dev up1"* ]]

  # No default route, and NetworkManager's only connected device is down:
  # four tries a quarter second apart, then the failure.
  in_client ip route del default
  in_client ip link set up2 down
  printf 'lo:loopback:connected\nup1:bridge:connected\nup2:wifi:connected\n' >"$H/standin/nm/devices"
  before="$(in_client cat "$STATE/iface.meta")"
  local start=${EPOCHREALTIME/./}
  run path_adapt
  [ "$status" -eq 1 ]
  [ "$output" = "underlay not ready" ]
  ((${EPOCHREALTIME/./} - start >= 1000000))
  [ "$(in_client cat "$STATE/iface.meta")" = "$before" ]
  # Up again, NetworkManager's gateway is used.
  in_client ip link set up2 up
  _wait_for 100 in_client grep -qx up /sys/class/net/up2/operstate
  run path_adapt_settled
  [ "$output" = "ok path-adapt" ]
  [[ "$(in_client ip -4 route show "$SERVER_IP/32")" == "$SERVER_IP via $GW2 dev up2"* ]]
  in_client grep -qx "gw_if=up2" "$STATE/iface.meta"
}

@test "refresh-route.sh: the route and the recorded gateway follow; quoted values arrive whole; a route on another link is refused" {
  local dir="/var/lib/tesmoravpn/state/$TEST_UID/it's here"
  in_client install -d -m 0755 "$dir"
  # The bring-up's pin, with our route protocol.
  in_client ip route replace "$SERVER_IP/32" via "$GW1" dev up1 proto 117
  refresh() { # GW IF [IFACE]
    harness_render "$H/refresh.sh" fill refresh-route.sh quoted "$SERVER_IP" "$1" "$2" "$dir/iface.meta" "${3:-tesmora0}"
    in_client bash -s <"$H/refresh.sh"
  }
  printf 'endpoint_ip=%s\ngateway=%s\ngw_if=up1\ndns=10.0.0.1\n' "$SERVER_IP" "$GW1" >"$H/meta"
  in_client install -m 0600 /run/tesmora-test/meta "$dir/iface.meta"
  run refresh "$GW2" up2 "tes'mora0"
  [ "$status" -eq 0 ]
  [ "$output" = "ok refreshed endpoint=$SERVER_IP via=$GW2 dev=up2 iface=tes'mora0" ]
  [[ "$(in_client ip -4 route show "$SERVER_IP/32")" == "$SERVER_IP via $GW2 dev up2"* ]]
  [ "$(in_client cat "$dir/iface.meta")" = "$(printf 'endpoint_ip=%s\ngateway=%s\ngw_if=up2\ndns=10.0.0.1' "$SERVER_IP" "$GW2")" ]
  [ "$(in_client stat -c '%U %a' "$dir/iface.meta")" = "root 644" ]

  # Without an interface: the gateway alone, no check, gw_if emptied.
  run refresh "$GW1" ""
  [ "$output" = "ok refreshed endpoint=$SERVER_IP via=$GW1 dev= iface=tesmora0" ]
  [[ "$(in_client ip -4 route show "$SERVER_IP/32")" == "$SERVER_IP via $GW1 dev up1"* ]]
  [ "$(in_client cat "$dir/iface.meta")" = "$(printf 'endpoint_ip=%s\ngateway=%s\ngw_if=\ndns=10.0.0.1' "$SERVER_IP" "$GW1")" ]
  # Missing keys are added at the end; gw_if only with an interface.
  printf 'endpoint_ip=%s\n' "$SERVER_IP" >"$H/meta"
  in_client install -m 0644 /run/tesmora-test/meta "$dir/iface.meta"
  run refresh "$GW1" ""
  [ "$(in_client cat "$dir/iface.meta")" = "$(printf 'endpoint_ip=%s\ngateway=%s' "$SERVER_IP" "$GW1")" ]
  run refresh "$GW2" up2
  [ "$(in_client cat "$dir/iface.meta")" = "$(printf 'endpoint_ip=%s\ngateway=%s\ngw_if=up2' "$SERVER_IP" "$GW2")" ]

  # A rule sends the endpoint out of up1 whatever the main table says.
  in_client ip route add "$SERVER_IP/32" via "$GW1" dev up1 table 100
  in_client ip rule add to "$SERVER_IP/32" lookup 100 priority 100
  before="$(in_client cat "$dir/iface.meta")"
  run refresh "$GW2" up2
  [ "$status" -eq 1 ]
  [ "$output" = "endpoint route missing" ]
  [ "$(in_client cat "$dir/iface.meta")" = "$before" ]
  [ -z "$(in_client find "$dir" -name 'iface.meta.*')" ]

  # A route of the server's address that is not ours stays as it is.
  in_client ip rule del to "$SERVER_IP/32" lookup 100 priority 100
  in_client ip route replace "$SERVER_IP/32" via "$GW1" dev up1 proto static
  run refresh "$GW2" up2
  [ "$status" -eq 1 ]
  [ "$output" = "the endpoint's host route is not ours" ]
  [[ "$(in_client ip -4 route show "$SERVER_IP/32")" == "$SERVER_IP via $GW1 dev up1 proto static"* ]]
  [ "$(in_client cat "$dir/iface.meta")" = "$before" ]
}
