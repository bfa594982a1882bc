#!/usr/bin/env bats
# The DNS road against the real systemd-resolved (Debian's package, run in
# the client's namespaces by harness_start_resolved): the bring-up's apply,
# the teardowns' restore and the stale kill-switch check read the daemon's
# own answers, not a stand-in's. Skips where the package was not fetched.

load harness/harness
load connect_setup
load teardown_setup
bats_require_minimum_version 1.5.0

setup() {
  harness_setup
  U="/home/$TEST_USER"
  # The connectivity-check hold's bus first: the resolver joins it.
  harness_start_nm true
  harness_start_resolved
  connect_setup
  leak_allow udp "$SERVER_IP" "$WG_PORT"
  leak_allow_engine_gone
}
teardown() { harness_teardown; }

# Each run of the file writes its own table of the protected rows.
setup_file() {
  [[ -z "${BUILD_DIR:-}" ]] || rm -f "$BUILD_DIR/test-artifacts/resolved-matrix.md"
}

# The resolver's answer for NAME through the stub, as a program on the
# machine asks (libc, /etc/resolv.conf).
lookup() { in_client getent ahostsv4 "$1" | awk 'NR == 1 {print $1}'; }

@test "the harness runs the real resolver: its resolvectl, the stub as resolv.conf, the LAN's server per link" {
  run in_client bash -c 'command -v resolvectl; readlink /etc/resolv.conf'
  [ "${lines[0]}" = /usr/local/sbin/resolvectl ]
  [ "${lines[1]}" = ../run/systemd/resolve/stub-resolv.conf ]
  in_client grep -qx 'nameserver 127.0.0.53' /etc/resolv.conf
  run in_client resolvectl --version
  [[ "${lines[0]}" == "systemd $(dpkg-query -W -f='${Version}' systemd | cut -d. -f1) "* ]]
  run resolved_status up1
  [[ "$output" == *"+DefaultRoute"* && "$output" == *"DNS Servers: $SERVER_IP"* ]]
  # Names resolve through the stub and the LAN's server.
  [ "$(lookup "$API_HOST")" = "$SERVICE_IP" ]
}

# The resolver's settings while connected: the tunnel's server for every
# name, the LAN's server (unless UP1_NO_DNS says the uplink has none) kept
# on its link but off the default route; names resolve through the tunnel
# and nothing leaves outside it.
assert_tunnel_dns() {
  local out
  out="$(resolved_status tesmora0)"
  [[ "$out" == *"DNS Servers: 10.0.0.1"* && "$out" == *"DNS Domain: ~."* && "$out" == *"+DefaultRoute"* ]] ||
    { echo "tesmora0: $out" >&2; return 1; }
  out="$(resolved_status up1)"
  [[ "$out" == *"-DefaultRoute"* && (-n "${UP1_NO_DNS:-}" || "$out" == *"DNS Servers: $SERVER_IP"*) ]] ||
    { echo "up1: $out" >&2; return 1; }
  leak_reset
  in_client resolvectl flush-caches
  [ "$(lookup "$API_HOST")" = "$SERVICE_IP" ] || { echo "no answer through the tunnel" >&2; return 1; }
  out="$(in_client resolvectl query --cache=no -4 "$API_HOST")"
  [[ "$out" == *"$SERVICE_IP"*"-- link: tesmora0"* ]] || { echo "not through the tunnel: $out" >&2; return 1; }
  assert_no_leak
}

# Connects, then disconnects by each road in turn: every link's resolver
# settings read as they did in $H/status.before after each.
every_teardown_restores() {
  local road
  for road in installed script package; do
    connect_for_real
    assert_tunnel_dns
    leak_reset
    case "$road" in
      installed) run user_sudo "$SOFT/teardown.sh" ;;
      script)
        harness_render "$H/down.sh" teardown "$STATE/iface" "$STATE/wireguard-go.pid" "$STATE/wstunnel.pid" \
          "$STATE/iface.meta"
        run as_pkexec_script "$H/down.sh"
        ;;
      package)
        harness_render "$H/pkg.sh" sample killswitch-cleanup.sh
        run as_root_script "$H/pkg.sh"
        output="${output:-ok}"
        ;;
    esac
    [ "$status" -eq 0 ] && [ "$output" = ok ] || { echo "$road: $status: $output" >&2; return 1; }
    diff -u "$H/status.before" <(resolved_status) >&2 || { echo "after the $road teardown" >&2; return 1; }
    KEEP_RECONNECT=1 PACKAGE="$([[ "$road" == package ]] && echo 1)" assert_all_gone ||
      { echo "after the $road teardown" >&2; return 1; }
  done
}

@test "bring-up and every teardown on the real resolver: the tunnel's DNS while up, every link as before after" {
  snapshot_before
  resolved_status >"$H/status.before"
  every_teardown_restores
  # An uplink the network gives no DNS server: the daemon reads it off the
  # default route by itself, and so it stays after a disconnect.
  in_client resolvectl revert up1
  [[ "$(resolved_status up1)" == *"-DefaultRoute"* ]]
  resolved_status >"$H/status.before"
  UP1_NO_DNS=1 every_teardown_restores
}

DRIVER=/run/tesmora-test/app/connect_driver
APP=/run/tesmora-test/app
CONNECTED='{"success":true,"message":"WireGuard connected","mode":"wireguard","peer_id":"peer-e2e"}'
NOTHING_LEFT='{"blocked":false,"cleared":false}'
LEFT='{"blocked":true,"cleared":false}'

# The window's commands as the desktop user, through the command-table driver.
driver_setup() {
  driver_app_tree || return 1
  "$PY" -c 'import json,sys
print(json.dumps({"private_key": sys.argv[1], "address": "10.0.0.2", "dns": "10.0.0.1",
  "server_public_key": sys.argv[2], "endpoint": sys.argv[3], "allowed_ips": [], "peer_id": "peer-e2e"}))' \
    "$CLIENT_PRIVATE" "$SERVER_PUBLIC" "$WG_NAME:$WG_PORT" >"$H/request.json"
}
call() { as_user "$DRIVER" "$APP" --call "$@"; }
# The stale check alone: during soft work it clears nothing, only answers.
stale() { call clear_stale_kill_switch --soft-elevated; }

@test "the stale kill-switch check on the real resolver: a crash leaves it, a clean disconnect and a link without DNS do not" {
  local pid
  driver_setup
  snapshot_before
  resolved_status >"$H/status.before"
  [ "$(stale)" = "$NOTHING_LEFT" ]

  # A record from an earlier connect naming a link the network now gives no
  # DNS at all: the real daemon reads "-DefaultRoute" there by itself.
  in_client resolvectl revert up2
  [[ "$(resolved_status up2)" == *"-DefaultRoute"* ]]
  in_client bash -c 'install -d "$1" && echo up2 >"$1/iface.meta.links"' _ "$STATE"
  [ "$(stale)" = "$NOTHING_LEFT" ]
  # The same record for a link whose server is kept off the default route:
  # that is ours, even with the kill switch and the tunnel gone.
  in_client resolvectl default-route up1 false
  in_client bash -c 'echo up1 >>"$1/iface.meta.links"' _ "$STATE"
  [ "$(stale)" = "$LEFT" ]
  in_client bash -c 'resolvectl default-route up1 true && resolvectl dns up2 "$1" && resolvectl default-route up2 true &&
    rm "$2/iface.meta.links"' _ "$SERVER_IP" "$STATE"
  diff -u "$H/status.before" <(resolved_status) >&2

  # A clean disconnect leaves nothing.
  run as_user "$DRIVER" "$APP" <"$H/request.json"
  [ "${lines[0]}" = "$CONNECTED" ] || { echo "connect: $output" >&2; return 1; }
  assert_tunnel_dns
  run call disconnect_wireguard
  [[ "$output" == *'"success":true'* ]] || { echo "disconnect: $output" >&2; return 1; }
  [ "$(stale)" = "$NOTHING_LEFT" ]
  diff -u "$H/status.before" <(resolved_status) >&2

  # The application killed while connected, then its engine: the kill
  # switch and the DNS changes stay with no live tunnel behind them, and the
  # check finds them (a tunnel still running is the session, not
  # leftovers); the package's cleanup gives every link back.
  as_user "$DRIVER" "$APP" --hold <"$H/request.json" >"$H/hold.out" 2>&1 &
  _wait_for 1200 grep -q '^watcher_armed=' "$H/hold.out" || { cat "$H/hold.out" >&2; return 1; }
  pid="$(ip netns pids "$CLIENT_NS" | xargs -r ps -o pid=,args= -p | awk '$2 ~ /connect_driver$/ && /--hold/ {print $1}')"
  [[ "$pid" =~ ^[0-9]+$ ]] || { echo "no held driver: $pid" >&2; return 1; }
  kill -9 "$pid"
  _wait_for 100 bash -c "! kill -0 $pid"
  pid="$(in_client head -c 16 "$STATE/wireguard-go.pid")"
  pid="${pid%$'\n'}"
  [[ "$pid" =~ ^[1-9][0-9]*$ ]] || { echo "no engine pid: $pid" >&2; return 1; }
  kill -9 "$pid"
  _wait_for 100 bash -c "! ip -n $CLIENT_NS link show tesmora0 >/dev/null 2>&1"
  [[ "$(resolved_status up1)" == *"-DefaultRoute"* ]]
  [ "$(stale)" = "$LEFT" ]
  harness_render "$H/pkg.sh" sample killswitch-cleanup.sh
  run as_root_script "$H/pkg.sh"
  [ "$status" -eq 0 ]
  [ "$(stale)" = "$NOTHING_LEFT" ]
  diff -u "$H/status.before" <(resolved_status) >&2
}

# The router counts, on its LAN side, whatever arrives from the client for
# DNS (port 53), LLMNR (5355) and mDNS (5353), per family and before any
# routing decision (multicast for groups it never joined goes no further).
resolver_counters() {
  local name
  in_router nft -f - <<'NFT'
table inet tesmora_names {
  counter dns4 { }
  counter dns6 { }
  counter llmnr4 { }
  counter llmnr6 { }
  counter mdns4 { }
  counter mdns6 { }
  chain pre {
    type filter hook prerouting priority -350; policy accept;
    iifname { "dn1", "dn2" } meta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 counter name dns4
    iifname { "dn1", "dn2" } meta nfproto ipv6 meta l4proto { tcp, udp } th dport 53 counter name dns6
    iifname { "dn1", "dn2" } ip daddr 224.0.0.252 udp dport 5355 counter name llmnr4
    iifname { "dn1", "dn2" } ip6 daddr ff02::1:3 udp dport 5355 counter name llmnr6
    iifname { "dn1", "dn2" } ip daddr 224.0.0.251 udp dport 5353 counter name mdns4
    iifname { "dn1", "dn2" } ip6 daddr ff02::fb udp dport 5353 counter name mdns6
  }
}
NFT
}
names_reset() { in_router nft reset counters table inet tesmora_names >/dev/null; }
names_count() { in_router nft list counter inet tesmora_names "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
# "dns4 N dns6 N llmnr4 N llmnr6 N mdns4 N mdns6 N"
names_figures() {
  local c out=""
  for c in dns4 dns6 llmnr4 llmnr6 mdns4 mdns6; do out+="$c $(names_count "$c") "; done
  echo "${out% }"
}

# The desktop user's lookups of every kind: a name for the resolver's
# servers, a single-label name (LLMNR), a .local name (mDNS); and a program
# that asks the network's resolver itself, over UDP and TCP.
user_lookups() {
  local round
  as_user dig +time=1 +tries=1 "@$SERVER_IP" "probe$RANDOM.$API_HOST" >/dev/null || :
  as_user dig +tcp +time=1 +tries=1 "@$SERVER_IP" "probe$RANDOM.$API_HOST" >/dev/null || :
  for round in 1 2 3; do
    # (The deployment's test name ends in .invalid, which the resolver
    # answers itself.) A fresh name each time: nothing from the cache.
    as_user getent ahosts "probe$RANDOM.$API_HOST" >/dev/null || :
    as_user getent ahosts "tesmoraprobe$round" >/dev/null || :
    as_user getent ahosts "tesmoraprobe$round.local" >/dev/null || :
  done
}

# A matrix line for the protected phase, in the leak matrix's columns.
names_line() { # ROW FIGURES RESULT
  [[ -n "${BUILD_DIR:-}" ]] || return 0
  local out="$BUILD_DIR/test-artifacts/resolved-matrix.md"
  mkdir -p "$BUILD_DIR/test-artifacts" || return 0
  (
    flock -w 30 9 || exit 0
    [[ -s "$out" ]] || printf '%s\n%s\n' '| row | road | outside the tunnel while protected (router packets) | result |' \
      '|---|---|---|---|' >"$out"
    printf '| %s | %s | %s | %s |\n' "$1" "$ROAD" "$2" "$3" >>"$out"
  ) 9>>"$out.lock"
}

# Protected with the real resolver doing what it does on a desktop: its
# servers, LLMNR on every link, mDNS where the network turned it on. The
# control phase shows the counters see each kind. Protected (connected,
# through the watcher's release and the rebuild after it), no DNS leaves
# outside the tunnel, not even to the local network's resolver, and no
# LLMNR or mDNS either unless local network access is on, which lets the
# IPv4 LAN (multicast included: printers, casting) out by design; IPv6
# outside the tunnel stays closed in both.
protected_names_row() { # off|on nft|iptables
  local lan="$1" road="$2" figures c
  [[ "$road" == iptables ]] && hide_nft
  in_client bash -c 'resolvectl mdns up1 yes && resolvectl mdns up2 yes'
  resolver_counters
  snapshot_before
  names_reset
  user_lookups
  for c in dns4 llmnr4 mdns4; do
    [[ "$(names_count "$c")" -ge 1 ]] || { echo "control: $c not counted ($(names_figures))" >&2; return 1; }
  done

  user_files
  run connect ALLOW_LAN="$([[ "$lan" == on ]] && echo 1 || echo 0)"
  [ "$output" = "ok iface=tesmora0 engine=userspace" ] || { echo "bring-up: $status: $output" >&2; return 1; }
  assert_tunnel_dns
  # The LAN's own multicast is local traffic, not a leak, where it may leave.
  if [[ "$lan" == on ]]; then
    leak_allow udp 224.0.0.252 5355
    leak_allow udp 224.0.0.251 5353
  fi
  names_reset
  leak_reset
  user_lookups
  # The resolver announces itself on a link whose settings change.
  in_client bash -c 'resolvectl llmnr up2 no && resolvectl llmnr up2 yes'
  user_lookups
  run user_sudo "$SOFT/teardown.sh" --hold
  [ "$output" = ok ] || { echo "release: $status: $output" >&2; return 1; }
  user_lookups
  user_files
  run connect ALLOW_LAN="$([[ "$lan" == on ]] && echo 1 || echo 0)"
  [ "$output" = "ok iface=tesmora0 engine=userspace" ] || { echo "rebuild: $status: $output" >&2; return 1; }
  user_lookups
  figures="$(names_figures)"
  ROAD="$road" names_line "resolved, local network access $lan (connected, released, rebuilt)" "$figures; other packets $(leak_count)" \
    "$( { assert_no_leak && [[ "$figures" == "dns4 0 dns6 0 "*"llmnr6 0 "*"mdns6 0" ]] &&
      { [[ "$lan" == on ]] || [[ "$figures" == "dns4 0 dns6 0 llmnr4 0 llmnr6 0 mdns4 0 mdns6 0" ]]; }; } 2>/dev/null &&
      echo pass || echo fail)"
  assert_no_leak
  [[ "$figures" == "dns4 0 dns6 0 "*"llmnr6 0 "*"mdns6 0" ]] || { echo "outside the tunnel: $figures" >&2; return 1; }
  if [[ "$lan" == off ]]; then
    [ "$figures" = "dns4 0 dns6 0 llmnr4 0 llmnr6 0 mdns4 0 mdns6 0" ] || { echo "outside the tunnel: $figures" >&2; return 1; }
  fi
  # Disconnected, the network's resolver is the machine's own again: the
  # resolver's retries of what the blocked time refused (over TCP by then)
  # reach it, and are no leak.
  leak_allow udp "$SERVER_IP" 53
  leak_allow tcp "$SERVER_IP" 53
  run user_sudo "$SOFT/teardown.sh"
  [ "$output" = ok ]
  KEEP_RECONNECT=1 assert_all_gone
}

@test "protected on the real resolver, local network access off (nft): no DNS, LLMNR or mDNS leaves outside the tunnel" {
  protected_names_row off nft
}
@test "protected on the real resolver, local network access off (iptables): no DNS, LLMNR or mDNS leaves outside the tunnel" {
  protected_names_row off iptables
}
@test "protected on the real resolver, local network access on (nft): no DNS and nothing on IPv6; the LAN's IPv4 multicast may leave" {
  protected_names_row on nft
}
@test "protected on the real resolver, local network access on (iptables): no DNS and nothing on IPv6; the LAN's IPv4 multicast may leave" {
  protected_names_row on iptables
}

# The installed path-adapt.sh after the uplink changed, run again while it
# ends by its own deadline on a loaded machine, as the client does.
path_adapt_settled() {
  local n out
  for n in 1 2 3 4 5 6; do
    out="$(user_sudo "$SOFT/path-adapt.sh" 2>&1)"
    [[ "$out" == "path-adapt deadline" || -z "$out" ]] || break
  done
  printf '%s\n' "$out"
}

# A network change from up1 to up2 and back, then a disconnect: up1 reads
# as before once it is left (its server and route back, or, where
# UP1_NO_DNS says the network gives it none, still off the default route).
network_change_restores() {
  local out
  snapshot_before
  resolved_status >"$H/status.before"
  connect_for_real
  assert_tunnel_dns
  client_use_uplink 2
  out="$(path_adapt_settled)"
  [ "$out" = "ok path-adapt" ] || { echo "path-adapt: $out" >&2; return 1; }
  out="$(resolved_status up2)"
  [[ "$out" == *"-DefaultRoute"* && "$out" == *"DNS Servers: $SERVER_IP"* ]] || { echo "up2: $out" >&2; return 1; }
  out="$(resolved_status up1)"
  if [[ -n "${UP1_NO_DNS:-}" ]]; then
    [[ "$out" == *"-DefaultRoute"* && "$out" != *"DNS Servers: "[0-9]* ]] || { echo "up1: $out" >&2; return 1; }
  else
    [[ "$out" == *"+DefaultRoute"* && "$out" == *"DNS Servers: $SERVER_IP"* ]] || { echo "up1: $out" >&2; return 1; }
  fi
  out="$(resolved_status tesmora0)"
  [[ "$out" == *"DNS Servers: 10.0.0.1"* && "$out" == *"DNS Domain: ~."* ]] || { echo "tesmora0: $out" >&2; return 1; }
  _wait_for 600 in_client ping -c 1 -W 2 "$WG_SERVER_ADDR"
  leak_reset
  in_client resolvectl flush-caches
  out="$(in_client resolvectl query --cache=no -4 "$API_HOST")"
  [[ "$out" == *"$SERVICE_IP"*"-- link: tesmora0"* ]] || { echo "not through the tunnel: $out" >&2; return 1; }
  assert_no_leak
  client_use_uplink 1
  run user_sudo "$SOFT/teardown.sh"
  [ "$output" = ok ]
  diff -u "$H/status.before" <(resolved_status) >&2
  KEEP_RECONNECT=1 assert_all_gone
}

@test "a network change on the real resolver: the new uplink goes off the default route, the old one gets it back; the teardown restores both" {
  network_change_restores
}

@test "a network change on the real resolver from an uplink without DNS: it stays off the default route as it was, while connected and after" {
  in_client resolvectl revert up1
  UP1_NO_DNS=1 network_change_restores
}

# The recovery swap onto a re-keyed server whose peer has another resolver:
# the user's files as the repair writes them, the exception opened, applied.
@test "a recovery swap on the real resolver: the tunnel link takes the new peer's server, the uplink stays off; the teardown restores every link" {
  local pub out
  in_client bash -c 'printf "%s %s\n" "$1" "$2" >>/etc/hosts' _ "$SERVICE_IP" "$API_HOST"
  snapshot_before
  resolved_status >"$H/status.before"
  connect_for_real
  wg genkey >"$H/keys/server2.key"
  in_server wg set wgs0 private-key /run/tesmora-test/keys/server2.key
  pub="$(wg pubkey <"$H/keys/server2.key")"
  printf '[Interface]\nPrivateKey = %s\n\n[Peer]\nPublicKey = %s\nEndpoint = %s:%s\nPersistentKeepalive = 25\nAllowedIPs = 0.0.0.0/0, ::/0\n' \
    "$CLIENT_PRIVATE" "$pub" "$WG_NAME" "$WG_PORT" >"$H/rec.wg.conf"
  printf 'address=10.0.0.2/32\nendpoint=%s:%s\nendpoint_wan=\nendpoint_lan=\nstealth_remote=\nstealth_prefix=\ndns=10.0.0.53\nfresh_ep=%s:%s\nfresh_stealth=\nallowed=0.0.0.0/0,::/0\n' \
    "$WG_NAME" "$WG_PORT" "$WG_NAME" "$WG_PORT" >"$H/rec.request"
  as_user bash -c 'umask 077; mkdir -p ~/.tesmoravpn
    cat /run/tesmora-test/rec.wg.conf >~/.tesmoravpn/wg.conf
    cat /run/tesmora-test/rec.request >~/.tesmoravpn/recover-request'
  leak_allow tcp "$SERVICE_IP" 443
  run user_sudo "$SOFT/recover-swap.sh" open
  [ "$output" = ok ] || { echo "open: $output" >&2; return 1; }
  run user_sudo "$SOFT/recover-swap.sh" apply
  [ "$output" = ok ] || { echo "apply: $output" >&2; return 1; }
  out="$(resolved_status tesmora0)"
  [[ "$out" == *"DNS Servers: 10.0.0.53"* && "$out" != *10.0.0.1* && "$out" == *"DNS Domain: ~."* && "$out" == *"+DefaultRoute"* ]] ||
    { echo "tesmora0: $out" >&2; return 1; }
  out="$(resolved_status up1)"
  [[ "$out" == *"-DefaultRoute"* ]] || { echo "up1: $out" >&2; return 1; }
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null
  run user_sudo "$SOFT/teardown.sh"
  [ "$output" = ok ]
  diff -u "$H/status.before" <(resolved_status) >&2
  KEEP_RECONNECT=1 assert_all_gone
}
