#!/usr/bin/env bats
# The two teardowns and the two kill-switch cleanups as root in the test
# namespaces: a tunnel is brought up for real (the bring-up under the
# stand-in pkexec, a real wireguard-go peer), then taken down; the machine
# must be as it was before, and the internet reachable. The edge cases a
# real bring-up cannot produce start from a tunnel set up by hand.

load harness/harness
load connect_setup
load teardown_setup
bats_require_minimum_version 1.5.0

setup() {
  harness_setup
  U="/home/$TEST_USER"
  leak_allow udp "$SERVER_IP" "$WG_PORT"
}
teardown() { harness_teardown; }

@test "installed teardown.sh with --purge through sudo: everything gone, helpers and drop-in too" {
  prepare_real
  # What a helper ended by its time limit mid-rewrite leaves beside the record.
  in_client touch "$STATE/iface.meta.Hw4cHK" "$STATE/.iface.meta.q9ZzA1"
  run user_sudo "$SOFT/teardown.sh" --purge
  [ "$status" -eq 0 ]
  [ "$output" = ok ]
  assert_helpers absent
  assert_all_gone
}

@test "installed teardown.sh without --purge keeps the helpers; a second run changes nothing" {
  prepare_real
  run user_sudo "$SOFT/teardown.sh"
  [ "$output" = ok ]
  assert_helpers present
  KEEP_RECONNECT=1 assert_all_gone
  snapshot after
  run user_sudo "$SOFT/teardown.sh" extra --purge
  [ "$status" -eq 0 ]
  [ "$output" = ok ]
  assert_snapshot after
  assert_helpers present
}

@test "interactive teardown through the stand-in pkexec: everything gone, helpers and drop-in too" {
  prepare_real
  harness_render "$H/down.sh" teardown "$STATE/iface" "$STATE/wireguard-go.pid" "$STATE/wstunnel.pid" \
    "$STATE/iface.meta"
  run as_pkexec_script "$H/down.sh"
  [ "$status" -eq 0 ]
  [ "$output" = ok ]
  assert_helpers absent
  assert_all_gone
  snapshot after
  run as_pkexec_script "$H/down.sh"
  [ "$output" = ok ]
  assert_snapshot after
}

# Each teardown after its own real connect; then cleanup-killswitch.sh,
# meant for a tunnel already gone, on a kill switch set up by hand takes
# the firewall down and leaves the link.
@test "iptables road (nft missing): both teardowns and both cleanups remove the kill switch" {
  local how
  prepare_real iptables
  for how in installed script package cleanup; do
    case "$how" in
      script | package) connect_for_real ;;
      # The package's removal before it took the installed helpers.
      cleanup)
        connect_by_hand
        install_helpers_for_user
        ;;
    esac
    in_client iptables -S TESMORAVPN_KILLSWITCH >/dev/null
    in_client iptables -C OUTPUT -j TESMORAVPN_KILLSWITCH
    case "$how" in
      installed) run user_sudo "$SOFT/teardown.sh" ;;
      script)
        harness_render "$H/down.sh" teardown "$STATE/iface" "$STATE/wireguard-go.pid" "$STATE/wstunnel.pid" \
          "$STATE/iface.meta"
        run as_pkexec_script "$H/down.sh"
        ;;
      package)
        harness_render "$H/pkg.sh" sample killswitch-cleanup.sh
        run as_root_script "$H/pkg.sh" remove
        ;;
      cleanup) run in_client env SUDO_USER="$TEST_USER" bash "$SOFT/cleanup-killswitch.sh" ;;
    esac
    [ "$status" -eq 0 ]
    [[ "$how" == package || "$output" == ok ]]
    case "$how" in
      package) PACKAGE=1 assert_all_gone ;;
      cleanup)
        assert_no_leak
        run in_client ip link show tesmora0
        [ "$status" -ne 0 ]
        run in_client bash -c 'iptables-save; ip6tables-save; ip route show table all | grep -E "blackhole|^0.0.0.0/1|^128.0.0.0/1"'
        [[ "$output" != *TESMORAVPN* && "$output" != *tesmora-tun-in* && "$output" != *blackhole* && "$output" != *0.0.0.0/1* ]] ||
          { echo "left: $output" >&2; return 1; }
        ;;
      *) KEEP_RECONNECT=1 assert_all_gone ;;
    esac
  done
}

# A reload of the machine's own firewall, as it leaves ours.
remove_killswitch_outside() { # nft|iptables
  if [[ "$1" == iptables ]]; then
    in_client bash -c 'for t in iptables ip6tables; do $t -F && $t -X; done'
  else
    in_client bash -c 'nft delete table inet tesmoravpn_killswitch'
  fi
}
# The guard's own test: the kill switch stands as its record says.
guard_whole() { [ "$(library_run 'guard_firewall_ok; echo s=$?')" = s=0 ]; }

# The watcher's release: the tunnel goes, the machine stays blocked in the
# closed form (loopback, DHCP and the local network the session let out;
# no server, no lookups) with both blackholes, until the cleanup Restore
# internet runs gives it back as it was.
held_release() { # nft|iptables
  local out listing
  harness_start_nm true
  [[ "$1" == iptables ]] && hide_nft
  connect_setup
  leak_allow_engine_gone
  snapshot_before
  user_files
  out="$(connect ALLOW_LAN=1)" || { echo "bring-up failed: $out" >&2; return 1; }
  [ "$out" = "ok iface=tesmora0 engine=userspace" ]
  leak_reset
  run user_sudo "$SOFT/teardown.sh" --hold
  [ "$status" -eq 0 ]
  [ "$output" = ok ]
  run in_client ip link show tesmora0
  [ "$status" -ne 0 ]
  # No engine; root's publisher only, guarding the closed kill switch.
  [ -z "$(client_engines | grep -v handshake\.sh)" ]
  [ -n "$(in_client ip -4 route show type blackhole)" ]
  [ -n "$(in_client ip -6 route show type blackhole)" ]
  # The rebuilds that follow may ask no resolver: the addresses the tunnel
  # dialled are kept for them, and nothing else of its record.
  in_client grep -qx "endpoint_ip=$SERVER_IP" "$STATE/iface.meta.held"
  in_client grep -qx "api_ip=$SERVICE_IP" "$STATE/iface.meta.held"
  [ "$(in_client grep -cv '^\(endpoint_ip\|endpoint\|stealth_remote\|api_ip\)=' "$STATE/iface.meta.held")" = 0 ]
  if [[ "$1" == iptables ]]; then
    listing="$(in_client bash -c 'iptables -S TESMORAVPN_KILLSWITCH; ip6tables -S TESMORAVPN_KILLSWITCH_V6')"
  else
    listing="$(in_client nft list table inet tesmoravpn_killswitch)"
  fi
  [[ "$listing" == *tesmora-lan* && "$listing" != *tesmora-outside* && "$listing" != *tesmora-lookup* &&
    "$listing" != *tesmora-engine* ]] || { echo "kill switch: $listing" >&2; return 1; }
  # Guarded while it holds: a firewall reload is put back, whole.
  _wait_for 100 in_client test -s "$STATE/handshake.pid"
  remove_killswitch_outside "$1"
  _wait_for 200 guard_whole || { echo "the closed kill switch was not put back" >&2; return 1; }
  run in_client cat "$STATE/guard"
  [ "$status" -ne 0 ]
  # Nothing leaves for the outside, root's traffic included (the test
  # network's own resolver lies in a private range, which the local
  # network access lets out; a public address stands for the outside).
  run in_client curl -4 -s --max-time 3 -o /dev/null "https://$IP_ECHO_HOST/"
  [ "$status" -ne 0 ]
  run in_client dig +time=2 +tries=1 @198.18.0.53 "$DNS_TEST_NAME"
  [ "$status" -ne 0 ]
  run in_client ping -c 1 -W 2 198.18.0.53
  [ "$status" -ne 0 ]
  # Never the local network's resolver (the test network's lies in a
  # private range) ...
  run in_client dig +time=2 +tries=1 "@$SERVER_IP" "$DNS_TEST_NAME"
  [ "$status" -ne 0 ]
  run in_client dig +tcp +time=2 +tries=1 "@$SERVER_IP" "$DNS_TEST_NAME"
  [ "$status" -ne 0 ]
  assert_no_leak
  # ... but the local network stays reachable, as the session let it be.
  in_client ping -c 1 -W 10 "$GW1" >/dev/null
  # A rebuild that starts in the moment a reload left nothing (before the
  # guard looked again) still finds the machine held: it fails closed.
  leak_reset
  library_run 'stop_handshake_publisher "$1"' "$STATE"
  remove_killswitch_outside "$1"
  user_files "$CLIENT_PUBLIC"
  run connect ALLOW_LAN=1
  [ "$status" -eq 1 ] && [[ "${lines[0]}" == *"; the internet stays blocked until you connect again or restore it" ]] ||
    { echo "the rebuild: $status: $output" >&2; return 1; }
  guard_whole || { echo "no closed kill switch after the failed rebuild" >&2; return 1; }
  [ -n "$(in_client ip -4 route show type blackhole)" ]
  run in_client curl -4 -s --max-time 3 -o /dev/null "https://$IP_ECHO_HOST/"
  [ "$status" -ne 0 ]
  assert_no_leak
  leak_reset
  run in_client env SUDO_USER="$TEST_USER" bash "$SOFT/cleanup-killswitch.sh"
  [ "$output" = ok ]
  run in_client test -e "$STATE/iface.meta.held"
  [ "$status" -ne 0 ]
  KEEP_RECONNECT=1 assert_all_gone
}

@test "installed teardown.sh --hold (the watcher's release): the tunnel goes, the machine stays blocked; the cleanup gives it back (nft)" {
  held_release nft
}

@test "installed teardown.sh --hold (the watcher's release): the tunnel goes, the machine stays blocked; the cleanup gives it back (iptables)" {
  held_release iptables
}

# A router counter of DNS (53 over UDP and TCP, 853) from the client, to
# any address; and a device of the local network: HTTP at the router.
lan_dns_scene() {
  in_router nft -f - <<'NFT'
table inet lan_dns {
  counter dns { }
  chain pre {
    type filter hook prerouting priority -350; policy accept;
    iifname { "dn1", "dn2" } meta l4proto { tcp, udp } th dport 53 counter name dns
    iifname { "dn1", "dn2" } meta l4proto { tcp, udp } th dport 853 counter name dns
  }
}
NFT
  # shellcheck disable=SC2016 # expanded inside
  in_router bash -c 'cd /tmp && exec python3 -m http.server --bind "$1" 8080 >/dev/null 2>&1 </dev/null &' _ "$GW1"
  # shellcheck disable=SC2016 # expanded inside
  _wait_for 100 in_router bash -c 'ss -ltn | grep -q "$1:8080"' _ "$GW1"
  leak_allow tcp "$GW1" 8080
}
lan_dns_count() { in_router nft list counter inet lan_dns dns | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }

# What programs ask of names: ordinary lookups, and the network's resolver
# (and the router) asked directly, over UDP, TCP and TLS; then the local
# device's HTTP, which must still answer.
lan_dns_probes() { # PHASE
  local ns
  as_user getent ahostsv4 "probe$RANDOM.$API_HOST" >/dev/null || :
  for ns in "$SERVER_IP" "$GW1"; do
    as_user dig +time=1 +tries=1 "@$ns" "probe$RANDOM.$API_HOST" >/dev/null || :
    as_user dig +tcp +time=1 +tries=1 "@$ns" "probe$RANDOM.$API_HOST" >/dev/null || :
    as_user curl -s --max-time 1 -o /dev/null "telnet://$ns:853" </dev/null || :
    as_user timeout 3 bash -c 'echo x >"/dev/udp/$1/853"' _ "$ns" || :
  done
  as_user curl -fsS --max-time 10 -o /dev/null "http://$GW1:8080/" || { echo "$1: the local device did not answer" >&2; return 1; }
  [ "$(lan_dns_count)" = 0 ] || { echo "$1: $(lan_dns_count) DNS packets reached the local network" >&2; return 1; }
}

# Local network access on, the resolv.conf road (the network's resolver in
# resolv.conf): no DNS reaches the local network while connected, through
# the watcher's release and through the rebuild that follows, on ROAD;
# the local network's other services stay reachable throughout.
lan_dns_through_release() { # nft|iptables
  local out
  harness_start_nm true
  [[ "$1" == iptables ]] && hide_nft
  connect_setup
  leak_allow_engine_gone
  # shellcheck disable=SC2016 # expanded inside
  in_client bash -c 'printf "nameserver %s\n" "$1" >/etc/resolv.conf' _ "$SERVER_IP"
  standin_fail resolvectl-dns
  lan_dns_scene
  out="$(connect ALLOW_LAN=1)" || { echo "bring-up failed: $out" >&2; return 1; }
  [ "$out" = "ok iface=tesmora0 engine=userspace" ]
  [ "$(in_client cat /etc/resolv.conf)" = "nameserver $WG_SERVER_ADDR" ]
  # (The first connect, before any kill switch, looked its names up there.)
  in_router nft reset counters table inet lan_dns >/dev/null
  leak_reset
  lan_dns_probes connected
  run user_sudo "$SOFT/teardown.sh" --hold
  [ "$output" = ok ]
  lan_dns_probes released
  user_files
  out="$(connect ALLOW_LAN=1)" || { echo "rebuild failed: $out" >&2; return 1; }
  [ "$out" = "ok iface=tesmora0 engine=userspace" ]
  lan_dns_probes rebuilt
  assert_no_leak
}

@test "local network access on: no DNS reaches the local network while connected, released or rebuilt; its devices answer (nft)" {
  lan_dns_through_release nft
}

@test "local network access on: no DNS reaches the local network while connected, released or rebuilt; its devices answer (iptables)" {
  lan_dns_through_release iptables
}

# After a release the server is known by name to nothing but the kept
# addresses: a rebuild failing at each proof leaves them for the next,
# which reaches the server by name; a successful one writes its own record
# and the kept addresses go.
@test "after a release, rebuilds failing at the DNS, egress or handshake proof keep the kept addresses; the next one succeeds by name" {
  local r row setup_cmd msg out
  harness_start_nm true
  connect_setup
  leak_allow_engine_gone
  for r in dig curl; do in_client ln -sf /usr/local/sbin/failwrap "/usr/local/sbin/$r"; done
  out="$(connect)" || { echo "bring-up failed: $out" >&2; return 1; }
  [ "$out" = "ok iface=tesmora0 engine=userspace" ]
  in_client sed -i "/ $WG_NAME\$/d" /etc/hosts
  leak_reset
  run user_sudo "$SOFT/teardown.sh" --hold
  [ "$output" = ok ]
  local rows=(
    "dns|printf '0\t%s\n' 'dig *$DNS_TEST_NAME*' >$H/standin/fail/wrap|VPN DNS validation failed"
    "egress|printf '0\t%s\n' 'curl -4 -fsS*' >$H/standin/fail/wrap|VPN internet egress validation failed"
    "handshake|user_files $CLIENT_PUBLIC|WireGuard handshake with the VPN server failed"
  )
  for r in "${rows[@]}"; do
    IFS='|' read -r row setup_cmd msg <<<"$r"
    user_files
    eval "$setup_cmd"
    run connect
    [ "$status" -eq 1 ] && [[ "${lines[0]}" == "$msg"* ]] || { echo "$row: $status: $output" >&2; return 1; }
    rm -f "$H/standin/fail/"*
    in_client grep -qx "endpoint_ip=$SERVER_IP" "$STATE/iface.meta.held" || { echo "$row: kept addresses gone" >&2; return 1; }
    user_files
    out="$(connect)" || { echo "$row: the rebuild after failed: $out" >&2; return 1; }
    [ "$out" = "ok iface=tesmora0 engine=userspace" ]
    in_client grep -qx "endpoint_ip=$SERVER_IP" "$STATE/iface.meta"
    run in_client test -e "$STATE/iface.meta.held"
    [ "$status" -ne 0 ] || { echo "$row: kept addresses stayed beside the new record" >&2; return 1; }
    run user_sudo "$SOFT/teardown.sh" --hold
    [ "$output" = ok ]
  done
  assert_no_leak
}

# The release cannot put its closed form in place (the firewall refuses
# the new rules): it says so, and the released tunnel's own kill switch
# still blocks, until Restore internet.
release_refused() { # nft|iptables
  local listing
  harness_start_nm true
  [[ "$1" == iptables ]] && hide_nft
  connect_setup
  leak_allow_engine_gone
  snapshot_before
  connect_for_real
  if [[ "$1" == iptables ]]; then
    in_client ln -sf /usr/local/sbin/failwrap /usr/local/sbin/iptables-restore
    printf '0\t%s\n' 'iptables-restore*' >"$H/standin/fail/wrap"
  else
    in_client ln -sf /usr/local/sbin/failwrap /usr/local/sbin/nft
    printf '0\t%s\n' 'nft -f -' >"$H/standin/fail/wrap"
  fi
  leak_reset
  run user_sudo "$SOFT/teardown.sh" --hold
  [ "$status" -ne 0 ] && [[ "$output" != *ok* ]] || { echo "release: $status: $output" >&2; return 1; }
  rm -f "$H/standin/fail/"*
  if [[ "$1" == iptables ]]; then
    listing="$(in_client iptables -S TESMORAVPN_KILLSWITCH)"
  else
    listing="$(in_client nft list table inet tesmoravpn_killswitch)"
  fi
  [[ "$listing" == *tesmora-outside* ]] || { echo "kill switch: $listing" >&2; return 1; }
  [ -n "$(in_client ip -4 route show type blackhole)" ]
  # Nothing said that no DNS may leave there: the uplink's resolver stays
  # off the default route, its record kept for the way out.
  [ "$(cat "$H/standin/resolved/up1/default_route")" = false ]
  in_client test -s "$STATE/iface.meta.links"
  run in_client curl -4 -s --max-time 3 -o /dev/null "https://$IP_ECHO_HOST/"
  [ "$status" -ne 0 ]
  assert_no_leak
  run in_client env SUDO_USER="$TEST_USER" bash "$SOFT/cleanup-killswitch.sh"
  [ "$output" = ok ]
  KEEP_RECONNECT=1 assert_all_gone
}

@test "a release whose closed kill switch is refused answers failure; the tunnel's own still blocks (nft)" {
  release_refused nft
}

@test "a release whose closed kill switch is refused answers failure; the tunnel's own still blocks (iptables)" {
  release_refused iptables
}

@test "installed teardown.sh refuses without a usable SUDO_USER, after giving the connectivity check back" {
  harness_start_nm true
  install_helpers_for_user
  library_run hold_nm_connectivity
  [ "$(nm_connectivity_check)" = "b false" ]
  run in_client bash "$SOFT/teardown.sh" --purge
  [ "$status" -eq 1 ]
  [ "$output" = "SUDO_USER is required" ]
  [ "$(nm_connectivity_check)" = "b true" ]
  run in_client env SUDO_USER=root bash "$SOFT/teardown.sh"
  [ "$output" = "SUDO_USER is required" ]
  run in_client env SUDO_USER=nosuchuser bash "$SOFT/teardown.sh"
  [ "$status" -eq 1 ]
  [ "$output" = "invalid runtime uid" ]
  assert_helpers present
}

# Host routes: both teardowns remove only the ones carrying our route
# protocol, whatever iface.meta names, and put back the routes our pins
# replaced as the state directory recorded them; a record line that is
# not a plain route is not run.
@test "endpoint host routes: each teardown removes only ours and puts back what they replaced" {
  local how out
  install_helpers_for_user
  harness_render "$H/down.sh" teardown "$STATE/iface" "$STATE/wireguard-go.pid" "$STATE/wstunnel.pid" \
    "$STATE/iface.meta"
  for how in installed script; do
    in_client bash -c 'install -d "$1"
      printf "endpoint_ip=172.31.0.9\nendpoint_lan=192.168.1.10:51820\nendpoint_wan=203.0.113.5:51820\n" >"$1/iface.meta"
      printf "%s\n" "203.0.113.5 203.0.113.5/32 via 192.168.101.1 dev up2 proto static" \
        "198.51.100.7 198.51.100.7/32 via 192.168.101.1 dev up2 nexthop via 192.168.100.1" \
        "198.51.100.8 198.51.100.8/32 via 192.168.101.1;touch /tmp/ran" >"$1/host-routes"
      ip route replace 172.31.0.9/32 via 192.168.100.1 dev up1 proto 117
      ip route replace 192.168.1.10/32 via 192.168.100.1 dev up1
      ip route replace 203.0.113.5/32 via 192.168.100.1 dev up1 proto 117' _ "$STATE"
    if [[ "$how" == installed ]]; then run user_sudo "$SOFT/teardown.sh"; else run as_pkexec_script "$H/down.sh"; fi
    [ "$output" = ok ]
    out="$(in_client ip -4 route show table main | grep -E '^(172\.31\.0\.9|192\.168\.1\.10|203\.0\.113\.5|198\.51\.100\.[78]) ')"
    [ "$out" = "$(printf '192.168.1.10 via %s dev up1 \n203.0.113.5 via %s dev up2 proto static ' "$GW1" "$GW2")" ] ||
      { echo "$how: left $out" >&2; return 1; }
    in_client test ! -e /tmp/ran
    # The record goes once its route is back; lines that are no route go with it.
    in_client test ! -e "$STATE/host-routes"
    in_client bash -c 'ip route del 192.168.1.10/32; ip route del 203.0.113.5/32'
  done
}

# The sudo rule lets the desktop user run the installed teardown at any
# time: it must not become a way to strip another VPN of its routes.
@test "installed teardown.sh through sudo removes only our routes: another VPN's split routes and blackholes stay" {
  local theirs
  in_client bash -c 'ip tuntap add othervpn mode tun && ip link set othervpn up &&
    ip route add 0.0.0.0/1 dev othervpn metric 5 && ip route add 128.0.0.0/1 dev othervpn metric 5'
  connect_by_hand
  install_helpers_for_user
  theirs="$(in_client ip route show dev othervpn)"
  [ -n "$theirs" ]
  run user_sudo "$SOFT/teardown.sh"
  [ "$output" = ok ]
  [ "$(in_client ip route show dev othervpn)" = "$theirs" ]
  run in_client bash -c 'ip route show; ip -6 route show'
  [[ "$output" != *blackhole* && "$output" != *tesmora0* ]] || { echo "ours left: $output" >&2; return 1; }

  # Their kill switch's blackholes while ours is down, and a host route
  # without our route protocol.
  in_client bash -c 'ip route add blackhole default metric 1 && ip -6 route add blackhole default metric 1 &&
    ip route add 198.51.100.9 via 192.168.100.1 dev up1'
  run in_client bash -c 'ip route show table all; ip -6 route show table all'
  theirs="$output"
  run user_sudo "$SOFT/teardown.sh"
  [ "$output" = ok ]
  run in_client bash -c 'ip route show table all; ip -6 route show table all'
  [ "$output" = "$theirs" ] || { diff <(echo "$theirs") <(echo "$output") >&2; return 1; }
}

# The path-adapt.sh processes of this test's client namespace.
path_adapt_pids() {
  local pid
  for pid in $(ip netns pids "$CLIENT_NS"); do
    [[ "$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | sed 's/ $//')" =~ $1 ]] && printf '%s\n' "$pid"
  done
  return 0
}

# A fresh peer read pins the service's address to the underlay for as long
# as it runs, and its exit trap takes the pin away. The teardown kills a
# running path-adapt.sh with SIGKILL, which no trap sees: the pin must not
# outlive the tunnel. The read is held still (its answer delayed, then the
# script stopped) so that the teardown's kill is what ends it.
@test "a path-adapt.sh killed by the teardown mid-way through the fresh peer read leaves no pin to the service" {
  local pid pids="" re='^(/usr/bin/bash |/bin/bash |bash )?/var/lib/tesmoravpn/path-adapt\.sh$'
  leak_allow tcp "$SERVICE_IP" 443
  in_client bash -c 'printf "%s %s\n" "$1" "$2" >>/etc/hosts' _ "$SERVICE_IP" "$API_HOST"
  prepare_real
  in_client grep -qx "api_ip=$SERVICE_IP" "$STATE/iface.meta"
  in_client bash -s -- "$TEST_USER" "$TEST_UID" <<'SH'
set -e
d="/home/$1/.tesmoravpn"
install -d -o "$2" -g "$2" -m 0700 "$d"
printf 'peer-1\n' >"$d/peer_id"
printf 'tok-1\n' >"$d/peer-check.token"
chown "$2:$2" "$d/peer_id" "$d/peer-check.token"
SH
  service_route GET /api/v1/wg/peers/peer-1 200 '{}' 30000
  # Other tests' teardowns stop every path-adapt.sh on the machine, and a
  # run under load may end at its own deadline before the read: start it
  # again (the back-off of a read started on this network goes first)
  # until its pin is there.
  local end=$((SECONDS + 200))
  until in_client bash -c '[[ "$(ip -4 route show "$1/32")" == "$1 via $2 dev up1"* ]]' _ "$SERVICE_IP" "$GW1"; do
    ((SECONDS < end)) || { echo "the fresh read never pinned the service" >&2; return 1; }
    if ! path_adapt_pids "$re" | grep -q .; then
      in_client rm -f "$STATE/fresh-read"
      user_sudo "$SOFT/path-adapt.sh" >/dev/null 2>&1 &
    fi
    sleep 0.2
  done
  for pid in $(path_adapt_pids "$re"); do
    kill -STOP "$pid" 2>/dev/null && pids+=" $pid"
  done
  run user_sudo "$SOFT/teardown.sh"
  local left=""
  for pid in $pids; do process_gone "$pid" || left+=" $pid"; done
  for pid in $left; do kill -9 "$pid" 2>/dev/null || :; done
  # sudo stops itself when its command stops; it goes on to reap it.
  for pid in $(ip netns pids "$CLIENT_NS"); do
    grep -qs '^State:[[:space:]]*T' "/proc/$pid/status" && kill -CONT "$pid" 2>/dev/null || :
  done
  wait
  [ "$output" = ok ]
  [ -z "$left" ] || { echo "path-adapt.sh left running:$left" >&2; return 1; }
  run in_client bash -c 'ip -4 route show "$1/32"; ip -4 route show table all proto 117; ip -6 route show table all proto 117' _ "$SERVICE_IP"
  [ -z "$output" ] || { echo "left: $output" >&2; return 1; }
  in_client rm -rf "/home/$TEST_USER/.tesmoravpn"
  KEEP_RECONNECT=1 assert_all_gone
}

@test "a symbolic-link iface.meta is not read and stays" {
  install_helpers_for_user
  in_client bash -c 'install -d "$1"; printf "endpoint_ip=172.31.0.9\n" >/tmp/meta; ln -s /tmp/meta "$1/iface.meta"
    ip route replace 172.31.0.9 via 192.168.100.1 dev up1' _ "$STATE"
  run user_sudo "$SOFT/teardown.sh"
  [ "$output" = ok ]
  in_client ip route show 172.31.0.9 | grep -q via
  [ "$(in_client cat /tmp/meta)" = endpoint_ip=172.31.0.9 ]
}

# Pid files that name something other than our engine: the process lives.
@test "foreign pid files: only a root wireguard-go is killed; a linked pid file is neither read nor removed" {
  local file proc expect pid
  install_helpers_for_user
  in_client install -d "$STATE"
  while IFS='|' read -r file proc expect; do
    case "$proc" in
      root-engine) pid="$(in_client bash -c 'exec -a wireguard-go sleep 300 >/dev/null 2>&1 & echo $!')" ;;
      root-other) pid="$(in_client bash -c 'sleep 300 >/dev/null 2>&1 & echo $!')" ;;
      root-mention) pid="$(in_client bash -c 'bash -c "sleep 300; : /tmp/wireguard-go.log" >/dev/null 2>&1 & echo $!')" ;;
      user-engine) pid="$(as_user bash -c 'exec -a wireguard-go sleep 300 >/dev/null 2>&1 & echo $!')" ;;
    esac
    in_client bash -c 'printf "%s\n" "$2" >/tmp/pid; rm -f "$1"; if [[ "$3" == link ]]; then ln -s /tmp/pid "$1"; else cp /tmp/pid "$1"; fi' \
      _ "$STATE/wireguard-go.pid" "$pid" "$file"
    run user_sudo "$SOFT/teardown.sh"
    [ "$output" = ok ]
    if [[ "$expect" == killed ]]; then
      _wait_for 40 process_gone "$pid" || { echo "$proc: still running" >&2; return 1; }
    else
      sleep 0.1 # a signal sent would have landed by now
      in_client kill -0 "$pid" || { echo "$proc: was killed" >&2; return 1; }
      in_client kill -9 "$pid"
    fi
    if [[ "$file" == link ]]; then in_client test -L "$STATE/wireguard-go.pid"; else in_client test ! -e "$STATE/wireguard-go.pid"; fi
  done <<'ROWS'
file|root-engine|killed
file|root-other|alive
file|root-mention|alive
file|user-engine|alive
link|root-engine|alive
ROWS
}

@test "another WireGuard tool's socket survives every teardown and the package cleanup" {
  local how
  install_helpers_for_user
  harness_render "$H/down.sh" teardown "$STATE/iface" "$STATE/wireguard-go.pid" "$STATE/wstunnel.pid" \
    "$STATE/iface.meta"
  harness_render "$H/pkg.sh" sample killswitch-cleanup.sh
  in_client bash -c 'wireguard-go -f wg7 >/dev/null 2>&1 &'
  _wait_for 100 in_client test -S /run/wireguard/wg7.sock
  for how in installed script package; do
    case "$how" in
      installed) user_sudo "$SOFT/teardown.sh" ;;
      script) as_pkexec_script "$H/down.sh" ;;
      package) as_root_script "$H/pkg.sh" remove ;;
    esac
    in_client test -S /run/wireguard/wg7.sock
    in_client wg show wg7 >/dev/null
  done
}

@test "a stuck DNS link keeps iface.meta and its files; the teardown still says ok" {
  prepare
  mkdir -p "$H/standin/resolved/up1"
  touch "$H/standin/resolved/up1/stuck"
  run user_sudo "$SOFT/teardown.sh"
  [ "$status" -eq 0 ]
  [ "$output" = ok ]
  in_client test -f "$STATE/iface.meta"
  in_client test -f "$STATE/iface.meta.links"
  in_client ip link show tesmora0 2>&1 | grep -q 'does not exist'
}

@test "a resolv.conf the teardowns cannot write back: both say so and keep its copy; the next one gives it back" {
  in_client bash -c 'printf "lookup file bind\n  search example.test\nnameserver %s\n" "$1" >/etc/resolv.conf' _ "$SERVER_IP"
  prepare
  harness_render "$H/down.sh" teardown "$STATE/iface" "$STATE/wireguard-go.pid" "$STATE/wstunnel.pid" \
    "$STATE/iface.meta"
  in_client bash -c 'mount --bind /etc/resolv.conf /etc/resolv.conf && mount -o remount,bind,ro /etc/resolv.conf'
  run user_sudo "$SOFT/teardown.sh"
  [ "$status" -eq 1 ]
  [ "$output" = "Could not restore /etc/resolv.conf; its saved copy is kept for the next try" ]
  run as_pkexec_script "$H/down.sh"
  [ "$status" -eq 1 ]
  [ "$output" = "Could not restore /etc/resolv.conf; its saved copy is kept for the next try" ]
  in_client test -f "$STATE/iface.meta.dns"
  [ "$(in_client cat /etc/resolv.conf)" = "nameserver 10.0.0.1" ]
  in_client umount /etc/resolv.conf
  run as_pkexec_script "$H/down.sh"
  [ "$status" -eq 0 ]
  [ "$output" = ok ]
  assert_all_gone
  run in_client ls -A "$STATE"
  [[ "$output" != *iface.meta.dns* ]]
}

# A recovery exception's host route pin outlives the kill switch's accept:
# both teardowns undo it from its record, a route it added by deleting it,
# one it replaced by putting the old one back.
@test "a recorded recovery pin: undone by both teardowns" {
  local how pin expect
  install_helpers_for_user
  harness_render "$H/down.sh" teardown "$STATE/iface" "$STATE/wireguard-go.pid" "$STATE/wstunnel.pid" \
    "$STATE/iface.meta"
  in_client cp "$SOFT/teardown.sh" /run/tesmora-test/teardown.plain
  while IFS='|' read -r how pin expect; do
    in_client bash -c 'install -d "$1"
      if [[ "$2" == added ]]; then
        printf "pin_action=added\napi_ip=198.18.0.10\nvia=192.168.100.1\ndev=up1\nold_via=\nold_dev=\nold_src=\ntoken=0123456789abcdef\n" >"$1/recover.state"
      else
        printf "pin_action=replaced\napi_ip=198.18.0.10\nvia=192.168.100.1\ndev=up1\nold_via=192.168.101.1\nold_dev=up2\nold_src=192.168.101.2\ntoken=0123456789abcdef\n" >"$1/recover.state"
      fi
      ip route replace 198.18.0.10/32 via 192.168.100.1 dev up1' _ "$STATE" "$pin"
    if [[ "$how" == installed ]]; then
      in_client cp /run/tesmora-test/teardown.plain "$SOFT/teardown.sh"
      run user_sudo "$SOFT/teardown.sh"
    else
      run as_pkexec_script "$H/down.sh"
    fi
    [ "$output" = ok ]
    run in_client ip -4 route show 198.18.0.10/32
    [ "$output" = "$expect" ] || { echo "$how/$pin: route now: $output" >&2; return 1; }
    in_client test ! -e "$STATE/recover.state"
    in_client ip route del 198.18.0.10/32 2>/dev/null || true
  done <<'ROWS'
installed|added|
installed|replaced|198.18.0.10 via 192.168.101.1 dev up2 src 192.168.101.2 
script|added|
script|replaced|198.18.0.10 via 192.168.101.1 dev up2 src 192.168.101.2 
ROWS
}

@test "cleanup-killswitch.sh: kill switch, blackholes, split routes, DNS and the tunnel itself go; twice ok" {
  local i
  prepare
  for i in 1 2; do
    run in_client env SUDO_USER="$TEST_USER" bash "$SOFT/cleanup-killswitch.sh"
    [ "$status" -eq 0 ]
    [ "$output" = ok ]
  done
  # No link or engine runs on without its routes and kill switch.
  run in_client ip link show tesmora0
  [ "$status" -ne 0 ]
  run in_client bash -c 'nft list ruleset; iptables-save; ip route show table all | grep -E "blackhole|^0.0.0.0/1|^128.0.0.0/1"; cat /etc/resolv.conf'
  [[ "$output" != *tesmora* && "$output" != *TESMORA* && "$output" != *blackhole* && "$output" != *0.0.0.0/1* ]]
  [[ "$output" == *"nameserver $SERVER_IP"* ]]
  run in_client bash "$SOFT/cleanup-killswitch.sh"
  [ "$status" -eq 1 ]
  [ -z "$output" ]
}

@test "package cleanup: every user's engines and DNS, the link, kill switch, accepts, reconnect.sh and hold" {
  local other=$((TEST_UID + 1)) pid2
  prepare_real
  # A second user's state directory with its own engine and DNS changes.
  pid2="$(in_client bash -c 'exec -a wireguard-go sleep 300 >/dev/null 2>&1 & echo $!')"
  in_client bash -c 'install -d "$1"; echo "$2" >"$1/wireguard-go.pid"; echo up2 >"$1/iface.meta.links"' \
    _ "/var/lib/tesmoravpn/state/$other" "$pid2"
  echo false >"$H/standin/resolved/up2/default_route"
  harness_render "$H/pkg.sh" sample killswitch-cleanup.sh
  run as_root_script "$H/pkg.sh"
  [ "$status" -eq 0 ]
  [ -z "$output" ]
  # Gone, or a zombie nobody reaps yet.
  run in_client grep -qs '^State:[[:space:]]*[^[:space:]Z]' "/proc/$pid2/status"
  [ "$status" -ne 0 ] || { in_client grep '^State' "/proc/$pid2/status" >&2; return 1; }
  [ "$(cat "$H/standin/resolved/up2/default_route")" = true ]
  PACKAGE=1 assert_all_gone
  # The drop-in and the other helpers stay.
  assert_helpers present
}

@test "package cleanup with no state directory at all still clears the machine" {
  harness_start_nm true
  snapshot_before
  connect_by_hand /var/lib/tesmoravpn/state/$TEST_UID
  in_client bash -c 'echo "# saved" >/var/lib/tesmoravpn/reconnect.sh; rm -rf /var/lib/tesmoravpn/state'
  harness_render "$H/pkg.sh" sample killswitch-cleanup.sh
  run as_root_script "$H/pkg.sh" upgrade
  [ "$status" -eq 0 ]
  # The DNS records went with the state directory: give the fallback back by hand.
  in_client bash -c 'printf "nameserver %s\n" "$1" >/etc/resolv.conf' _ "$SERVER_IP"
  echo true >"$H/standin/resolved/up1/default_route"
  _wait_for 100 no_client_engine
  PACKAGE=1 assert_all_gone
}

# Copies of the application by executable name: signalled only for the
# maintainer actions, also when the file was replaced, never the copy that
# started the cleanup.
@test "package cleanup stops the application only for maintainer actions, never its own parent" {
  local action deleted expect pid
  lock_app_copies
  harness_render "$H/pkg.sh" sample killswitch-cleanup.sh
  while IFS='|' read -r action deleted expect; do
    in_client bash -c 'rm -rf /tmp/app; mkdir -p /tmp/app; cp /bin/sleep /tmp/app/tesmoravpn-desktop; chmod 755 /tmp/app /tmp/app/tesmoravpn-desktop'
    pid="$(as_user bash -c '/tmp/app/tesmoravpn-desktop 300 >/dev/null 2>&1 & echo $!')"
    [[ "$deleted" == yes ]] && in_client rm -f /tmp/app/tesmoravpn-desktop
    run as_root_script "$H/pkg.sh" ${action:+"$action"}
    [ "$status" -eq 0 ]
    if [[ "$expect" == stopped ]]; then
      _wait_for 40 process_gone "$pid" || { echo "'$action' left the application running" >&2; return 1; }
    else
      sleep 0.1 # a signal sent would have landed by now
      in_client kill -0 "$pid" || { echo "'$action' stopped the application" >&2; return 1; }
      in_client kill -9 "$pid"
    fi
  done <<'ROWS'
|no|running
configure|no|running
upgrade|yes|stopped
remove|no|stopped
abort-upgrade|no|stopped
ROWS
  # Started from a copy of the application: that copy is the cleanup's parent.
  in_client bash -c 'cp /bin/bash /tmp/app/tesmoravpn-desktop; cp "$1" /tmp/pkg.sh' _ "$(_inside_copy "$H/pkg.sh")"
  run in_client /tmp/app/tesmoravpn-desktop -c 'bash /tmp/pkg.sh remove; echo survived'
  [ "$output" = survived ] || { echo "output: $output" >&2; return 1; }
  # Run by an interpreter that carries the name, the script is the copy
  # itself. A process that only calls itself by the name, or whose
  # executable merely begins with it, is not the application.
  in_client cp /bin/sleep /tmp/app/tesmoravpn-desktop-old
  local named similar
  named="$(as_user bash -c 'exec -a /usr/bin/tesmoravpn-desktop sleep 300 >/dev/null 2>&1 & echo $!')"
  similar="$(as_user bash -c '/tmp/app/tesmoravpn-desktop-old 300 >/dev/null 2>&1 & echo $!')"
  run in_client /tmp/app/tesmoravpn-desktop /tmp/pkg.sh remove
  [ "$status" -eq 0 ]
  in_client kill -0 "$named"
  in_client kill -0 "$similar"
  in_client kill -9 "$named" "$similar"
}
