#!/usr/bin/env bats
# The disconnect and stale kill-switch commands as the desktop user, after a
# real connect (the real bring-up through the pkexec stand-in), in the test
# namespaces. After each road the machine must be as it was before the
# connect, with no leak meanwhile and the internet back.

load harness/harness
load teardown_setup
bats_require_minimum_version 1.5.0

WG_NAME=wg.tesmora.test
DRIVER=/run/tesmora-test/app/connect_driver
APP=/run/tesmora-test/app
CONNECTED='{"success":true,"message":"WireGuard connected","mode":"wireguard","peer_id":"peer-e2e"}'
PKG_CLEANUP=/usr/lib/tesmoravpn/killswitch-cleanup.sh

setup() {
  harness_setup
  USER_STATE="/home/$TEST_USER/.tesmoravpn"
  driver_app_tree || return 1
  # shellcheck disable=SC2016
  in_client bash -c 'printf "%s %s\n%s %s\n" "$1" "$2" "$3" "$4" >>/etc/hosts' _ \
    "$SERVER_IP" "$WG_NAME" "$SERVICE_IP" "$IP_ECHO_HOST"
  "$PY" -c 'import json,sys
print(json.dumps({"private_key": sys.argv[1], "address": "10.0.0.2", "dns": "10.0.0.1",
  "server_public_key": sys.argv[2], "endpoint": sys.argv[3], "allowed_ips": [], "peer_id": "peer-e2e"}))' \
    "$CLIENT_PRIVATE" "$SERVER_PUBLIC" "$WG_NAME:$WG_PORT" >"$H/request.json"
  harness_start_nm true
  base_chains
  leak_allow udp "$SERVER_IP" "$WG_PORT"
  leak_record
  snapshot before
  in_client cat /etc/resolv.conf >"$H/resolv.before"
}
teardown() { harness_teardown; }

needs_bringup() {
  if "$SCRIPT_RENDER" sample bringup.sh | grep -q 'The tunnel steps are not in this build'; then
    skip "this build's bring-up script stops before the tunnel steps"
  fi
}

# Records what the leak counter counts (destination, protocol, port, source),
# to show it when a check fails. Once the engine is gone, a WireGuard packet
# the server still sends is answered with "port unreachable": that reply goes
# to the server after the kill switch is down and is no leak.
leak_record() {
  local chain
  in_router nft add set inet tesmora_leak seen '{ type ipv4_addr . inet_proto . inet_service . ipv4_addr; flags dynamic; }'
  for chain in forward input; do
    in_router nft insert rule inet tesmora_leak "$chain" iifname '{ "dn1", "dn2" }' \
      ip daddr . meta l4proto . th dport != @allowed add @seen '{ ip daddr . meta l4proto . th dport . ip saddr }'
  done
  in_router nft insert rule inet tesmora_leak forward iifname '{ "dn1", "dn2" }' ip daddr "$SERVER_IP" \
    icmp type destination-unreachable icmp code port-unreachable accept
}
leak_restart() {
  leak_reset
  in_router nft flush set inet tesmora_leak seen
}
no_leak() {
  assert_no_leak || { in_router nft list set inet tesmora_leak seen >&2; return 1; }
}

call() { as_user "$DRIVER" "$APP" --call "$@"; }
answer() { printf '{"success":%s,"message":"%s","mode":"wireguard","peer_id":""}' "$1" "$2"; }
pkexec_count() { standin_calls pkexec | wc -l; }

# A real connect; the leak counter starts from zero once the kill switch is up.
connect() {
  run as_user "$DRIVER" "$APP" <"$H/request.json"
  [ "${lines[0]}" = "$CONNECTED" ] || { echo "connect: $output" >&2; return 1; }
  in_client ip link show tesmora0 >/dev/null
  leak_restart
}

# The tunnel's engine dies (kill -9, by the pid the bring-up recorded): the
# link goes with it, the kill switch stays.
kill_engine() {
  local pid
  pid="$(in_client head -c 16 "$STATE/wireguard-go.pid")"
  pid="${pid%$'\n'}"
  [[ "$pid" =~ ^[1-9][0-9]*$ ]] || { echo "no engine pid: $pid" >&2; return 1; }
  kill -9 "$pid"
  _wait_for 100 bash -c "! ip -n $CLIENT_NS link show tesmora0 >/dev/null 2>&1"
  in_client ip route show | grep -q '^blackhole default'
}

# A connect, then the client dies with kill -9: the tunnel and its kill
# switch stay behind with nobody to take them down. Its engine dies after
# it, unless ENGINE is "engine-alive": a tunnel that still works is then the
# user's session, not leftovers.
crash_while_connected() { # [ENGINE]
  local pid=""
  as_user "$DRIVER" "$APP" --hold <"$H/request.json" >"$H/hold.out" 2>&1 &
  _wait_for 1200 grep -q '^watcher_armed=' "$H/hold.out" || { cat "$H/hold.out" >&2; return 1; }
  [ "$(head -n 1 "$H/hold.out")" = "$CONNECTED" ]
  pid="$(ip netns pids "$CLIENT_NS" | xargs -r ps -o pid=,args= -p | awk '$2 ~ /connect_driver$/ && /--hold/ {print $1}')"
  [[ "$pid" =~ ^[0-9]+$ ]] || { echo "no held driver: $pid" >&2; return 1; }
  kill -9 "$pid"
  _wait_for 100 bash -c "! kill -0 $pid"
  wait 2>/dev/null || true
  in_client ip link show tesmora0 >/dev/null
  in_client ip route show | grep -q '^blackhole default'
  [[ "${1:-}" == engine-alive ]] || kill_engine || return 1
  leak_restart
}

# Nothing leaked, everything the connect did is undone and the internet
# works (the counter starts again after that check's own traffic); after a
# disconnect the files that describe the tunnel went with it (the package's
# cleanup leaves the user's files alone).
machine_restored() {
  no_leak
  assert_all_gone
  leak_restart
  in_client cat /etc/resolv.conf | cmp - "$H/resolv.before"
  [[ -n "${PACKAGE:-}" ]] && return 0
  in_client test ! -e "$USER_STATE/tesmora.conf"
  in_client test ! -e "$USER_STATE/peer_id"
}

@test "disconnect after a real connect: installed helper with --purge, soft without, polkit fallback" {
  needs_bringup

  connect
  run call disconnect_wireguard
  [ "$output" = "$(answer true 'WireGuard disconnected')" ]
  [ "$(pkexec_count)" -eq 1 ]
  assert_helpers absent
  machine_restored

  connect
  run call disconnect_wireguard '{"soft":true}'
  [ "$output" = "$(answer true 'WireGuard disconnected (soft)')" ]
  [ "$(pkexec_count)" -eq 2 ]
  assert_helpers present
  KEEP_RECONNECT=1 machine_restored

  # Without its drop-in, sudo wants a password for the installed helper:
  # the teardown falls back to the rendered script through polkit.
  connect
  in_client rm -f /etc/sudoers.d/tesmoravpn-soft
  run call disconnect_wireguard
  [ "$output" = "$(answer true 'WireGuard disconnected')" ]
  [ "$(pkexec_count)" -eq 4 ]
  [ "$(standin_calls pkexec | tail -n 1)" = "$TEST_UID bash -s --" ]
  KEEP_RECONNECT=1 machine_restored
}

@test "a dismissed prompt: 'may still be incomplete' while blocked, 'dismissed' once nothing is left" {
  needs_bringup
  connect
  in_client rm -f /etc/sudoers.d/tesmoravpn-soft
  touch "$H/standin/pkexec.dismiss"
  run call disconnect_wireguard
  [ "$output" = "$(answer false 'kill switch teardown may still be incomplete')" ]
  in_client ip link show tesmora0 >/dev/null
  in_client test ! -e "$USER_STATE/tesmora.conf"
  no_leak

  rm "$H/standin/pkexec.dismiss"
  run call disconnect_wireguard
  [ "$output" = "$(answer true 'WireGuard disconnected')" ]
  KEEP_RECONNECT=1 machine_restored

  touch "$H/standin/pkexec.dismiss"
  run call disconnect_wireguard
  [ "$output" = "$(answer false 'disconnect authorization dismissed')" ]
  KEEP_RECONNECT=1 machine_restored
}

@test "clear_stale_kill_switch after a crash: through sudo, through polkit, and no prompt during soft work" {
  needs_bringup
  harness_render "$H/pkg.sh" sample killswitch-cleanup.sh
  in_client install -o root -g root -m 0755 /run/tesmora-test/pkg.sh "$PKG_CLEANUP"
  # shellcheck disable=SC2016
  in_client bash -c 'printf "%s ALL=(root) NOPASSWD: /bin/bash\n" "$1" >/etc/sudoers.d/tesmora-test-bash &&
    chmod 0440 /etc/sudoers.d/tesmora-test-bash' _ "$TEST_USER"
  run call clear_stale_kill_switch
  [ "$output" = '{"blocked":false,"cleared":false}' ]

  # The client killed, its tunnel still working: the user's session, taken
  # over with nothing run and the tunnel left as it is.
  crash_while_connected engine-alive
  local live='{"blocked":false,"cleared":false,"live":{"peer_id":"peer-e2e","transport":"udp","dns":"10.0.0.1","endpoint":"'"$WG_NAME:$WG_PORT"'"}}'
  # Each take-over arms the watcher, whose first step may still be under
  # way when the process ends: it ends cleanly all the same.
  local i
  for i in $(seq 24); do
    run call clear_stale_kill_switch
    [ "$status" -eq 0 ] && [ "$output" = "$live" ] ||
      { echo "take-over $i: status $status: $output" >&2; return 1; }
  done
  in_client ip link show tesmora0 >/dev/null
  in_client nft list table inet tesmoravpn_killswitch >/dev/null
  [ "$(pkexec_count)" -eq 1 ]

  # Once its engine is gone it is leftovers. The user may run bash through
  # sudo: the package's script, no prompt.
  kill_engine
  leak_restart
  run call clear_stale_kill_switch
  [ "$output" = '{"blocked":false,"cleared":true}' ]
  [ "$(pkexec_count)" -eq 1 ]
  PACKAGE=1 machine_restored

  # Otherwise one prompt for the package's script.
  in_client rm -f /etc/sudoers.d/tesmora-test-bash
  crash_while_connected
  run call clear_stale_kill_switch
  [ "$output" = '{"blocked":false,"cleared":true}' ]
  [ "$(pkexec_count)" -eq 3 ]
  [ "$(standin_calls pkexec | tail -n 1)" = "$TEST_UID /bin/bash $PKG_CLEANUP" ]
  PACKAGE=1 machine_restored

  # During unattended work no prompt appears, and the machine stays blocked.
  crash_while_connected
  run call clear_stale_kill_switch --soft-elevated
  [ "$output" = '{"blocked":true,"cleared":false}' ]
  [ "$(pkexec_count)" -eq 4 ]
  no_leak
  run call clear_stale_kill_switch
  [ "$output" = '{"blocked":false,"cleared":true}' ]
  PACKAGE=1 machine_restored
}

# The road the kill switch takes: nft, or iptables with nft out of reach
# (the machine before is taken again on that road).
take_road() { # nft|iptables
  [[ "$1" == iptables ]] || return 0
  hide_nft
  base_chains
  snapshot before
}

killswitch_stands() {
  in_client nft list table inet tesmoravpn_killswitch >/dev/null 2>&1 ||
    in_client iptables -S TESMORAVPN_KILLSWITCH >/dev/null 2>&1
}

# On a machine where sudo cannot be asked (no drop-in: a system without
# sudo, or one whose drop-in was refused), a reopened window takes a
# working tunnel over from what the user can see (root's publisher alive
# and fresh, its guard's word, the routes) with no prompt and nothing
# ended. Once root's guard said "lost", the same tunnel is leftovers.
takeover_without_sudo_rule() { # ROAD
  needs_bringup
  take_road "$1"
  harness_render "$H/pkg.sh" sample killswitch-cleanup.sh
  in_client install -o root -g root -m 0755 /run/tesmora-test/pkg.sh "$PKG_CLEANUP"
  crash_while_connected engine-alive
  in_client rm -f /etc/sudoers.d/tesmoravpn-soft
  run as_user sudo -n "$SOFT/path-adapt.sh" guard
  [ "$status" -ne 0 ]
  local live='{"blocked":false,"cleared":false,"live":{"peer_id":"peer-e2e","transport":"udp","dns":"10.0.0.1","endpoint":"'"$WG_NAME:$WG_PORT"'"}}'
  run call clear_stale_kill_switch
  [ "$output" = "$live" ] || { echo "take-over: $output" >&2; standin_calls pkexec >&2; return 1; }
  [ "$(pkexec_count)" -eq 1 ]
  in_client ip link show tesmora0 >/dev/null
  killswitch_stands
  in_client ping -n -c 1 -W 10 "$WG_SERVER_ADDR" >/dev/null
  no_leak

  # Root's guard finds the kill switch gone and cannot put it back (neither
  # its helper nor root's record of the kill switch is there): it says so,
  # and the take-over believes it.
  in_client rm -f "$SOFT/path-adapt.sh" /var/lib/tesmoravpn/killswitch.record
  if [[ "$1" == nft ]]; then
    in_client nft delete table inet tesmoravpn_killswitch
  else
    # shellcheck disable=SC2016
    in_client bash -c 'for t in iptables ip6tables; do $t -F && $t -X; done'
  fi
  _wait_for 600 in_client grep -qx lost "$STATE/guard" || { echo "the guard did not say lost" >&2; return 1; }
  run call clear_stale_kill_switch
  [ "$output" = '{"blocked":false,"cleared":true}' ] || { echo "after lost: $output" >&2; return 1; }
  # What left while the kill switch was gone is the fault the guard said;
  # from the clear on, nothing of ours may.
  leak_restart
  [ "$(pkexec_count)" -eq 2 ]
  [ "$(standin_calls pkexec | tail -n 1)" = "$TEST_UID /bin/bash $PKG_CLEANUP" ]
  PACKAGE=1 machine_restored
}

@test "take-over without a sudo rule: a working tunnel is the session, no prompt; one whose guard said lost is cleared (nft)" {
  takeover_without_sudo_rule nft
}

@test "take-over without a sudo rule: a working tunnel is the session, no prompt; one whose guard said lost is cleared (iptables)" {
  takeover_without_sudo_rule iptables
}

# Stand-ins for the road's firewall tools, first in root scripts' search
# path: while $H/standin/guard.hold exists, a run below the guard's helper
# (`path-adapt.sh guard` among its callers) waits there, after naming
# itself and the helper's processes up to its `timeout` in guard.held.
# Every other run is the real tool's.
hold_guard_tools() { # ROAD
  local tool tools=(nft)
  [[ "$1" == iptables ]] && tools=(iptables ip6tables iptables-save ip6tables-save iptables-restore ip6tables-restore)
  cat >"$H/hold-tool" <<'TOOL'
#!/bin/bash
s=/run/tesmora-test/standin
if [[ -e "$s/guard.hold" ]]; then
  held=("$$") p="$PPID" below=0
  for ((i = 0; i < 16; i++)); do
    [[ "$p" =~ ^[0-9]+$ && "$p" -gt 1 ]] || break
    args="$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"
    held+=("$p")
    [[ "$args" == *"/var/lib/tesmoravpn/path-adapt.sh guard "* ]] && below=1
    [[ "$args" == timeout\ * ]] && break
    p="$(awk '/^PPid:/ {print $2}' "/proc/$p/status" 2>/dev/null)"
  done
  if ((below)); then
    printf '%s\n' "${held[@]}" >"$s/guard.held.new" && mv -f "$s/guard.held.new" "$s/guard.held"
    while [[ -e "$s/guard.hold" ]]; do sleep 0.05; done
  fi
fi
exec "/usr/sbin/${0##*/}" "$@"
TOOL
  for tool in "${tools[@]}"; do
    in_client install -m 0755 /run/tesmora-test/hold-tool "/usr/local/sbin/$tool"
  done
}

# Connected; the guard's helper is held at its first firewall call (a slow
# helper) when the user disconnects: the helper ends with the Disconnect,
# and nothing of the kill switch or its routes comes back once the tool it
# waited on would have gone on.
disconnect_while_guard_helper_held() { # ROAD
  needs_bringup
  take_road "$1"
  connect
  hold_guard_tools "$1"
  touch "$H/standin/guard.hold"
  # A route flush from outside: root's guard starts its helper to put the
  # blackhole back.
  in_client ip route del blackhole default metric 1
  _wait_for 600 test -s "$H/standin/guard.held" || { echo "the guard's helper was not held" >&2; return 1; }
  local pid left=() held=()
  mapfile -t held <"$H/standin/guard.held"
  run call disconnect_wireguard
  [ "$output" = "$(answer true 'WireGuard disconnected')" ]
  for pid in "${held[@]}"; do process_gone "$pid" || left+=("$pid"); done
  rm -f "$H/standin/guard.hold"
  # Whatever outlived the Disconnect goes on now, and ends.
  for pid in "${held[@]}"; do _wait_for 600 process_gone "$pid"; done
  run killswitch_stands
  [ "$status" -ne 0 ] || { echo "the kill switch came back after the Disconnect" >&2; return 1; }
  run in_client ip route show
  [[ "$output" != *blackhole* ]] || { echo "a blackhole came back: $output" >&2; return 1; }
  [ "${#left[@]}" -eq 0 ] || { echo "the guard's helper outlived the Disconnect: ${left[*]}" >&2; return 1; }
  in_client rm -f /usr/local/sbin/nft /usr/local/sbin/iptables /usr/local/sbin/ip6tables /usr/local/sbin/iptables-save \
    /usr/local/sbin/ip6tables-save /usr/local/sbin/iptables-restore /usr/local/sbin/ip6tables-restore
  machine_restored
}

@test "Disconnect while the guard's helper is held: the helper ends with it, no kill switch comes back (nft)" {
  disconnect_while_guard_helper_held nft
}

@test "Disconnect while the guard's helper is held: the helper ends with it, no kill switch comes back (iptables)" {
  disconnect_while_guard_helper_held iptables
}
