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
  STATE="/var/lib/tesmoravpn/state/$TEST_UID"
  SOFT=/var/lib/tesmoravpn
  U="/home/$TEST_USER"
  # The connectivity-check hold's bus first: the resolver joins it.
  harness_start_nm true
  harness_start_resolved
  connect_setup
  leak_allow udp "$SERVER_IP" "$WG_PORT"
  leak_allow_engine_gone
}
teardown() { harness_teardown; }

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
# name, the LAN's server kept on its link but off the default route; names
# resolve through the tunnel and nothing leaves outside it.
assert_tunnel_dns() {
  local out
  out="$(resolved_status tesmora0)"
  [[ "$out" == *"DNS Servers: 10.0.0.1"* && "$out" == *"DNS Domain: ~."* && "$out" == *"+DefaultRoute"* ]] ||
    { echo "tesmora0: $out" >&2; return 1; }
  out="$(resolved_status up1)"
  [[ "$out" == *"-DefaultRoute"* && "$out" == *"DNS Servers: $SERVER_IP"* ]] || { echo "up1: $out" >&2; return 1; }
  leak_reset
  in_client resolvectl flush-caches
  [ "$(lookup "$API_HOST")" = "$SERVICE_IP" ] || { echo "no answer through the tunnel" >&2; return 1; }
  out="$(in_client resolvectl query --cache=no -4 "$API_HOST")"
  [[ "$out" == *"$SERVICE_IP"*"-- link: tesmora0"* ]] || { echo "not through the tunnel: $out" >&2; return 1; }
  assert_no_leak
}

@test "bring-up and every teardown on the real resolver: the tunnel's DNS while up, every link as before after" {
  local road
  snapshot_before
  resolved_status >"$H/status.before"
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
