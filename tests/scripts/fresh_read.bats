#!/usr/bin/env bats
# The fresh peer read as root in the client namespace, against the
# stand-in service behind the router, with the kill switch up: what it
# answers, what it leaves behind, its back-off, and the user's files it
# must not be tricked into reading.

load harness/harness
bats_require_minimum_version 1.5.0

PEER=peer-abc_123
TOKEN=tok.en-Value_1

setup() {
  harness_setup
  in_client bash -s -- "$TEST_USER" "$TEST_UID" "$PEER" "$TOKEN" <<'SH'
set -e
d="/home/$1/.tesmoravpn"
install -d -o "$2" -g "$2" -m 0700 "$d"
printf '%s\n' "$3" >"$d/peer_id"
printf '  %s \n' "$4" >"$d/peer-check.token"
chown "$2:$2" "$d/peer_id" "$d/peer-check.token"
install -d -m 0755 "/var/lib/tesmoravpn/state/$2"
SH
  # With the kill switch up the API address comes from the tunnel's record.
  printf 'api_ip=%s\nendpoint_ip=%s\n' "$SERVICE_IP" "$SERVER_IP" >"$H/meta"
  in_client install -m 0644 /run/tesmora-test/meta "$STATE/iface.meta"
  # The kill switch of a plain tunnel: only WireGuard to the server may
  # leave, so the read works only through its own accept.
  library_run "KILLSWITCH_TABLE=tesmoravpn_killswitch KILLSWITCH_CHAIN=TESMORAVPN_KILLSWITCH IFACE_NAME=tesmora0 \
    ROUTE_IP=$SERVER_IP ROUTE_PORT=$WG_PORT STEALTH_REMOTE= install_killswitch"
  leak_allow udp "$SERVER_IP" "$WG_PORT"
  leak_allow tcp "$SERVICE_IP" 443
}
teardown() { harness_teardown; }

# The read as path-adapt runs it: SUDO_USER names the desktop user.
fresh_run() { # BODY [ARG…]
  local body="$1"
  shift
  library_run "SUDO_USER=$TEST_USER; API_HOST=$API_HOST; STATE_DIR=$STATE; $body" "$@"
}

no_fresh_rule() {
  run in_client bash -c 'nft list ruleset; iptables-save 2>/dev/null'
  [[ "$output" != *tesmora-fresh* ]] || { echo "$output" >&2; return 1; }
}

descendants() {
  local p
  for p in $(pgrep -P "$1"); do
    echo "$p"
    descendants "$p"
  done
}

request_count() { service_requests | grep -c '"path": "/api/v1/wg/peers/' || true; }

@test "answers 200 with both fields, 404, garbage and a slow reply; leaves no rule or route behind" {
  snapshot before
  local row status body delay want
  while IFS='|' read -r status delay body want; do
    [[ -n "$status" ]] || continue
    service_route GET "/api/v1/wg/peers/$PEER" "$status" "$body" "$delay"
    leak_reset
    run fresh_run "read_fresh_lines $GW1 up1"
    want="$(printf '%b' "$want")"
    [ "$output" = "$want" ] || { echo "reply $status $body: got [$output], want [$want]"; return 1; }
    no_fresh_rule
    assert_snapshot before
    assert_no_leak
  done <<'ROWS'
200|0|{"server_endpoint":" 198.51.100.7:51820 ","stealth_endpoint":"stealth.example:443"}|200\n198.51.100.7:51820\nstealth.example:443
200|0|{"server_endpoint":51820,"stealth_endpoint":"no-port.example"}|200\n\n
200|0|{"server_endpoint":null,"stealth_endpoint":"a b:443"}|200\n\n
404|0|{"error":"peer not found"}|404\n\n
200|0|this is not json|200\n\n
200|0|[1,2,3]|200\n\n
200|6000|{}|000\n\n
ROWS
  # Each read asked for this peer with the trimmed token, from the
  # physical uplink.
  run service_requests
  [ "$(request_count)" = 7 ]
  [[ "$output" == *"\"authorization_value\": \"Bearer $TOKEN\""* ]]
  [[ "$output" != *"\"authorization_value\": \"Bearer  "* ]]
  [[ "$output" == *"\"client\": \"$CLIENT_IP1\""* ]]
}

@test "a route to the API over another gateway is replaced for the read and put back; the endpoint's own is never touched" {
  in_client ip route add "$SERVICE_IP/32" via "$GW2" dev up2 src "$CLIENT_IP2"
  service_route GET "/api/v1/wg/peers/$PEER" 200 '{"server_endpoint":"198.51.100.7:51820"}'
  route_monitor_start /tmp/route-events
  run fresh_run "read_fresh_lines $GW1 up1"
  [ "${lines[0]}" = 200 ]
  run in_client ip -4 route show "$SERVICE_IP/32"
  [ "$output" = "$SERVICE_IP via $GW2 dev up2 src $CLIENT_IP2 " ] || [ "$output" = "$SERVICE_IP via $GW2 dev up2 src $CLIENT_IP2" ]
  route_monitor_sync /tmp/route-events
  run in_client cat /tmp/route-events
  [[ "$output" == *"$SERVICE_IP via $GW1 dev up1"* ]]

  # The API address is also the WireGuard endpoint: its host route stays.
  printf 'api_ip=%s\nendpoint_ip=%s\n' "$SERVICE_IP" "$SERVICE_IP" >"$H/meta"
  in_client install -m 0644 /run/tesmora-test/meta "$STATE/iface.meta"
  in_client bash -c ': >/tmp/route-events'
  run fresh_run "read_fresh_lines $GW1 up1"
  [ "${lines[0]}" = 200 ]
  route_monitor_sync /tmp/route-events
  run in_client cat /tmp/route-events
  [[ "$output" != *"$SERVICE_IP"* ]]
  in_client bash -c 'kill "$(cat /tmp/monitor.pid)"'
}

# A read killed outright (SIGKILL skips its trap) leaves its pin, tagged
# with our route protocol: the next read takes it over and removes it,
# over the old gateway or the new. A route of the user's without the tag
# stays as it was.
@test "a tagged pin a killed read left goes with the next read; an untagged route the same way stays" {
  local route want
  service_route GET "/api/v1/wg/peers/$PEER" 200 '{}'
  while IFS='|' read -r route want; do
    in_client bash -c "ip route add $SERVICE_IP/32 $route"
    run fresh_run "read_fresh_lines $GW1 up1"
    [ "${lines[0]}" = 200 ]
    run in_client ip -4 route show "$SERVICE_IP/32"
    [ "${output% }" = "$want" ] || { echo "$route: left [$output], want [$want]" >&2; return 1; }
    in_client bash -c "ip route del $SERVICE_IP/32 2>/dev/null; true"
  done <<ROWS
via $GW1 dev up1 proto 117|
via $GW2 dev up2 proto 117|
via $GW1 dev up1|$SERVICE_IP via $GW1 dev up1
ROWS
}

@test "TERM during the read: the accept, the pin and the private files go" {
  service_route GET "/api/v1/wg/peers/$PEER" 200 '{}' 3000
  snapshot before
  local how
  for how in script tree; do
    fresh_run "echo \$\$ >/tmp/fresh.pid; read_fresh_lines $GW1 up1" >/dev/null 2>&1 &
    _wait_for 100 bash -c "ip netns exec '$CLIENT_NS' nft list ruleset | grep -q tesmora-fresh"
    local pid
    pid="$(in_client cat /tmp/fresh.pid)"
    if [[ "$how" == script ]]; then
      # sudo hands a time limit's TERM to the script alone.
      kill -TERM "$pid"
    else
      # A signal to the whole group reaches the read's subshell and curl.
      # shellcheck disable=SC2046
      kill -TERM "$pid" $(descendants "$pid") 2>/dev/null
    fi
    _wait_for 160 bash -c "! ip netns exec '$CLIENT_NS' nft list ruleset | grep -q tesmora-fresh"
    wait || true
    no_fresh_rule
    assert_snapshot before
    run in_client find /tmp -maxdepth 1 -name 'tmp.*'
    [ -z "$output" ]
  done
}

@test "back-off per network: at once, then 30, 60, 120 s, then every 5 minutes; a new network reads at once" {
  printf '#!/bin/bash\ncat /run/tesmora-test/clock\n' >"$H/date"
  in_client bash -c 'mkdir -p /run/fakeclock; install -m 0755 /run/tesmora-test/date /run/fakeclock/date'
  service_route GET "/api/v1/wg/peers/$PEER" 200 '{"server_endpoint":"198.51.100.7:51820","stealth_endpoint":"192.168.1.5:443"}'
  local mac=02:00:00:00:00:01 t want n=0 row
  # clock | expected first line | reads made so far
  while IFS='|' read -r t want n; do
    echo "$t" >"$H/clock"
    run fresh_run 'PATH=/run/fakeclock:$PATH; maybe_fresh_lines "$@"' "$GW1" up1 "$CLIENT_IP1" "$mac"
    [ "${lines[0]}" = "$want" ] || { echo "t=$t: $output"; return 1; }
    [ "$(request_count)" = "$n" ] || { echo "t=$t: $(request_count) reads, want $n"; return 1; }
    # A skipped read offers only the stored public value.
    if [[ "$want" == cached ]]; then [ "$output" = $'cached\n198.51.100.7:51820' ]; fi
  done <<'ROWS'
1000|200|1
1029|cached|1
1030|200|2
1089|cached|2
1090|200|3
1209|cached|3
1210|200|4
1509|cached|4
1510|200|5
1810|200|6
ROWS
  run in_client cat "$STATE/fresh-read"
  [ "$output" = "network=$GW1|up1|$CLIENT_IP1|$mac
at=1810
step=3
ep=198.51.100.7:51820
stealth=192.168.1.5:443" ]
  [ "$(in_client stat -c '%a %U' "$STATE/fresh-read")" = "600 root" ]

  # Same gateway address behind another link-layer address: a new network.
  run fresh_run 'PATH=/run/fakeclock:$PATH; maybe_fresh_lines "$@"' "$GW1" up1 "$CLIENT_IP1" 02:00:00:00:00:02
  [ "${lines[0]}" = 200 ]
  [ "$(request_count)" = 7 ]
  # A failed read starts the back-off too; with nothing stored the skip
  # answers "0".
  service_route GET "/api/v1/wg/peers/$PEER" 404 '{}'
  run fresh_run 'PATH=/run/fakeclock:$PATH; maybe_fresh_lines "$@"' "$GW2" up2 "$CLIENT_IP2" 02:00:00:00:00:03
  [ "${lines[0]}" = 404 ]
  echo 1820 >"$H/clock"
  run fresh_run 'PATH=/run/fakeclock:$PATH; maybe_fresh_lines "$@"' "$GW2" up2 "$CLIENT_IP2" 02:00:00:00:00:03
  [ "$output" = 0 ]
  [ "$(request_count)" = 8 ]
  # Without a MAC argument the neighbour table is asked.
  run fresh_run 'gateway_mac_to mac "$@"; printf "%s\n" "$mac"' "$GW1" up1
  [[ "$output" =~ ^([0-9a-f]{2}:){5}[0-9a-f]{2}$ ]]
  [ "$output" = "$(in_router ip -o link show dn1 | sed -n 's/.*link\/ether \([0-9a-f:]*\) .*/\1/p')" ]
}

@test "hostile peer_id and token files end in time and send nothing" {
  service_route GET "/api/v1/wg/peers/$PEER" 200 '{"server_endpoint":"198.51.100.7:51820"}'
  local d="/home/$TEST_USER/.tesmoravpn" u="$TEST_UID" case
  # The good files read (so the refusals below are not a broken read).
  run fresh_run "read_fresh_lines $GW1 up1"
  [ "${lines[0]}" = 200 ]
  [ "$(request_count)" = 1 ]
  while IFS= read -r case; do
    [[ -n "$case" ]] || continue
    in_client bash -s -- "$d" "$u" "$PEER" "$TOKEN" "$case" <<'SH'
set -e
d="$1" u="$2"
rm -rf "$d" "$d.real"
install -d -o "$u" -g "$u" -m 0700 "$d"
printf '%s\n' "$3" >"$d/peer_id"
printf '%s\n' "$4" >"$d/peer-check.token"
chown "$u:$u" "$d/peer_id" "$d/peer-check.token"
cd "$d"
eval "$5"
SH
    # A read that blocks is cut off here and shows as HUNG (long after the
    # read's own limits, which a loaded machine may stretch).
    run fresh_run "read_fresh_lines $GW1 up1 & p=\$! end=\$((SECONDS + 60))
      while ((SECONDS < end)); do kill -0 \$p 2>/dev/null || break; sleep 0.1; done
      kill -0 \$p 2>/dev/null && { echo HUNG; kill -9 \$p; }
      wait \$p"
    [ "$output" = 0 ] || { echo "case [$case]: [$output] status $status"; return 1; }
    [ "$(request_count)" = 1 ] || { echo "case [$case] reached the service"; return 1; }
  done <<'CASES'
ln -sf /etc/shadow peer_id
ln -sf /etc/shadow peer-check.token
rm peer-check.token; mkfifo peer-check.token; chown "$u:$u" peer-check.token
ln -sf /dev/zero peer-check.token
chown root:root peer-check.token; chmod 0644 peer-check.token
head -c 5000 /dev/zero | tr '\0' a >peer-check.token
printf ' \n\t\n' >peer-check.token
printf '..//..\n' >peer_id
cd /; mv "$d" "$d.real"; ln -s "$d.real" "$d"; chown -h "$u:$u" "$d"
chown root:root "$d"; chmod 0755 "$d"
CASES
  # Without the desktop user nothing is read and nothing changes.
  snapshot before
  run library_run "API_HOST=$API_HOST; SUDO_USER=root read_fresh_lines $GW1 up1; read_fresh_lines $GW1 up1"
  [ "$output" = $'0\n\n\n0' ]
  assert_snapshot before
  [ "$(request_count)" = 1 ]
}
