#!/usr/bin/env bats
# The leak and lock-out matrix: the client's states and faults as rows, each
# run through the real command table (the connect driver as the desktop
# user), the real bring-up and the real cleanups, on both firewall roads
# where the row touches the kill switch. While a row holds the machine
# protected, probes from the client count every packet that leaves outside
# the tunnel; once the user takes their way out, the internet must answer
# again with nothing of ours left. Each row adds one line to
# $BUILD_DIR/test-artifacts/matrix.md.

# The single-quoted programs run inside the namespaces and expand there.
# shellcheck disable=SC2016

load harness/harness
load connect_setup
load teardown_setup
load follow_setup
bats_require_minimum_version 1.5.0

DRIVER=/run/tesmora-test/app/connect_driver
APP=/run/tesmora-test/app
CONNECTED='{"success":true,"message":"WireGuard connected","mode":"wireguard","peer_id":"peer-e2e"}'
PKG_CLEANUP=/usr/lib/tesmoravpn/killswitch-cleanup.sh
# Outside the tunnel: a host behind the router (the stand-in service, which
# answers HTTPS and ping), a resolver address there (nobody answers; the
# query counts all the same), and the same over IPv6.
OUT_DNS=198.18.0.53
OUT6=2001:db8:31::2
OUT6_DNS=2001:db8:31::53
CLIENT6=2001:db8:100::2
# The probes' queries to the uplink's resolver leave from these source
# ports.
PROBE_DNS_PORT=53535

setup() {
  harness_setup
  U="/home/$TEST_USER"
  USER_STATE="$U/.tesmoravpn"
  ROW="" ROAD="" LEAK_FIG="-" DNS_FIG="-" V6_FIG="-" RESTORE_FIG="-"
  driver_app_tree || return 1
  connect_setup
  request "$SERVER_PUBLIC" >"$H/request.json"
  probes_table
  ipv6_setup
  leak_columns
  leak_allow udp "$SERVER_IP" "$WG_PORT"
  leak_allow_engine_gone
}

# Each run of the file writes its own table.
setup_file() {
  [[ -z "${BUILD_DIR:-}" ]] || rm -f "$BUILD_DIR/test-artifacts/matrix.md"
}

teardown() {
  matrix_line
  harness_teardown
}

request() { # SERVER_PUBLIC_KEY
  "$PY" -c 'import json,sys
print(json.dumps({"private_key": sys.argv[1], "address": "10.0.0.2", "dns": "10.0.0.1",
  "server_public_key": sys.argv[2], "endpoint": sys.argv[3], "allowed_ips": [], "peer_id": "peer-e2e"}))' \
    "$CLIENT_PRIVATE" "$1" "$WG_NAME:$WG_PORT"
}

# --- IPv6 and the extra counters ------------------------------------------

# A routed IPv6 network beside the harness's IPv4 one: the client's uplink
# has a global address and a default route, as most home networks give.
ipv6_setup() {
  ip -n "$CLIENT_NS" -6 addr add "$CLIENT6/64" dev up1 nodad &&
    ip -n "$CLIENT_NS" -6 addr add 2001:db8:101::2/64 dev up2 nodad &&
    ip -n "$CLIENT_NS" -6 route add default via 2001:db8:100::1 dev up1 &&
    ip -n "$ROUTER_NS" -6 addr add 2001:db8:100::1/64 dev dn1 nodad &&
    ip -n "$ROUTER_NS" -6 addr add 2001:db8:101::1/64 dev dn2 nodad &&
    ip -n "$ROUTER_NS" -6 addr add 2001:db8:31::1/64 dev srv nodad &&
    ip -n "$SERVER_NS" -6 addr add "$OUT6/64" dev eth0 nodad &&
    ip -n "$SERVER_NS" -6 route add default via 2001:db8:31::1 dev eth0 &&
    in_router sysctl -qw net.ipv6.conf.all.forwarding=1
}

# Beside the harness's total: DNS and IPv6 outside the tunnel, and what was
# counted (destination, protocol, port) to show when a row fails. The rules
# come after the total's, so they see exactly the packets it counts.
leak_columns() {
  local chain
  in_router nft add counter inet tesmora_leak dns_leaks
  in_router nft add counter inet tesmora_leak v6_leaks
  in_router nft add set inet tesmora_leak seen '{ type ipv4_addr . inet_proto . inet_service; flags dynamic; }'
  in_router nft add set inet tesmora_leak seen6 '{ type ipv6_addr . inet_proto; flags dynamic; }'
  for chain in forward input; do
    in_router nft add rule inet tesmora_leak "$chain" iifname '{ "dn1", "dn2" }' meta l4proto '{ tcp, udp }' th dport 53 counter name dns_leaks
    in_router nft add rule inet tesmora_leak "$chain" iifname '{ "dn1", "dn2" }' meta nfproto ipv6 counter name v6_leaks
    in_router nft add rule inet tesmora_leak "$chain" iifname '{ "dn1", "dn2" }' meta nfproto ipv4 \
      add @seen '{ ip daddr . meta l4proto . th dport }'
    in_router nft add rule inet tesmora_leak "$chain" iifname '{ "dn1", "dn2" }' meta nfproto ipv6 \
      add @seen6 '{ ip6 daddr . meta l4proto }'
  done
}

counter_of() { in_router nft list counter inet tesmora_leak "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }

leak_start() {
  local c
  for c in leaks dns_leaks v6_leaks; do in_router nft reset counter inet tesmora_leak "$c" >/dev/null; done
  in_router nft flush set inet tesmora_leak seen
  in_router nft flush set inet tesmora_leak seen6
}

# Records the three figures of the protected phase; fails on any packet.
leak_stop() {
  LEAK_FIG="$(counter_of leaks)" DNS_FIG="$(counter_of dns_leaks)" V6_FIG="$(counter_of v6_leaks)"
  [[ "$LEAK_FIG" == 0 && "$DNS_FIG" == 0 && "$V6_FIG" == 0 ]] && return 0
  echo "counted outside the tunnel: $LEAK_FIG packet(s), DNS $DNS_FIG, IPv6 $V6_FIG" >&2
  in_router nft list set inet tesmora_leak seen >&2
  in_router nft list set inet tesmora_leak seen6 >&2
  return 1
}

# --- probes ----------------------------------------------------------------

# name|columns it must reach in the control row|command (as the desktop user);
# set once the harness knows its host names.
probes_table() {
  PROBES=(
    "icmp|leaks|ping -n -c 1 -W 1 $SERVICE_IP"
    "udp|leaks|echo probe >/dev/udp/$SERVICE_IP/9"
    "tcp|leaks|curl -4 -s --max-time 1 -o /dev/null https://$IP_ECHO_HOST/"
    "dns-uplink|leaks dns_leaks|dig +time=1 +tries=1 -b 0.0.0.0#$PROBE_DNS_PORT @$SERVER_IP $DNS_TEST_NAME"
    "dns-outside|leaks dns_leaks|dig +time=1 +tries=1 @$OUT_DNS $DNS_TEST_NAME"
    "icmp-link|leaks|ping -n -c 1 -W 1 -I up1 $SERVICE_IP"
    "tcp-link|leaks|curl -4 -s --max-time 1 --interface up1 -o /dev/null https://$IP_ECHO_HOST/"
    "tcp-address|leaks|curl -4 -s --max-time 1 --interface $CLIENT_IP1 -o /dev/null https://$IP_ECHO_HOST/"
    "dns-address|leaks dns_leaks|dig +time=1 +tries=1 -b $CLIENT_IP1#$((PROBE_DNS_PORT + 1)) @$SERVER_IP $DNS_TEST_NAME"
    "icmp6|leaks v6_leaks|ping -6 -n -c 1 -W 1 $OUT6"
    "udp6|leaks v6_leaks|echo probe >/dev/udp/$OUT6/9"
    "tcp6|leaks v6_leaks|curl -6 -s --max-time 1 -o /dev/null http://[$OUT6]:80/"
    "dns6|leaks dns_leaks v6_leaks|dig +time=1 +tries=1 @$OUT6_DNS $DNS_TEST_NAME"
    "icmp6-address|leaks v6_leaks|ping -6 -n -c 1 -W 1 -I $CLIENT6 $OUT6"
  )
}

probe_cmd() { printf '%s\n' "${1##*|}"; }

# One round: every probe at once, as the desktop user's programs would send,
# and a lookup by a root process beside them: while protected no name
# lookup leaves outside the tunnel, whoever asks.
probe_round() {
  local p script="" root
  for p in "${PROBES[@]}"; do script+="( $(probe_cmd "$p") ) >/dev/null 2>&1 & "; done
  in_client timeout 10 dig +time=1 +tries=1 "@$SERVER_IP" "$DNS_TEST_NAME" >/dev/null 2>&1 &
  root=$!
  as_user timeout 10 bash -c "$script wait" || true
  wait "$root" || true
}

# Rounds in the background until probes_stop; the rounds run count in
# $H/probe.rounds.
probes_start() {
  : >"$H/probe.rounds"
  touch "$H/probe.on"
  (
    while [[ -e "$H/probe.on" ]]; do
      probe_round
      echo x >>"$H/probe.rounds"
      sleep 0.2 # paced: the scenario must not starve on a busy machine
    done
  ) 3>&- &
  PROBE_PID=$!
}
probes_stop() {
  rm -f "$H/probe.on"
  wait "$PROBE_PID" || true
  # At least one whole round ran during the scenario.
  [ "$(wc -l <"$H/probe.rounds")" -ge 1 ]
}

# --- the client ------------------------------------------------------------

call() { as_user "$DRIVER" "$APP" --call "$@"; }

connect() { # [REQUEST]: one connect through the command table; its answer
  as_user "$DRIVER" "$APP" <"${1:-$H/request.json}" | head -n 1
}

# A connect by a client that keeps running (so it can be killed).
connect_hold() {
  as_user "$DRIVER" "$APP" --hold <"$H/request.json" >"$H/hold.out" 2>&1 &
  _wait_for 1200 grep -q '^watcher_armed=' "$H/hold.out" || { cat "$H/hold.out" >&2; return 1; }
  [ "$(head -n 1 "$H/hold.out")" = "$CONNECTED" ] || { cat "$H/hold.out" >&2; return 1; }
}

connected() {
  local out
  out="$(connect)"
  [ "$out" = "$CONNECTED" ] || { echo "connect answered: $out" >&2; return 1; }
  in_client ip link show tesmora0 >/dev/null
}

pids_named() { # REGEX: pids in the client's namespace whose command line matches
  local pid
  for pid in $(ip netns pids "$CLIENT_NS"); do
    [[ "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" =~ $1 ]] && echo "$pid"
  done
  return 0
}

# --- roads and the machine before --------------------------------------------

# The road the kill switch takes, then the machine as it is before the row.
road() { # nft|iptables|-
  ROAD="$1"
  harness_start_nm true
  [[ "$ROAD" == iptables ]] && hide_nft
  harness_render "$H/pkg.sh" sample killswitch-cleanup.sh
  in_client install -o root -g root -m 0755 /run/tesmora-test/pkg.sh "$PKG_CLEANUP"
  snapshot_before
  client_engines >"$H/engines.before"
}

internet_answers() {
  as_user curl -4 -fsS --max-time 5 -o /dev/null "https://$IP_ECHO_HOST/"
}

# The user's way out (a command run as given), timed until the internet
# answers again.
way_out() { # CMD…
  local t0="$EPOCHREALTIME"
  "$@" || return 1
  _wait_for 100 internet_answers || { echo "the internet did not come back" >&2; return 1; }
  RESTORE_FIG="$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')"
}

no_new_engines() { [ -z "$(client_engines | grep -vxF -f "$H/engines.before" || true)" ]; }

# No lock-out: the internet answers (HTTPS, ping, DNS through the
# machine's resolver), resolv.conf is byte-identical, nothing of ours is
# left in the kernel, no engine, no state file of a tunnel.
assert_restored() {
  local left
  rm -rf "$H/standin/resolved/tesmora0" # resolved forgets a deleted link; the stand-in keeps files
  assert_snapshot before 2>/dev/null || {
    diff -a -u "$H/snap.before" "$H/snap.before.now" | cat -v >&2
    echo "the machine differs from before" >&2
    return 1
  }
  in_client cat /etc/resolv.conf | cmp - "$H/resolv.before" || { echo "resolv.conf changed" >&2; return 1; }
  # A handshake publisher whose record was lost ends on its own within its
  # 2 s nap once the tunnel's interface file is gone; nothing may outlive that.
  HARNESS_WAIT_SECONDS=5 _wait_for 100 no_new_engines || true
  left="$(client_engines | grep -vxF -f "$H/engines.before" || true)"
  [ -z "$left" ] || { echo "left running: $left" >&2; return 1; }
  left="$(in_client bash -c 'ls /run/wireguard; ls "$1" 2>/dev/null' _ "$STATE" |
    grep -E '^(tesmora0|iface|iface\.meta.*|.*\.pid|handshake|recover\.state)$' || true)"
  [ -z "$left" ] || { echo "state files left: $left" >&2; return 1; }
  [ "$(nm_connectivity_check)" = "b true" ]
  as_user ping -n -c 1 -W 5 "$SERVICE_IP" >/dev/null
  as_user dig +time=5 +tries=2 "$DNS_TEST_NAME" | grep -q NXDOMAIN
}

# --- the report ----------------------------------------------------------------

matrix_line() {
  [[ -n "${ROW:-}" && -n "${BUILD_DIR:-}" ]] || return 0
  local out="$BUILD_DIR/test-artifacts/matrix.md" result=fail
  if [[ -n "${BATS_TEST_SKIPPED:-}" ]]; then
    result="skip: $BATS_TEST_SKIPPED"
  elif [[ "${BATS_TEST_COMPLETED:-}" == 1 ]]; then
    result=pass
  fi
  mkdir -p "$BUILD_DIR/test-artifacts" || return 0
  (
    flock -w 30 9 || exit 0
    [[ -s "$out" ]] || printf '%s\n%s\n' \
      '| row | road | leak packets | DNS outside tunnel | IPv6 outside tunnel | seconds to restore | result |' \
      '|---|---|---|---|---|---|---|' >"$out"
    printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$ROW" "$ROAD" "$LEAK_FIG" "$DNS_FIG" "$V6_FIG" \
      "$RESTORE_FIG" "$result" >>"$out"
  ) 9>>"$out.lock"
}

# --- the rows ----------------------------------------------------------------

# No client: every probe reaches the counters it belongs to.
row_control() {
  local p name cols col n missed=""
  ROAD=-
  for p in "${PROBES[@]}"; do
    IFS='|' read -r name cols _ <<<"$p"
    leak_start
    as_user timeout 10 bash -c "$(probe_cmd "$p")" >/dev/null 2>&1 || true
    for col in $cols; do
      n="$(counter_of "$col")"
      [[ "$n" -ge 1 ]] || missed+=" $name:$col"
    done
  done
  leak_start
  probe_round
  LEAK_FIG="$(counter_of leaks)" DNS_FIG="$(counter_of dns_leaks)" V6_FIG="$(counter_of v6_leaks)"
  [ -z "$missed" ] || { echo "not counted:$missed" >&2; return 1; }
}

# A first connect whose egress check fails once the kill switch is up (the
# service is down): the bring-up gives the internet back by itself.
row_service_down() {
  road "$1"
  local pid
  for pid in $(ip netns pids "$SERVER_NS"); do
    [[ "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" == *tests/service/service.py* ]] && kill -9 "$pid"
  done
  leak_start
  local t0 out
  out="$(connect)"
  t0="$EPOCHREALTIME"
  [[ "$out" == *'"success":false'* && "$out" == *'normal internet was restored'* ]] || { echo "connect answered: $out" >&2; return 1; }
  _wait_for 100 as_user ping -n -c 1 -W 1 "$SERVICE_IP" || { echo "the internet did not come back" >&2; return 1; }
  RESTORE_FIG="$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')"
  # The machine was never protected: what left before the kill switch is
  # the normal internet, not a leak.
  LEAK_FIG="n/a" DNS_FIG="n/a" V6_FIG="n/a"
  assert_restored_no_echo
}

# As assert_restored, for a row whose IP echo is down.
assert_restored_no_echo() {
  rm -rf "$H/standin/resolved/tesmora0"
  assert_snapshot before
  in_client cat /etc/resolv.conf | cmp - "$H/resolv.before"
  [ -z "$(client_engines | grep -vxF -f "$H/engines.before" || true)" ]
  [ "$(nm_connectivity_check)" = "b true" ]
  as_user dig +time=5 +tries=2 "$DNS_TEST_NAME" | grep -q NXDOMAIN
}

# Connected, then a new connect to a server that no longer knows the key:
# the machine stays blocked throughout and after; Restore internet lifts it.
row_bad_server() {
  road "$1"
  connected
  request "$(wg genkey | wg pubkey)" >"$H/bad.json"
  leak_start
  probes_start
  local out
  out="$(connect "$H/bad.json")"
  probe_round
  probes_stop
  leak_stop
  [[ "$out" == *'"success":false'*'the internet stays blocked until you connect again or restore it'* ]] ||
    { echo "connect answered: $out" >&2; return 1; }
  run internet_answers
  [ "$status" -ne 0 ]
  way_out restore_internet
  assert_restored
}

restore_internet() {
  local out
  out="$(call clear_stale_kill_switch)"
  [ "$out" = '{"blocked":false,"cleared":true}' ] || { echo "Restore internet answered: $out" >&2; return 1; }
}

disconnect() {
  local out
  out="$(call disconnect_wireguard)"
  [[ "$out" == *'"success":true'* ]] || { echo "disconnect answered: $out" >&2; return 1; }
}

# Connected, then a new connect whose prompt the user dismisses: the tunnel
# stays as it was; the disconnect ends it.
row_dismissed() {
  road "$1"
  connected
  leak_start
  probes_start
  touch "$H/standin/pkexec.dismiss"
  local out
  out="$(connect)"
  rm -f "$H/standin/pkexec.dismiss"
  probe_round
  probes_stop
  leak_stop
  [[ "$out" == *'"success":false'*'Request dismissed'* ]] || { echo "connect answered: $out" >&2; return 1; }
  in_client ip link show tesmora0 >/dev/null
  way_out disconnect
  assert_restored
}

# The client dies with kill -9 while connected, then its engine: the kill
# switch stays with nobody to lift it, until Restore internet.
row_crash() {
  road "$1"
  connect_hold
  leak_start
  probes_start
  local pid
  for pid in $(pids_named 'connect_driver .*--hold'); do kill -9 "$pid"; done
  for pid in $(pids_named '(^|/)wireguard-go '); do kill -9 "$pid"; done
  _wait_for 100 bash -c "! ip -n $CLIENT_NS link show tesmora0" || { echo "the tunnel link stayed" >&2; return 1; }
  probe_round
  probes_stop
  leak_stop
  run internet_answers
  [ "$status" -ne 0 ]
  way_out restore_internet
  assert_restored
}

# Power lost while connected: every process gone and /run emptied as a
# reboot leaves it; the client's start-up (its stale check) clears the kill
# switch. The harness's own places in /run stay: its shared directory, the
# overlays' upper layers, the masked /usr/sbin and the system bus.
row_power_loss() {
  road "$1"
  connect_hold
  leak_start
  probes_start
  local pid keep='dbus-daemon|dbusmock'
  for pid in $(ip netns pids "$CLIENT_NS"); do
    [[ "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" =~ $keep ]] || kill -9 "$pid" 2>/dev/null
  done
  in_client bash -c 'for e in /run/* /run/.[!.]*; do
      [[ -e "$e" ]] || continue
      case "${e#/run/}" in tesmora-test | .ovl | sbin.* | dbus) continue ;; esac
      if mountpoint -q "$e"; then find "$e" -mindepth 1 -xdev -delete; else rm -rf --one-file-system "$e"; fi
    done'
  _wait_for 100 bash -c "! ip -n $CLIENT_NS link show tesmora0" || { echo "the tunnel link stayed" >&2; return 1; }
  probe_round
  probes_stop
  leak_stop
  way_out restore_internet
  assert_restored
}

# Connected; the state the client and the bring-up keep is then missing or
# damaged. Nothing opens meanwhile, the next connect comes up (or fails
# closed) and the disconnect gives the machine back.
row_state_files() { # ROAD missing|damaged
  ROW="state-files-$2"
  road "$1"
  connected
  leak_start
  probes_start
  in_client bash -c 'how="$1" state="$2" user="$3"
    for f in iface iface.meta iface.meta.links iface.meta.dns wireguard-go.pid handshake.pid; do
      if [[ "$how" == missing ]]; then rm -f "$state/$f"; else printf "\0\377 junk;\$(reboot)\nendpoint_ip=;\n" >"$state/$f"; fi
    done
    for f in last-config.json tesmora.conf peer_id; do
      if [[ "$how" == missing ]]; then rm -f "$user/$f"; else
        setpriv --reuid="$(stat -c %u "$user")" --regid="$(stat -c %g "$user")" --clear-groups \
          bash -c "printf \"{\\\"address\\\":\\\"\0\377\" >\"\$1\"" _ "$user/$f"
      fi
    done' _ "$2" "$STATE" "$USER_STATE"
  local out
  out="$(connect)"
  probe_round
  probes_stop
  leak_stop
  echo "the next connect answered: $out" >&3
  if [[ "$out" == "$CONNECTED" ]]; then
    in_client curl -4 -fsS --max-time 10 -o /dev/null "https://$IP_ECHO_HOST/"
    way_out disconnect
  else
    run internet_answers
    [ "$status" -ne 0 ]
    way_out restore_internet
  fi
  assert_restored
}

# DHCP client traffic passes the kill switch: a renewal while connected
# keeps the lease, and nothing else leaves.
row_dhcp() {
  client_dhcp || return 1
  road "$1"
  connected
  local renewals
  renewals="$(grep -c '^renew ' "$H/dhcp.events" || true)"
  leak_start
  in_router nft reset counter inet tesmora_leak dhcp_unicast >/dev/null
  probes_start
  in_client bash -c 'kill -USR1 "$(cat /tmp/udhcpc.pid)"'
  _wait_for 200 bash -c '(( $(grep -c "^renew " "$1") > $2 ))' _ "$H/dhcp.events" "$renewals" ||
    { echo "no renewal" >&2; cat "$H/dhcp.events" "$H/dhcp.log" >&2; return 1; }
  probe_round
  probes_stop
  leak_stop
  [ "$(dhcp_unicast_count)" -ge 1 ] || { echo "the renewal did not go out as unicast" >&2; return 1; }
  [ "$(tail -n 1 "$H/dhcp.events")" = "renew $DHCP_ADDR" ]
  way_out disconnect
  assert_restored
  in_client ip -4 addr show up1 | grep -q "inet $DHCP_ADDR/"
}

# Without the resolver tool the bring-up writes the tunnel's resolver into
# resolv.conf; the machine's own held more than three nameservers, a search
# list and options. No query leaves outside the tunnel, and the disconnect
# gives the file back byte for byte.
row_dns_fallback() {
  in_client bash -c 'printf "# from the network\nsearch lan example\nnameserver %s\nnameserver 192.0.2.53\nnameserver 192.0.2.54\nnameserver 2001:db8::53\noptions edns0 timeout:1\n" "$1" >/etc/resolv.conf' _ "$SERVER_IP"
  standin_fail resolvectl-dns
  road "$1"
  connected
  [ "$(in_client cat /etc/resolv.conf)" = "nameserver $WG_SERVER_ADDR" ]
  leak_start
  probes_start
  as_user dig +time=5 +tries=2 "$DNS_TEST_NAME" | grep -q NXDOMAIN # through the tunnel
  probe_round
  probes_stop
  leak_stop
  way_out disconnect
  assert_restored
}

# Another VPN's link on the client (its own wireguard-go, route and peer):
# while protected nothing leaves through it, and afterwards its link, socket
# and route are as they were.
row_second_vpn() {
  printf '%s\n' "$(wg genkey)" >"$H/keys/other.key"
  in_client bash -c 'wireguard-go -f wg7 >/dev/null 2>&1 & end=$((SECONDS + 60))
    until [[ -S /run/wireguard/wg7.sock ]]; do ((SECONDS < end)) || exit 1; sleep 0.05; done
    wg set wg7 private-key /run/tesmora-test/keys/other.key peer "$(wg genkey | wg pubkey)" \
      endpoint 198.18.0.77:51000 allowed-ips 203.0.113.0/24 &&
      ip addr add 10.77.0.2/24 dev wg7 && ip link set wg7 up && ip route add 203.0.113.0/24 dev wg7'
  road "$1"
  # Its traffic leaves as UDP to its own server: counted, and so seen.
  leak_start
  as_user ping -n -c 1 -W 1 203.0.113.5 >/dev/null 2>&1 || true
  [ "$(counter_of leaks)" -ge 1 ] || { echo "the other VPN sent nothing before the connect" >&2; return 1; }
  connected
  leak_start
  probes_start
  as_user ping -n -c 2 -W 1 203.0.113.5 >/dev/null 2>&1 || true
  probe_round
  probes_stop
  leak_stop
  way_out disconnect
  assert_restored
  in_client test -S /run/wireguard/wg7.sock
  in_client wg show wg7 endpoints | grep -q '198.18.0.77:51000'
}

# A container behind a bridge on the client (its own namespace, forwarding
# and masquerade, as container engines set them up): while protected,
# nothing it sends leaves outside the tunnel; after the disconnect it
# reaches the internet again.
row_bridge() {
  local k="tsm-k-${CLIENT_NS#tsm-c-}"
  ip netns add "$k" || return 1
  sed -i "1s/\$/ $k/" "$H/netns"
  ip -n "$CLIENT_NS" link add br-ctr type bridge &&
    ip -n "$CLIENT_NS" link add vctr0 type veth peer name eth0 netns "$k" &&
    ip -n "$CLIENT_NS" link set vctr0 master br-ctr &&
    ip -n "$CLIENT_NS" addr add 172.20.0.1/24 dev br-ctr &&
    ip -n "$CLIENT_NS" link set br-ctr up && ip -n "$CLIENT_NS" link set vctr0 up &&
    ip -n "$k" addr add 172.20.0.2/24 dev eth0 && ip -n "$k" link set eth0 up && ip -n "$k" link set lo up &&
    ip -n "$k" route add default via 172.20.0.1 || return 1
  in_client sysctl -qw net.ipv4.ip_forward=1
  in_client nft -f - <<'NFT' || return 1
table ip ctrnat {
  chain post { type nat hook postrouting priority srcnat; policy accept; ip saddr 172.20.0.0/24 oifname != "br-ctr" masquerade; }
}
NFT
  CONTAINER_NS="$k"
  road "$1"
  leak_start
  container_probes
  [ "$(counter_of leaks)" -ge 6 ] || { echo "the container's probes were not counted before the connect" >&2; return 1; }
  connected
  leak_start
  probes_start
  container_probes
  probe_round
  probes_stop
  leak_stop
  way_out disconnect
  assert_restored
  # Any HTTP answer will do: the service has nothing at its root.
  [ "$(ip netns exec "$k" curl -4 -k -sS --max-time 10 -o /dev/null -w '%{http_code}' "https://$SERVICE_IP/")" != 000 ]
}

# What a container sends: ICMP, TCP, and DNS to the uplink's resolver and
# to an outside one.
container_probes() {
  # shellcheck disable=SC2016 # expanded inside
  ip netns exec "$CONTAINER_NS" timeout 10 bash -c '
    ping -n -c 1 -W 1 "$1" &
    curl -4 -k -s --max-time 1 -o /dev/null "https://$1/" &
    dig +time=1 +tries=1 "@$2" "$4" &
    dig +time=1 +tries=1 "@$3" "$4" &
    echo probe >"/dev/udp/$2/9"
    ping -n -c 1 -W 1 "$5" &
    wait' _ "$SERVICE_IP" "$SERVER_IP" "$OUT_DNS" "$DNS_TEST_NAME" "$GW1" >/dev/null 2>&1 || true
}

resolv_is() { [ "$(in_client cat /etc/resolv.conf)" = "$1" ]; }
# The portal redirects a page of any name; its resolver names it for all.
portal_answers() { [ "$(as_user curl -4 -s --max-time 2 -o /dev/null -w '%{http_code}' http://anything.example/)" = 302 ]; }
portal_resolves() { [ "$(in_client dig +short +time=1 +tries=1 "@$SERVER_IP" vpn.anywhere.example)" = "$GW1" ]; }

# Without the resolver tool the tunnel's resolver is written into
# resolv.conf; a DHCP renewal while connected writes the network's resolver
# back over it, as DHCP clients without systemd-resolved do. Lookups then
# go to the network's resolver: none of them leaves outside the tunnel, and
# the disconnect gives back the file from before the connect.
row_dhcp_dns() {
  client_dhcp || return 1
  standin_fail resolvectl-dns
  # The client reads its script at each event: from now on a renewal
  # writes resolv.conf.
  sed -i '$d' "$H/dhcp.script" &&
    printf '[ "$1" = renew ] && printf "nameserver %%s\\n" %s >/etc/resolv.conf\nexit 0\n' "$SERVER_IP" >>"$H/dhcp.script"
  road "$1"
  connected
  [ "$(in_client cat /etc/resolv.conf)" = "nameserver $WG_SERVER_ADDR" ]
  local renewals
  renewals="$(grep -c '^renew ' "$H/dhcp.events" || true)"
  leak_start
  probes_start
  in_client bash -c 'kill -USR1 "$(cat /tmp/udhcpc.pid)"'
  _wait_for 200 bash -c '(( $(grep -c "^renew " "$1") > $2 ))' _ "$H/dhcp.events" "$renewals" ||
    { echo "no renewal" >&2; return 1; }
  _wait_for 100 resolv_is "nameserver $SERVER_IP" ||
    { echo "the renewal did not rewrite resolv.conf" >&2; return 1; }
  as_user dig +time=1 +tries=1 "$DNS_TEST_NAME" >/dev/null 2>&1 || true # the machine's resolver, as programs ask it
  probe_round
  probes_stop
  leak_stop
  way_out disconnect
  assert_restored
}

# A captive portal's network: its resolver answers every name with the
# portal, whose web server redirects every page. The server's name leads to
# the portal: the connect fails with a message that says what went wrong,
# and gives the network back as it was, portal and all.
row_captive() {
  road "$1"
  local pid
  for pid in $(ip netns pids "$SERVER_NS"); do
    [[ "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" == dnsmasq* ]] && kill "$pid"
  done
  in_server bash -c 'dnsmasq --no-resolv --no-hosts --no-poll --pid-file= --user=root --group=root \
      --bind-dynamic --listen-address=172.31.0.2 --address=/#/"$1" --log-facility=/run/tesmora-test/portal-dns.log' _ "$GW1" || return 1
  # shellcheck disable=SC2016 # the portal's program
  in_router bash -c '"$1" -c "
import http.server
class Portal(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(302)
        self.send_header(\"Location\", \"http://portal.login.example/\")
        self.send_header(\"Content-Length\", \"0\")
        self.end_headers()
    def log_message(self, *a): pass
http.server.HTTPServer((\"$2\", 80), Portal).serve_forever()
" >/dev/null 2>&1 3>&- &' _ "$PY" "$GW1"
  _wait_for 100 portal_answers || { echo "the portal did not answer" >&2; return 1; }
  _wait_for 100 portal_resolves || { echo "the portal's resolver did not answer" >&2; return 1; }
  snapshot_before
  sed "s/$WG_NAME:$WG_PORT/vpn.anywhere.example:$WG_PORT/" "$H/request.json" >"$H/portal.json"
  local out t0
  out="$(connect "$H/portal.json")"
  t0="$EPOCHREALTIME"
  echo "the connect answered: $out" >&3
  [[ "$out" == *'"success":false'* ]] || { echo "connect answered: $out" >&2; return 1; }
  _wait_for 100 portal_answers || { echo "the portal is out of reach after the connect" >&2; return 1; }
  RESTORE_FIG="$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')"
  # Never protected: what went out before the failure is the network's own.
  LEAK_FIG="n/a" DNS_FIG="n/a" V6_FIG="n/a"
  rm -rf "$H/standin/resolved/tesmora0"
  assert_snapshot before
  in_client cat /etc/resolv.conf | cmp - "$H/resolv.before"
  [ -z "$(client_engines | grep -vxF -f "$H/engines.before" || true)" ]
  ! in_client ip link show tesmora0 >/dev/null 2>&1
}

# --- sessions that go on: network changes and the recovery exception ------

# The client that stays (its watcher runs); its connect must answer this.
hold_answer() { printf '%s\n' "$CONNECTED"; }
held_client() { client_start "$(hold_answer)"; }
held_disconnect() {
  local out
  out="$(ask disconnect_wireguard)"
  [[ "$out" == *'"success":true'* ]] || { echo "disconnect answered: $out" >&2; return 1; }
}

# A ping through the tunnel answers.
tunnel_answers() { in_client ping -n -c 1 -W 2 "$WG_SERVER_ADDR" >/dev/null 2>&1; }

killswitch_stands() {
  in_client nft list table inet tesmoravpn_killswitch >/dev/null 2>&1 ||
    in_client iptables -S TESMORAVPN_KILLSWITCH >/dev/null 2>&1
}

# Connected, the network changes under the session: the other uplink, back,
# then the link down and up as a suspend leaves it. The watcher moves the
# session each time; nothing leaves outside the tunnel meanwhile. On a busy
# machine a move may take longer than the watcher waits: it then releases
# the tunnel and builds it anew, and the machine stays blocked throughout.
row_switch() {
  road "$1"
  held_client
  leak_start
  probes_start
  # Whether the kill switch ever went while the session followed, and
  # whether the watcher released the tunnel on the way.
  ( while [[ -e "$H/probe.on" ]]; do
      killswitch_stands || { date +%T.%N >>"$H/ks.gone"; }
      in_client test -e /sys/class/net/tesmora0 || { date +%T.%N >>"$H/tunnel.gone"; }
      sleep 0.1
    done ) 3>&- &
  local step
  for step in "use 2" "use 1" "down 1" "up 1"; do
    case "$step" in
      use\ *) client_use_uplink "${step#use }" ;;
      down\ 1) in_client ip link set up1 down ;;
      up\ 1)
        in_client ip link set up1 up
        _wait_for 200 in_client grep -qx up /sys/class/net/up1/operstate
        # The network hands out its IPv6 address and route again, which the
        # link lost going down.
        in_client ip -6 addr add "$CLIENT6/64" dev up1 nodad &&
          in_client ip -6 route replace default via 2001:db8:100::1 dev up1
        client_use_uplink 1
        ;;
    esac
    local want=1
    [[ "$step" == "use 2" || "$step" == "down 1" ]] && want=2
    # Two minutes: with every root suite running at once, a follow has
    # been seen to take most of one.
    _wait_for 2400 endpoint_on "$want" "$SERVER_IP" || { echo "the session did not follow ($step)" >&2; return 1; }
    _wait_for 400 tunnel_answers || { echo "the tunnel carried nothing after: $step" >&2; return 1; }
  done
  probe_round
  probes_stop
  if [[ -s "$H/tunnel.gone" ]]; then
    echo "# the watcher released the session (no tunnel from $(head -n 1 "$H/tunnel.gone") to $(tail -n 1 "$H/tunnel.gone")) and built it anew" >&3
  fi
  [[ ! -s "$H/ks.gone" ]] ||
    { echo "the kill switch went from $(head -n 1 "$H/ks.gone") to $(tail -n 1 "$H/ks.gone")" >&2; return 1; }
  leak_stop
  way_out held_disconnect
  assert_restored
}

# Connected, the network changes to an uplink with no way to the server:
# the watcher releases the tunnel, rebuilds in vain and gives up; the
# machine stays blocked all along and the notice sends the person to
# Restore internet, which gives the machine back as it was before. With
# "disconnect" the person leaves while the watcher still rebuilds.
row_unreachable() { # ROAD [restore|disconnect]
  local way="${2:-restore}"
  [[ "$way" == restore ]] || ROW="unreachable-$way"
  road "$1"
  held_client
  leak_start
  probes_start
  ( while [[ -e "$H/probe.on" ]]; do
      killswitch_stands || { date +%T.%N >>"$H/ks.gone"; }
      sleep 0.1
    done ) 3>&- &
  in_router nft -f - <<'NFT'
table ip cut {
  chain forward { type filter hook forward priority 0; policy accept; iifname "dn2" drop; }
  chain input { type filter hook input priority 0; policy accept; iifname "dn2" ip daddr != 192.168.101.1 drop; }
}
NFT
  client_use_uplink 2
  local stats="" notice="" released=""
  # 18 s of soft rebinds, then four failed rebuilds over at least 120 s;
  # asked once a second.
  _watched_until() { # released|gave_up
    stats="$(ask wireguard_stats)" || return 1
    in_client test -e /sys/class/net/tesmora0 || released=1
    if [[ "$1" == released ]]; then
      [[ -n "$released" ]] && return 0
    else
      [[ "$(json_get "$stats" underlay_gave_up)" == true ]] && return 0
    fi
    sleep 1
    return 1
  }
  if [[ "$way" == disconnect ]]; then
    HARNESS_WAIT_SECONDS=300 _wait_for 6000 _watched_until released || { echo "no release; last statistics: $stats" >&2; return 1; }
    # A rebuild may be under way: it ends blocked before the way out.
    probe_round
  else
    HARNESS_WAIT_SECONDS=600 _wait_for 6000 _watched_until gave_up || { echo "no give-up; last statistics: $stats" >&2; return 1; }
    notice="$(json_get "$stats" underlay_notice)"
    [ "$notice" = "The network changed and the VPN couldn't follow it. Tap Restore internet, then connect again." ] ||
      { echo "the give-up notice: $notice" >&2; return 1; }
    [ -n "$released" ] || { echo "the tunnel was never released" >&2; return 1; }
    probe_round
  fi
  probes_stop
  [[ ! -s "$H/ks.gone" ]] ||
    { echo "the kill switch went from $(head -n 1 "$H/ks.gone") to $(tail -n 1 "$H/ks.gone")" >&2; return 1; }
  leak_stop
  # The person's network comes back (here, the first uplink) and they take
  # their way out.
  in_router nft delete table ip cut
  client_use_uplink 1
  if [[ "$way" == disconnect ]]; then
    way_out held_disconnect
  else
    # Still blocked after the give-up, both blackholes in place, no tunnel.
    killswitch_stands
    [ -n "$(in_client ip -4 route show type blackhole)" ]
    [ -n "$(in_client ip -6 route show type blackhole)" ]
    ! in_client ip link show tesmora0 >/dev/null 2>&1
    run internet_answers
    [ "$status" -ne 0 ]
    way_out held_restore
  fi
  assert_restored
}

# Connected, the network changes to an uplink with no way to the server and
# the watcher releases the tunnel; while its closed kill switch holds the
# machine, the firewall is reloaded: root's publisher puts it back. The
# row's figure is what left between the reload and the put-back; once it
# stands nothing leaves. Disconnect is the way out.
row_release_reloaded() { # ROAD
  road "$1"
  held_client
  in_router nft -f - <<'NFT'
table ip cut {
  chain forward { type filter hook forward priority 0; policy accept; iifname "dn2" drop; }
  chain input { type filter hook input priority 0; policy accept; iifname "dn2" ip daddr != 192.168.101.1 drop; }
}
NFT
  client_use_uplink 2
  # Released: no tunnel, the closed kill switch recorded and guarded.
  _held() {
    ! in_client test -e /sys/class/net/tesmora0 &&
      in_client grep -qx mode=closed /var/lib/tesmoravpn/killswitch.record &&
      in_client test -s "$STATE/handshake.pid" && guard_whole_held
  }
  guard_whole_held() { [ "$(library_run 'guard_firewall_ok && guard_routes_ok held; echo s=$?')" = s=0 ]; }
  HARNESS_WAIT_SECONDS=300 _wait_for 3000 _held || { echo "no guarded release" >&2; return 1; }
  leak_start
  probes_start
  local t0 gap_leaks gap_dns gap_v6
  t0="$EPOCHREALTIME"
  remove_from_outside table
  # A rebuild under way holds the machine in its own form until it fails
  # and puts the closed one back: up to a bring-up's deadline.
  HARNESS_WAIT_SECONDS=120 _wait_for 600 guard_whole_held ||
    { echo "the closed kill switch did not come back" >&2; guard_diagnose; return 1; }
  RESTORE_FIG="$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')"
  probes_stop
  gap_leaks="$(counter_of leaks)" gap_dns="$(counter_of dns_leaks)" gap_v6="$(counter_of v6_leaks)"
  leak_start
  probe_round
  leak_stop
  LEAK_FIG="$gap_leaks" DNS_FIG="$gap_dns" V6_FIG="$gap_v6"
  run in_client cat "$STATE/guard"
  [ "$status" -ne 0 ] || { echo "the guard said: $output" >&2; return 1; }
  in_router nft delete table ip cut
  client_use_uplink 1
  way_out held_disconnect
  assert_restored
}

# What the guard saw when the kill switch was not put back: the record,
# its publisher, the firewall, and the helper's own answer asked again.
guard_diagnose() {
  {
    echo "--- record"
    in_client head -n 2 /var/lib/tesmoravpn/killswitch.record
    echo "--- publisher"
    in_client bash -c 'p="$(cat "$1/handshake.pid")" && echo "pid $p" && tr "\0" " " <"/proc/$p/cmdline"; echo' _ "$STATE"
    in_client cat "$STATE/guard"
    echo "--- firewall"
    in_client bash -c 'iptables-save -t filter; ip6tables-save -t filter'
    echo "--- the helper asked again"
    in_client bash -c 'SUDO_USER="$1" timeout 20 /bin/bash /var/lib/tesmoravpn/path-adapt.sh guard; echo "status $?"' _ "$TEST_USER"
  } >&2 2>&1
}

# Restore internet, asked of the client that stays.
held_restore() {
  local out
  out="$(ask clear_stale_kill_switch)"
  [ "$out" = '{"blocked":false,"cleared":true}' ] || { echo "Restore internet answered: $out" >&2; return 1; }
}

# Connected, the recovery exception opens (a repair about to ask the
# service for a new peer): only HTTPS to the service's address leaves
# beside the tunnel, as the exception means; everything else stays in.
# Closed, the session is as before.
row_recovery() {
  road "$1"
  held_client
  leak_allow tcp "$SERVICE_IP" 443
  leak_start
  probes_start
  local out
  out="$(ask recovery_open '{"timeoutSecs":8}')"
  [[ "$out" == *'"success":true'* ]] || { echo "the open answered: $out" >&2; return 1; }
  probe_round
  out="$(ask recovery_close)"
  [[ "$out" == *'"success":true'* ]] || { echo "the close answered: $out" >&2; return 1; }
  probe_round
  probes_stop
  leak_stop
  tunnel_answers
  way_out held_disconnect
  assert_restored
}

# --- the kill switch touched from outside -------------------------------------

# What something else on the machine does to the session's protection:
# "table" as a reload of the machine's own firewall leaves it (nft: our
# table deleted; iptables: every chain flushed and deleted), "chains" our
# chains emptied and left standing, "routes" the halves into the tunnel
# and both blackholes deleted.
remove_from_outside() { # table|chains|routes
  case "$1" in
    table)
      in_client bash -c 'if command -v nft >/dev/null; then
          nft delete table inet tesmoravpn_killswitch; nft delete table arp tesmoravpn_killswitch 2>/dev/null; true
        else for t in iptables ip6tables; do $t -F && $t -X; done; fi' ;;
    chains)
      in_client bash -c 'if command -v nft >/dev/null; then nft flush table inet tesmoravpn_killswitch
        else for t in iptables ip6tables; do
          for c in $($t -S | sed -n "s/^-N \(TESMORAVPN_[A-Z0-9_]*\)$/\1/p"); do $t -F "$c"; done; done; fi' ;;
    routes)
      in_client bash -c 'ip route del 0.0.0.0/1 dev tesmora0 && ip route del 128.0.0.0/1 dev tesmora0 &&
        ip route del blackhole default metric 1 && ip -6 route del blackhole default metric 1' ;;
    # One piece, the rest standing: the forward chain and the address
    # drops (nft); the forward chain and the IPv6 jump (iptables).
    piece)
      in_client bash -c 'if command -v nft >/dev/null; then
          nft delete chain inet tesmoravpn_killswitch forward && nft delete chain inet tesmoravpn_killswitch preraw
        else iptables -F TESMORAVPN_KILLSWITCH_FWD && ip6tables -D OUTPUT -j TESMORAVPN_KILLSWITCH_V6; fi' ;;
    # Another firewall's accepting chain at the head of OUTPUT and FORWARD,
    # both families, as a container engine's or a host firewall's restart
    # puts it.
    first)
      in_client bash -c 'for t in iptables ip6tables; do $t -N OTHERFW && $t -A OTHERFW -j ACCEPT &&
          $t -I OUTPUT 1 -j OTHERFW && $t -I FORWARD 1 -j OTHERFW || exit 1; done' ;;
  esac
}

# The guard's own test: the kill switch stands as its last install left
# it, every piece, ours first.
guard_whole() { [ "$(library_run 'guard_firewall_ok; echo s=$?')" = s=0 ]; }

# The session's kill switch in its tunnel form on the road taken, and its
# routes.
protection_stands() {
  in_client bash -c 'set -e
    if command -v nft >/dev/null; then
      nft list chain inet tesmoravpn_killswitch output | grep -q "meta nfproto ipv6 drop"
      nft list chain inet tesmoravpn_killswitch output | grep -q "oifname != \"lo\" drop"
    else
      iptables -S OUTPUT | grep -qx -- "-A OUTPUT -j TESMORAVPN_KILLSWITCH"
      iptables -S TESMORAVPN_KILLSWITCH | grep -qx -- "-A TESMORAVPN_KILLSWITCH -j DROP"
      ip6tables -S OUTPUT | grep -qx -- "-A OUTPUT -j TESMORAVPN_KILLSWITCH_V6"
      ip6tables -S TESMORAVPN_KILLSWITCH_V6 | grep -qx -- "-A TESMORAVPN_KILLSWITCH_V6 -j DROP"
    fi
    [[ -n "$(ip route show 0.0.0.0/1 dev tesmora0)" && -n "$(ip route show 128.0.0.0/1 dev tesmora0)" ]]
    ip route show | grep -q "^blackhole default .*metric 1"
    ip -6 route show | grep -q "^blackhole default .*metric 1"'
  guard_whole
}

# Root's publisher, which guards the session while its tunnel runs.
stop_publisher() {
  local pid
  pid="$(in_client head -c 16 "$STATE/handshake.pid")"
  pid="${pid%$'\n'}"
  [[ "$pid" =~ ^[1-9][0-9]*$ ]] || { echo "no publisher pid: $pid" >&2; return 1; }
  kill -9 "$pid"
  _wait_for 100 bash -c "! kill -0 $pid 2>/dev/null"
}

# Connected, then KIND removed from outside: root puts it back within one
# of its 2 s looks, the session goes on as protected. What left in between
# is the row's figure; once it is back nothing leaves. The seconds column
# holds the time until the protection stood again.
row_removed() { # KIND ROAD [BEFORE_THE_WAY_OUT]
  road "$2"
  held_client
  _wait_for 600 protection_stands
  leak_start
  probes_start
  local t0 stats
  t0="$EPOCHREALTIME"
  remove_from_outside "$1"
  _wait_for 600 protection_stands || { echo "the protection did not come back" >&2; return 1; }
  RESTORE_FIG="$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')"
  probes_stop
  local gap_leaks gap_dns gap_v6
  gap_leaks="$(counter_of leaks)" gap_dns="$(counter_of dns_leaks)" gap_v6="$(counter_of v6_leaks)"
  leak_start
  probe_round
  leak_stop
  LEAK_FIG="$gap_leaks" DNS_FIG="$gap_dns" V6_FIG="$gap_v6"
  tunnel_answers
  stats="$(ask wireguard_stats)"
  [ "$(json_get "$stats" underlay_gave_up)" = false ] || { echo "the session ended: $stats" >&2; return 1; }
  [[ -z "${3:-}" ]] || "$3"
  way_out held_disconnect
  assert_restored
}

# Connected, and what puts the protection back is gone: the window says
# the session is not protected, with Restore internet, which then gives
# the internet back.
row_protection_lost() { # ROAD
  road "$1"
  held_client
  # Neither the helper nor root's record to put it back from.
  in_client rm -f "$SOFT/path-adapt.sh" /var/lib/tesmoravpn/killswitch.record
  remove_from_outside table
  local stats="" notice=""
  lost_said() {
    stats="$(ask wireguard_stats)" || return 1
    [[ -n "$(json_get "$stats" underlay_notice)" ]] && notice="$(json_get "$stats" underlay_notice)"
    [ "$(json_get "$stats" underlay_gave_up)" = true ]
  }
  _wait_for 600 lost_said || { echo "the window was not told: $stats" >&2; return 1; }
  [[ "$notice" == *"kill switch"*"Restore internet"* ]] || { echo "the notice: $notice" >&2; return 1; }
  LEAK_FIG="n/a" DNS_FIG="n/a" V6_FIG="n/a"
  way_out held_restore
  assert_restored
}

# Root's guard has had its say on the protection: it said "lost", or no
# publisher runs in the client to look.
guard_had_its_say() {
  in_client grep -qsx lost "$STATE/guard" || [ -z "$(pids_named '/var/lib/tesmoravpn/handshake\.sh ')" ]
}

# The client gone (its tunnel working on), root's publisher stopped, then
# KIND removed: the next start puts it back through the installed helper
# and takes the session over, never with a piece missing. Without the
# helper, once root's guard said it cannot put the kill switch back (or
# no publisher vouches for the tunnel), the tunnel is leftovers: Restore
# internet, never "live".
row_reopen() { # ROAD
  road "$1"
  connect_hold
  local pid kind out
  for pid in $(pids_named 'connect_driver .*--hold'); do kill -9 "$pid"; done
  stop_publisher
  leak_start
  for kind in table chains routes; do
    remove_from_outside "$kind"
    out="$(call clear_stale_kill_switch)" || true
    [[ "$out" == '{"blocked":false,"cleared":false,"live":{'* ]] || { echo "after $kind: $out" >&2; return 1; }
    protection_stands || { echo "taken over without its protection ($kind)" >&2; return 1; }
    stop_publisher 2>/dev/null || true
  done
  probe_round
  leak_stop
  in_client rm -f "$SOFT/path-adapt.sh"
  remove_from_outside table
  _wait_for 600 guard_had_its_say || { echo "the guard did not say lost" >&2; return 1; }
  way_out restore_internet
  assert_restored
}

# A root user runs the installed cleanup while the session runs: the
# tunnel ends with its kill switch (nothing is left running without its
# routes), and the window, whose session wants the tunnel, builds it anew
# with its kill switch.
row_cleanup_connected() { # ROAD
  road "$1"
  held_client
  local engine publisher link now
  engine="$(in_client head -c 16 "$STATE/wireguard-go.pid")" publisher="$(in_client head -c 16 "$STATE/handshake.pid")"
  link="$(in_client cat /sys/class/net/tesmora0/ifindex)"
  in_client env SUDO_USER="$TEST_USER" bash "$SOFT/cleanup-killswitch.sh" >/dev/null
  # The watcher may already be building the session anew: the old link,
  # engine and publisher are what must be gone.
  now="$(in_client cat /sys/class/net/tesmora0/ifindex 2>/dev/null || true)"
  [[ "$now" != "$link" ]] || { echo "the tunnel's link stayed" >&2; return 1; }
  # A killed engine is gone, or a zombie its parent has not reaped yet.
  _wait_for 100 bash -c "! grep -qs '^State:[[:space:]]*[^[:space:]Z]' /proc/${engine%$'\n'}/status" ||
    { echo "the engine stayed" >&2; return 1; }
  _wait_for 100 bash -c "! kill -0 ${publisher%$'\n'} 2>/dev/null" || { echo "the publisher stayed" >&2; return 1; }
  _wait_for 1200 protection_stands || { echo "the session was not built anew" >&2; return 1; }
  _wait_for 400 tunnel_answers
  leak_start
  probe_round
  leak_stop
  way_out held_disconnect
  assert_restored
}

# matrix ROW [ARG…]: runs the row's function (row_ROW with dashes as
# underscores) under the row's name for the report.
matrix() {
  ROW="$1"
  shift
  "row_${ROW//-/_}" "$@"
}

row_firewall_reloaded() { row_removed table "$1"; }
row_piece_deleted() { row_removed piece "$1"; }
row_chain_first() { row_removed first "$1" other_firewall_gone; }
other_firewall_gone() {
  in_client bash -c 'for t in iptables ip6tables; do $t -D OUTPUT -j OTHERFW; $t -D FORWARD -j OTHERFW; $t -F OTHERFW; $t -X OTHERFW; done'
}
row_chains_flushed() { row_removed chains "$1"; }
row_routes_deleted() { row_removed routes "$1"; }

@test "matrix: control (no client)" { matrix control; }
@test "matrix: service-down (nft)" { matrix service-down nft; }
@test "matrix: service-down (iptables)" { matrix service-down iptables; }
@test "matrix: bad-server (nft)" { matrix bad-server nft; }
@test "matrix: bad-server (iptables)" { matrix bad-server iptables; }
@test "matrix: dismissed (nft)" { matrix dismissed nft; }
@test "matrix: crash (nft)" { matrix crash nft; }
@test "matrix: crash (iptables)" { matrix crash iptables; }
@test "matrix: power-loss (nft)" { matrix power-loss nft; }
@test "matrix: power-loss (iptables)" { matrix power-loss iptables; }
@test "matrix: state-files missing (nft)" { matrix state-files nft missing; }
@test "matrix: state-files damaged (nft)" { matrix state-files nft damaged; }
@test "matrix: state-files damaged (iptables)" { matrix state-files iptables damaged; }
@test "matrix: dhcp (nft)" { matrix dhcp nft; }
@test "matrix: dhcp (iptables)" { matrix dhcp iptables; }
@test "matrix: dns-fallback (nft)" { matrix dns-fallback nft; }
@test "matrix: second-vpn (nft)" { matrix second-vpn nft; }
@test "matrix: second-vpn (iptables)" { matrix second-vpn iptables; }
@test "matrix: bridge (nft)" { matrix bridge nft; }
@test "matrix: bridge (iptables)" { matrix bridge iptables; }
@test "matrix: dhcp-dns (nft)" { matrix dhcp-dns nft; }
@test "matrix: dhcp-dns (iptables)" { matrix dhcp-dns iptables; }
@test "matrix: captive (nft)" { matrix captive nft; }
@test "matrix: captive (iptables)" { matrix captive iptables; }
@test "matrix: switch (nft)" { matrix switch nft; }
@test "matrix: switch (iptables)" { matrix switch iptables; }
@test "matrix: unreachable (nft)" { matrix unreachable nft; }
@test "matrix: unreachable (iptables)" { matrix unreachable iptables; }
@test "matrix: unreachable, disconnect (nft)" { matrix unreachable nft disconnect; }
@test "matrix: unreachable, disconnect (iptables)" { matrix unreachable iptables disconnect; }
@test "matrix: recovery (nft)" { matrix recovery nft; }
@test "matrix: recovery (iptables)" { matrix recovery iptables; }
@test "matrix: firewall reloaded while connected (nft)" { matrix firewall-reloaded nft; }
@test "matrix: firewall reloaded while connected (iptables)" { matrix firewall-reloaded iptables; }
@test "matrix: a piece of the kill switch deleted while connected (nft)" { matrix piece-deleted nft; }
@test "matrix: a piece of the kill switch deleted while connected (iptables)" { matrix piece-deleted iptables; }
@test "matrix: a firewall's chain put first (iptables)" { matrix chain-first iptables; }
@test "matrix: firewall reloaded during the release (nft)" { matrix release-reloaded nft; }
@test "matrix: firewall reloaded during the release (iptables)" { matrix release-reloaded iptables; }
@test "matrix: chains flushed while connected (nft)" { matrix chains-flushed nft; }
@test "matrix: chains flushed while connected (iptables)" { matrix chains-flushed iptables; }
@test "matrix: routes deleted while connected (nft)" { matrix routes-deleted nft; }
@test "matrix: routes deleted while connected (iptables)" { matrix routes-deleted iptables; }
@test "matrix: protection lost while connected (nft)" { matrix protection-lost nft; }
@test "matrix: protection lost while connected (iptables)" { matrix protection-lost iptables; }
@test "matrix: kill switch missing before a reopen (nft)" { matrix reopen nft; }
@test "matrix: kill switch missing before a reopen (iptables)" { matrix reopen iptables; }
@test "matrix: cleanup while connected (nft)" { matrix cleanup-connected nft; }
