#!/usr/bin/env bats
# The shared library's functions that touch the system, run as root in the
# client namespace: underlay choice, route hygiene, DNS apply and restore,
# the NetworkManager hold and stray path-adapt runs.

load harness/harness
bats_require_minimum_version 1.5.0

setup() { harness_setup; }
teardown() { harness_teardown; }

@test "pick_underlay skips blackhole, gateway-less, tunnel, loopback and down defaults" {
  in_client bash -c 'set -e
    ip link add tesmora0 type veth peer name tsm-peer; ip addr add 10.9.0.2/24 dev tesmora0; ip link set tesmora0 up; ip link set tsm-peer up
    ip route del default
    ip route add blackhole default metric 1
    ip route add default dev up2 metric 2
    ip route add default via 10.9.0.1 dev tesmora0 metric 3
    ip route add default via 10.8.0.1 dev lo metric 4 onlink
    ip route add default via 192.168.101.1 dev up2 metric 5
    ip route add default via 192.168.100.1 dev up1 metric 10
    mkdir -p /run/sys/class/net/up2 /run/sys/class/net/up1
    echo down >/run/sys/class/net/up2/operstate
    echo up >/run/sys/class/net/up1/operstate'
  run library_run 'TESMORA_SYS_ROOT=/run/sys pick_underlay'
  [ "$status" -eq 0 ]
  [ "$output" = "$GW1 up1" ]
  # No state file counts as up; so does anything but "down".
  in_client rm /run/sys/class/net/up2/operstate
  run library_run 'TESMORA_SYS_ROOT=/run/sys pick_underlay'
  [ "$output" = "$GW2 up2" ]
  in_client bash -c 'echo dormant >/run/sys/class/net/up2/operstate'
  run library_run 'TESMORA_SYS_ROOT=/run/sys pick_underlay'
  [ "$output" = "$GW2 up2" ]
  # The tunnel argument names the link to skip.
  in_client bash -c 'echo down >/run/sys/class/net/up2/operstate'
  run library_run 'TESMORA_SYS_ROOT=/run/sys pick_underlay up1'
  [ "$output" = "10.9.0.1 tesmora0" ]
  in_client bash -c 'ip route del default via 192.168.100.1 dev up1 metric 10'
  run library_run 'TESMORA_SYS_ROOT=/run/sys pick_underlay'
  [ "$status" -eq 1 ]
  [ -z "$output" ]
}

@test "pick_underlay skips a link whose lower link lost its carrier" {
  # A macvlan on up2 carries the first default route; then up2's cable goes.
  in_client bash -c 'set -e
    ip link add link up2 name mv0 type macvlan mode bridge; ip addr add 192.168.101.3/24 dev mv0; ip link set mv0 up
    ip route del default
    ip route add default via 192.168.101.1 dev mv0 metric 5
    ip route add default via 192.168.100.1 dev up1 metric 10'
  run library_run pick_underlay
  [ "$output" = "$GW2 mv0" ]
  in_router ip link set dn2 down
  _wait_for 40 in_client grep -qx lowerlayerdown /sys/class/net/mv0/operstate
  run library_run pick_underlay
  [ "$output" = "$GW1 up1" ]
  # The route's linkdown flag alone is enough, whatever the state file says.
  in_client bash -c 'mkdir -p /run/sys/class/net/mv0; echo up >/run/sys/class/net/mv0/operstate'
  run in_client ip -4 route show default
  [[ "$output" == *"dev mv0 metric 5 linkdown"* ]]
  run library_run 'TESMORA_SYS_ROOT=/run/sys pick_underlay'
  [ "$output" = "$GW1 up1" ]
  # And so is a state that says the link cannot carry traffic.
  in_router ip link set dn2 up
  _wait_for 40 in_client grep -qx up /sys/class/net/mv0/operstate
  local state
  for state in lowerlayerdown notpresent down; do
    in_client bash -c 'echo "$1" >/run/sys/class/net/mv0/operstate' _ "$state"
    run library_run 'TESMORA_SYS_ROOT=/run/sys pick_underlay'
    [ "$output" = "$GW1 up1" ] || { echo "$state: $output"; return 1; }
  done
  in_client bash -c 'echo up >/run/sys/class/net/mv0/operstate'
  run library_run 'TESMORA_SYS_ROOT=/run/sys pick_underlay'
  [ "$output" = "$GW2 mv0" ]
}

@test "follow_underlay_route replaces the host route in place and checks where it leads" {
  route_monitor_start /tmp/route-events
  run library_run 'follow_underlay_route "$1" "$2" up1 "$3"; echo "s=$?"
    follow_underlay_route "$1" "$4" up2 "$5"; echo "s=$?"
    ip -4 route show "$1/32"
    follow_underlay_route "$1" "$2" up1; echo "s=$?"
    ip -4 route show "$1/32"
    follow_underlay_route "$4" "$4" up2 "$5"; echo "s=$?"
    ip -4 route show "$4/32"
    follow_underlay_route 127.0.0.1 "$2" up1; echo "s=$?"
    follow_underlay_route "$1" "not-a-gw" up1; echo "s=$?"
    follow_underlay_route "$1" "$2" "bad if"; echo "s=$?"
    follow_underlay_route host.example "$2" up1; echo "s=$?"
    ip -4 route show | grep -c "^127.0.0.1" || true
    endpoint_route_ok "$1" up1; echo "ok=$?"
    endpoint_route_ok "$1" up2; echo "ok=$?"
    endpoint_route_ok 127.0.0.1 anything; echo "ok=$?"
    endpoint_route_ok "$1" tesmora0; echo "ok=$?"' \
    "$SERVER_IP" "$GW1" "$CLIENT_IP1" "$GW2" "$CLIENT_IP2"
  echo "$output"
  [ "${lines[0]}" = "s=0" ]
  [ "${lines[1]}" = "s=0" ]
  # Our pins carry our route protocol.
  [[ "${lines[2]}" == "$SERVER_IP via $GW2 dev up2 proto 117"* ]]
  [ "${lines[3]}" = "s=0" ]
  [[ "${lines[4]}" == "$SERVER_IP via $GW1 dev up1"* ]]
  [ "${lines[5]}" = "s=0" ]
  # Same /24 as the source: on-link with that source.
  [[ "${lines[6]}" == "$GW2 dev up2 proto 117 scope link src $CLIENT_IP2"* ]]
  [ "${lines[7]}" = "s=0" ]
  [ "${lines[8]}" = "s=1" ]
  [ "${lines[9]}" = "s=1" ]
  [ "${lines[10]}" = "s=0" ]
  [ "${lines[11]}" = "0" ]
  [ "${lines[12]}" = "ok=0" ]
  [ "${lines[13]}" = "ok=1" ]
  [ "${lines[14]}" = "ok=0" ]
  [ "${lines[15]}" = "ok=1" ]
  route_monitor_sync /tmp/route-events
  in_client bash -c 'kill "$(cat /tmp/monitor.pid)"'
  # Never deleted on the way: a delete followed by a failed add would leave
  # no host route at all.
  run in_client cat /tmp/route-events
  echo "$output"
  [[ "$output" == *"$SERVER_IP via $GW2"* ]]
  [[ "$output" != *"Deleted $SERVER_IP"* ]]
}

@test "rp_filter goes loose on the tunnel and the new underlay; input accepts once per chain" {
  in_client bash -c 'mkdir -p /run/sysctl; ip link add tesmora0 type veth peer name tsm-peer'
  run library_run 'TESMORA_SYSCTL_ROOT=/run/sysctl loosen_rp_filter eth7
    TESMORA_SYSCTL_ROOT=/run/sysctl loosen_rp_filter "../x"
    cat /run/sysctl/net/ipv4/conf/eth7/rp_filter
    find /run/sysctl -type f | sort
    echo 1 >/proc/sys/net/ipv4/conf/up2/rp_filter
    prepare_repath up2 up1
    cat /proc/sys/net/ipv4/conf/up2/rp_filter /proc/sys/net/ipv4/conf/tesmora0/rp_filter /proc/sys/net/ipv4/conf/all/rp_filter'
  echo "$output"
  [ "${lines[0]}" = 2 ]
  [ "${lines[1]}" = /run/sysctl/net/ipv4/conf/eth7/rp_filter ]
  [ "${lines[2]}" = 2 ]
  [ "${lines[3]}" = 2 ]
  # "all" is never touched.
  [ "${lines[4]}" = "$(in_client cat /proc/sys/net/ipv4/conf/all/rp_filter)" ]

  # Without the firewall front end's chain: INPUT only, once; only what is
  # not a new connection.
  run library_run 'accept_tunnel_input; accept_tunnel_input; iptables -S INPUT; iptables -S ufw-before-input 2>&1 | head -n1'
  echo "$output"
  [ "$(grep -c -- '-A INPUT -i tesmora0 -m conntrack --ctstate INVALID,RELATED,ESTABLISHED -m comment --comment tesmora-tun-in -j ACCEPT' <<<"$output")" = 1 ]
  [[ "${lines[1]}" == "-A INPUT -i tesmora0"* ]]
  # With it: both chains, at position 1, once each.
  run library_run 'iptables -N ufw-before-input; iptables -A ufw-before-input -j DROP; iptables -A INPUT -j DROP
    accept_tunnel_input; accept_tunnel_input; iptables -S ufw-before-input; iptables -S INPUT'
  echo "$output"
  [ "$(grep -c -- 'tesmora-tun-in' <<<"$output")" = 2 ]
  [[ "${lines[1]}" == "-A ufw-before-input -i tesmora0 -m conntrack --ctstate INVALID,RELATED,ESTABLISHED -m comment --comment tesmora-tun-in -j ACCEPT" ]]
  [[ "${lines[4]}" == "-A INPUT -i tesmora0 -m conntrack --ctstate INVALID,RELATED,ESTABLISHED -m comment --comment tesmora-tun-in -j ACCEPT" ]]
  # clear_tunnel_input removes duplicates, and the unconditional accept of
  # earlier versions, and leaves the rest.
  run library_run 'for i in 1 2 3; do accept_tunnel_input; iptables -I INPUT 1 -i tesmora0 -m conntrack --ctstate INVALID,RELATED,ESTABLISHED -m comment --comment tesmora-tun-in -j ACCEPT; done
    iptables -I INPUT 1 -i tesmora0 -m comment --comment tesmora-tun-in -j ACCEPT
    iptables -I ufw-before-input 1 -i tesmora0 -m comment --comment tesmora-tun-in -j ACCEPT
    clear_tunnel_input; echo "s=$?"; iptables -S INPUT; iptables -S ufw-before-input'
  echo "$output"
  [ "${lines[0]}" = "s=0" ]
  [[ "$output" != *tesmora-tun-in* ]]
  [[ "$output" == *"-A INPUT -j DROP"* && "$output" == *"-A ufw-before-input -j DROP"* ]]
  # Right after a clear, the accepts go in by what the clear's listing
  # showed: at position 1 of both chains, once each.
  run library_run 'iptables -I INPUT 1 -i tesmora0 -m conntrack --ctstate INVALID,RELATED,ESTABLISHED -m comment --comment tesmora-tun-in -j ACCEPT
    clear_tunnel_input; tunnel_input_cleared; accept_tunnel_input; iptables -S ufw-before-input; iptables -S INPUT'
  echo "$output"
  [ "$(grep -c -- 'tesmora-tun-in' <<<"$output")" = 2 ]
  [[ "${lines[1]}" == "-A ufw-before-input -i tesmora0 -m conntrack --ctstate INVALID,RELATED,ESTABLISHED -m comment --comment tesmora-tun-in -j ACCEPT" ]]
  [[ "${lines[4]}" == "-A INPUT -i tesmora0 -m conntrack --ctstate INVALID,RELATED,ESTABLISHED -m comment --comment tesmora-tun-in -j ACCEPT" ]]
}

@test "stop_path_adapt kills root's installed helper only, never look-alikes or itself" {
  printf '#!/bin/bash\nsleep 60\n' >"$H/pa.sh"
  in_client bash -c 'install -m 0755 /run/tesmora-test/pa.sh /var/lib/tesmoravpn/path-adapt.sh
    cp /var/lib/tesmoravpn/path-adapt.sh /var/lib/tesmoravpn/path-adapt.sh.bak
    setsid /var/lib/tesmoravpn/path-adapt.sh >/dev/null 2>&1 & echo $! >/tmp/real.pid
    setsid bash /var/lib/tesmoravpn/path-adapt.sh.bak >/dev/null 2>&1 & echo $! >/tmp/bak.pid
    setsid bash -c "sleep 60; :" /var/lib/tesmoravpn/path-adapt.sh >/dev/null 2>&1 & echo $! >/tmp/sleep.pid'
  as_user bash -c 'setsid bash /var/lib/tesmoravpn/path-adapt.sh >/dev/null 2>&1 & echo $! >/tmp/user.pid'
  # The guard's put-back as root's publisher starts it, here and in
  # another network namespace (which guards another firewall).
  local guard="timeout -k 2 20 /bin/bash /var/lib/tesmoravpn/path-adapt.sh guard"
  in_client bash -c "$guard >/dev/null 2>&1 & echo \$! >/tmp/guard.pid"
  _enter "$ROUTER_NS" "$H/ns/client" bash -c "$guard >/dev/null 2>&1 & echo \$! >/tmp/other-guard.pid"
  _wait_for 40 in_client test -s /tmp/user.pid
  # Each guard's group holds its helper and the tool the helper waits on.
  local g
  for g in guard other-guard; do
    _wait_for 200 bash -c '[[ "$(pgrep -g "$1" | wc -l)" -ge 3 ]]' _ "$(in_client cat "/tmp/$g.pid")"
  done
  # The caller itself runs as the helper, with a subshell of its own.
  cat "$REPO_ROOT/scripts/lib/basics.sh" "$REPO_ROOT/scripts/lib/underlay_routes.sh" >"$H/self.sh"
  printf '%s\n' '( sleep 30 ) & sub=$!' 'stop_path_adapt' 'kill -0 "$sub" && echo sub-alive; kill "$sub"' 'echo self-alive' >>"$H/self.sh"
  # Put in place by a rename: a copy started above that has not read its
  # script yet (a busy machine) keeps reading the old one.
  in_client bash -c 'cp /run/tesmora-test/self.sh /var/lib/tesmoravpn/.pa.new && mv -f /var/lib/tesmoravpn/.pa.new /var/lib/tesmoravpn/path-adapt.sh'
  run in_client bash /var/lib/tesmoravpn/path-adapt.sh
  echo "$output"
  [[ "$output" == *sub-alive* && "$output" == *self-alive* ]]
  # The running copy was not spared by its name alone: the earlier real one went.
  in_client bash -c 'end=$((SECONDS + 60)); while ((SECONDS < end)); do kill -0 "$(cat /tmp/real.pid)" 2>/dev/null || exit 0; sleep 0.05; done; exit 1'
  run in_client bash -c 'kill -0 "$(cat /tmp/bak.pid)" && kill -0 "$(cat /tmp/sleep.pid)" && kill -0 "$(cat /tmp/user.pid)" && echo alive'
  [ "$output" = alive ]
  # The guard's put-back of this namespace went whole, with the stop;
  # the other namespace's runs on.
  local pid
  g="$(in_client cat /tmp/guard.pid)"
  for pid in $(pgrep -g "$g"); do
    ! grep -qs '^State:[[:space:]]*[^[:space:]Z]' "/proc/$pid/status" || { echo "left of the guard's group: $pid" >&2; return 1; }
  done
  g="$(in_client cat /tmp/other-guard.pid)"
  kill -0 "$g"
  [ "$(pgrep -g "$g" | wc -l)" -ge 3 ]
}

@test "NetworkManager hold and release round trip, and what a failed release leaves" {
  harness_start_nm true
  run library_run 'hold_nm_connectivity; cat /var/lib/tesmoravpn/nm-connectivity.held; stat -c %a /var/lib/tesmoravpn/nm-connectivity.held'
  [ "${lines[0]}" = true ]
  [ "${lines[1]}" = 644 ]
  [ "$(nm_connectivity_check)" = "b false" ]
  # A second hold keeps the first value to give back.
  library_run hold_nm_connectivity
  [ "$(in_client cat /var/lib/tesmoravpn/nm-connectivity.held)" = true ]
  # A release whose set-property fails keeps the stamp for the next try.
  printf '#!/bin/bash\n[[ "$1" == set-property ]] && exit 1\nexec /usr/bin/busctl "$@"\n' >"$H/busctl"
  in_client bash -c 'mkdir -p /run/failbin; install -m 0755 /run/tesmora-test/busctl /run/failbin/busctl'
  library_run 'PATH=/run/failbin:$PATH release_nm_connectivity'
  [ "$(in_client cat /var/lib/tesmoravpn/nm-connectivity.held)" = true ]
  [ "$(nm_connectivity_check)" = "b false" ]
  library_run release_nm_connectivity
  [ "$(nm_connectivity_check)" = "b true" ]
  run in_client test -e /var/lib/tesmoravpn/nm-connectivity.held
  [ "$status" -ne 0 ]
  # Check already off: "false" is stored and given back.
  in_client busctl set-property org.freedesktop.NetworkManager /org/freedesktop/NetworkManager \
    org.freedesktop.NetworkManager ConnectivityCheckEnabled b false
  library_run hold_nm_connectivity
  [ "$(in_client cat /var/lib/tesmoravpn/nm-connectivity.held)" = false ]
  library_run release_nm_connectivity
  [ "$(nm_connectivity_check)" = "b false" ]
  # Junk in the stamp: removed, nothing written to NetworkManager.
  in_client bash -c 'echo "true; reboot" >/var/lib/tesmoravpn/nm-connectivity.held'
  library_run release_nm_connectivity
  [ "$(nm_connectivity_check)" = "b false" ]
  run in_client test -e /var/lib/tesmoravpn/nm-connectivity.held
  [ "$status" -ne 0 ]
}

@test "NetworkManager absent: no stamp, nothing held" {
  run library_run 'hold_nm_connectivity; echo "s=$?"; ls -A /var/lib/tesmoravpn'
  [ "$output" = "s=0" ]
}

@test "DNS apply then restore leaves the resolver and resolv.conf as they were" {
  in_client bash -c 'ip link add tesmora0 type veth peer name tsm-peer; ip link add veth9 type veth peer name veth9p; resolvectl revert tesmora0; mkdir -p '"$STATE"'
    printf "endpoint_ip=1.2.3.4\n" >'"$STATE"'/iface.meta'
  in_client bash -c 'resolvectl default-route veth9 true'
  snapshot before
  run library_run 'apply_tunnel_dns 10.0.0.1 up1 "$1/iface.meta.links"; echo "s=$?"
    apply_tunnel_dns 10.0.0.1 up1 "$1/iface.meta.links"
    apply_tunnel_dns 10.0.0.1 veth9 "$1/iface.meta.links"
    cat "$1/iface.meta.links"; cat "$1/iface.meta"
    resolvectl status tesmora0; resolvectl status up1' "$STATE"
  echo "$output"
  [ "${lines[0]}" = "s=0" ]
  [ "${lines[1]}" = up1 ]
  [ "${lines[2]}" = endpoint_ip=1.2.3.4 ]
  [ "${lines[3]}" = gw_if=up1 ]
  [[ "$output" == *"Link 0 (tesmora0)"*"+DefaultRoute"*"DNS Servers: 10.0.0.1"*"DNS Domain: ~."*"Link 0 (up1)"*"-DefaultRoute"*"DNS Servers: $SERVER_IP"* ]]
  [ "$(cat "$H/standin/resolved/veth9/default_route")" = true ]
  run library_run 'restore_tesmora_dns "$1/iface.meta.links" "$1/iface.meta.dns" "$1/iface.meta" up1; echo "s=$?"; ls -A "$1"' "$STATE"
  [ "$output" = "s=0" ]
  assert_snapshot before
  # Bad server texts are refused before any command runs.
  : >"$H/standin/calls/resolvectl"
  run library_run 'apply_tunnel_dns "10.0.0.1 1.1.1.1" up1 /tmp/l; echo "s=$?"; apply_tunnel_dns "10.0.0.1;x" up1 /tmp/l; echo "s=$?"'
  [ "$output" = $'s=1\ns=1' ]
  [ -z "$(standin_calls resolvectl)" ]
}

@test "a link that stays stuck keeps the three record files for a later try" {
  in_client bash -c 'ip link add tesmora0 type veth peer name tsm-peer; mkdir -p '"$STATE"'; echo "nameserver 9.9.9.9" >'"$STATE"'/iface.meta.dns'
  library_run 'apply_tunnel_dns 10.0.0.1 up1 "$1/iface.meta.links"' "$STATE"
  touch "$H/standin/resolved/up1/stuck"
  run library_run 'restore_tesmora_dns "$1/iface.meta.links" "$1/iface.meta.dns" "$1/iface.meta" up1; ls "$1"' "$STATE"
  echo "$output"
  [ "$output" = $'iface.meta\niface.meta.dns\niface.meta.links' ]
  [[ "$(standin_calls nmcli)" == *"device reapply up1"* ]]
  [[ "$(standin_calls systemctl)" == *"reload NetworkManager"* ]]
  # Once the link lets go, the next restore removes them.
  rm "$H/standin/resolved/up1/stuck"
  run library_run 'restore_tesmora_dns "$1/iface.meta.links" "$1/iface.meta.dns" "$1/iface.meta" ""; ls -A "$1"' "$STATE"
  [ -z "$output" ]
  [ "$(cat "$H/standin/resolved/up1/default_route")" = true ]
}

@test "a link with no DNS server of its own is left as the resolver had it by the apply, a network change and the restore" {
  in_client bash -c 'ip link add tesmora0 type veth peer name tsm-peer; mkdir -p '"$STATE"
  rm "$H/standin/resolved/up1/dns"
  echo false >"$H/standin/resolved/up1/default_route"
  : >"$H/standin/calls/resolvectl"
  library_run 'apply_tunnel_dns 10.0.0.1 up1 "$1/iface.meta.links"; give_link_route_back "$1/iface.meta.links" up1' "$STATE"
  [ "$(in_client cat "$STATE/iface.meta")" = gw_if=up1 ]
  in_client test ! -e "$STATE/iface.meta.links"
  library_run 'restore_tesmora_dns "$1/iface.meta.links" "$1/iface.meta.dns" "$1/iface.meta" up1' "$STATE"
  [[ "$(standin_calls resolvectl)" != *"default-route up1"* ]]
  [ "$(cat "$H/standin/resolved/up1/default_route")" = false ]
  # A link this program took off is given back by a network change.
  library_run 'apply_tunnel_dns 10.0.0.1 up2 "$1/iface.meta.links"; give_link_route_back "$1/iface.meta.links" up2' "$STATE"
  [ "$(cat "$H/standin/resolved/up2/default_route")" = true ]
  [[ "$(standin_calls resolvectl)" == *"default-route up2 false"*"default-route up2 true"* ]]
}

@test "links file: each valid link restored once, in order of first appearance" {
  in_client bash -c 'ip link add tesmora0 type veth peer name tsm-peer; mkdir -p '"$STATE"'; printf "up2\nup1\nbad link\nup2\nwg0\nup1" >'"$STATE"'/iface.meta.links'
  echo false >"$H/standin/resolved/up1/default_route"
  echo false >"$H/standin/resolved/up2/default_route"
  : >"$H/standin/calls/resolvectl"
  library_run 'restore_tesmora_dns "$1/iface.meta.links" "$1/iface.meta.dns" "$1/iface.meta" up1' "$STATE"
  run grep '^default-route' "$H/standin/calls/resolvectl"
  [ "$output" = $'default-route up2 true\ndefault-route up1 true' ]
}

@test "resolv.conf fallback: verified backup kept across bring-ups, written back by a rename, link included" {
  local plain
  plain=$(in_client cat /etc/resolv.conf)
  in_client mkdir -p "$STATE"
  # Without resolvectl (not on this PATH) the fallback runs.
  run library_run 'PATH=/usr/sbin:/usr/bin; apply_tunnel_dns 10.0.0.1 up1 "$1/iface.meta.links" || echo no-resolved
    resolver_fallback 10.0.0.1 "$1/iface.meta.dns"; echo "s=$?"; cat /etc/resolv.conf
    resolver_fallback 10.0.0.2 "$1/iface.meta.dns"; cat /etc/resolv.conf; cat "$1/iface.meta.dns"
    PATH=/usr/sbin:/usr/bin restore_tesmora_dns "$1/iface.meta.links" "$1/iface.meta.dns" "$1/iface.meta" up1
    cat /etc/resolv.conf; ls -A "$1"; test -L /etc/resolv.conf || echo regular' "$STATE"
  echo "$output"
  [ "${lines[0]}" = no-resolved ]
  [ "${lines[1]}" = "s=0" ]
  [ "${lines[2]}" = "nameserver 10.0.0.1" ]
  [ "${lines[3]}" = "nameserver 10.0.0.2" ]
  [ "${lines[4]}" = "$plain" ]
  [ "${lines[5]}" = "$plain" ]
  [ "${lines[6]}" = regular ]

  # resolv.conf as a link: the link itself comes back, its target untouched.
  in_client bash -c 'mkdir -p /run/resolve; printf "# managed\nnameserver 127.0.0.53\noptions edns0\n" >/run/resolve/stub.conf
    ln -sf ../run/resolve/stub.conf /etc/resolv.conf'
  snapshot link
  run library_run 'resolver_fallback 10.0.0.1 "$1/iface.meta.dns"; echo "s=$?"; test -L /etc/resolv.conf || cat /etc/resolv.conf
    cat /run/resolve/stub.conf | head -n1
    PATH=/usr/sbin:/usr/bin restore_tesmora_dns "$1/iface.meta.links" "$1/iface.meta.dns" "$1/iface.meta" ""
    readlink /etc/resolv.conf; ls -A "$1"' "$STATE"
  echo "$output"
  [ "${lines[0]}" = "s=0" ]
  [ "${lines[1]}" = "nameserver 10.0.0.1" ]
  [ "${lines[2]}" = "# managed" ]
  [ "${lines[3]}" = ../run/resolve/stub.conf ]
  [ "${#lines[@]}" -eq 4 ]
  assert_snapshot link

  # No backup can be made: resolv.conf is left alone.
  run library_run 'rm -f /etc/resolv.conf; ln -s /run/missing /etc/resolv.conf
    resolver_fallback 10.0.0.1 "$1/iface.meta.dns"; echo "s=$?"; readlink /etc/resolv.conf; ls -A "$1"' "$STATE"
  [ "$output" = $'s=1\n/run/missing' ]
}

@test "resolv.conf bind-mounted over: written in place by the fallback and by the restore" {
  in_client bash -c 'mkdir -p '"$STATE"'; cp /etc/resolv.conf /run/resolv.bound; mount --bind /run/resolv.bound /etc/resolv.conf'
  local plain inode
  plain="$(in_client cat /etc/resolv.conf)"
  inode="$(in_client stat -c %i /etc/resolv.conf)"
  run library_run 'resolver_fallback 10.0.0.1 "$1/iface.meta.dns"; echo "s=$?"; cat /run/resolv.bound; stat -c %i /etc/resolv.conf
    PATH=/usr/sbin:/usr/bin restore_tesmora_dns "$1/iface.meta.links" "$1/iface.meta.dns" "$1/iface.meta" ""
    cat /etc/resolv.conf; stat -c %i /etc/resolv.conf; echo "left:" $(ls -A "$1") $(ls -A /etc | grep -c "^\.resolv")' "$STATE"
  echo "$output"
  [ "${lines[0]}" = "s=0" ]
  [ "${lines[1]}" = "nameserver 10.0.0.1" ]
  [ "${lines[2]}" = "$inode" ]
  [ "${lines[3]}" = "$plain" ]
  [ "${lines[4]}" = "$inode" ]
  [ "${lines[5]}" = "left: 0" ]
  in_client grep -q ' /etc/resolv.conf ' /proc/self/mountinfo
  # Read-only: the fallback fails and leaves no backup behind.
  in_client mount -o remount,bind,ro /etc/resolv.conf
  run library_run 'resolver_fallback 10.0.0.1 "$1/iface.meta.dns"; echo "s=$?"; ls -A "$1"; cat /etc/resolv.conf' "$STATE"
  [ "$output" = "s=1"$'\n'"$plain" ]
}

@test "resolv.conf keeps its mode and owner; a backup left from another network is not restored" {
  in_client bash -c 'mkdir -p '"$STATE"'; chown root:adm /etc/resolv.conf; chmod 0640 /etc/resolv.conf'
  local plain
  plain="$(in_client cat /etc/resolv.conf)"
  run library_run 'resolver_fallback 10.0.0.1 "$1/iface.meta.dns"; echo "s=$?"; stat -c "%a %U %G" /etc/resolv.conf
    PATH=/usr/sbin:/usr/bin restore_tesmora_dns "$1/iface.meta.links" "$1/iface.meta.dns" "$1/iface.meta" ""
    stat -c "%a %U %G" /etc/resolv.conf; cat /etc/resolv.conf' "$STATE"
  echo "$output"
  [ "${lines[0]}" = "s=0" ]
  [ "${lines[1]}" = "640 root adm" ]
  [ "${lines[2]}" = "640 root adm" ]
  [ "${lines[3]}" = "$plain" ]

  # A connection that was never torn down left its backup (of a link, even);
  # the machine has since joined a network with a resolver of its own.
  in_client bash -c 'printf "nameserver 9.9.9.9\n" >'"$STATE"'/iface.meta.dns; echo ../run/old >'"$STATE"'/iface.meta.dns.link
    printf "# new network\nnameserver 192.0.2.53\n" >/etc/resolv.conf'
  run library_run 'resolver_fallback 10.0.0.1 "$1/iface.meta.dns"; echo "s=$?"
    resolver_fallback 10.0.0.1 "$1/iface.meta.dns"; cat /etc/resolv.conf
    PATH=/usr/sbin:/usr/bin restore_tesmora_dns "$1/iface.meta.links" "$1/iface.meta.dns" "$1/iface.meta" ""
    test -L /etc/resolv.conf && echo link; cat /etc/resolv.conf; ls -A "$1"' "$STATE"
  echo "$output"
  [ "$output" = $'s=0\nnameserver 10.0.0.1\n# new network\nnameserver 192.0.2.53' ]
}

# /etc/resolv.conf as the restore must give it back: the link itself
# (target and owner) when it is one; mode, owner and bytes of the file it
# names; and the inode where the file must stay itself (a link's target,
# a mount point).
RESOLV_STATE='resolv_state() {
  local f=/etc/resolv.conf
  if [[ -L "$f" ]]; then printf "link %s %s\n" "$(readlink -- "$f")" "$(stat -c %u:%g -- "$f")"; stat -L -c "inode %i" -- "$f"; fi
  awk "\$5 == \"/etc/resolv.conf\" { exit 1 }" /proc/self/mountinfo || stat -c "inode %i" -- "$f"
  stat -L -c "%a %u:%g" -- "$f"; sha256sum <"$f"
}
'

@test "resolv.conf fallback: any file comes back exactly after two fallbacks, link, mount, mode and owner included" {
  local name setup
  in_client mkdir -p "$STATE" /run/resolve
  while IFS='|' read -r name setup; do
    run library_run "$RESOLV_STATE"'
      umount /etc/resolv.conf 2>/dev/null; rm -f /etc/resolv.conf; bash -c "$2" || exit 9
      before="$(resolv_state)"
      resolver_fallback 10.0.0.1 "$1/iface.meta.dns"; a=$?
      resolver_fallback 10.0.0.2 "$1/iface.meta.dns"; b=$?
      tunnel="$(cat /etc/resolv.conf)"
      PATH=/usr/sbin:/usr/bin restore_tesmora_dns "$1/iface.meta.links" "$1/iface.meta.dns" "$1/iface.meta" ""; c=$?
      echo "$a$b$c $tunnel"
      after="$(resolv_state)"
      [[ "$after" == "$before" ]] && echo same || printf "before:\n%s\nafter:\n%s\n" "$before" "$after"
      ls -A "$1"' "$STATE" "$setup"
    [ "$output" = $'000 nameserver 10.0.0.2\nsame' ] || { echo "$name: $output" >&2; return 1; }
  done <<'ROWS'
leading blanks|printf "nameserver 192.0.2.53\n  search example.test\n\toptions edns0\n" >/etc/resolv.conf
unknown keyword, group and mode|printf "lookup file bind\nnameserver 192.0.2.53\n" >/etc/resolv.conf; chown root:adm /etc/resolv.conf; chmod 0640 /etc/resolv.conf
comments, another owner|printf "# from the network\n; old style\nnameserver 192.0.2.53 # inline\n" >/etc/resolv.conf; chown 65534:65534 /etc/resolv.conf; chmod 0600 /etc/resolv.conf
no final newline|printf "nameserver 192.0.2.53\nsearch example.test" >/etc/resolv.conf; chmod 0664 /etc/resolv.conf
NUL and high bytes|printf "nameserver 192.0.2.53\n\0\377\376 caf\303\251\n\0" >/etc/resolv.conf
empty|: >/etc/resolv.conf
relative link, owned by another user|printf "  search example.test\nnameserver 127.0.0.53\n" >/run/resolve/stub.conf; ln -s ../run/resolve/stub.conf /etc/resolv.conf; chown -h 65534:65534 /etc/resolv.conf
absolute link|printf "lookup file bind\n\0" >/run/resolve/abs.conf; chmod 0640 /run/resolve/abs.conf; ln -s /run/resolve/abs.conf /etc/resolv.conf
writable bind mount|printf "nameserver 192.0.2.53\n  search example.test" >/run/resolve/bound; chmod 0604 /run/resolve/bound; touch /etc/resolv.conf; mount --bind /run/resolve/bound /etc/resolv.conf
ROWS
}

@test "a restore that cannot write keeps the backup and says so; the next one gives the file back" {
  local name setup ro rw
  in_client mkdir -p "$STATE" /run/resolve
  while IFS='|' read -r name setup ro rw; do
    run library_run "$RESOLV_STATE"'
      bash -c "$2" || exit 9
      before="$(resolv_state)"
      resolver_fallback 10.0.0.1 "$1/iface.meta.dns" || exit 8
      bash -c "$3" || exit 7
      PATH=/usr/sbin:/usr/bin restore_tesmora_dns "$1/iface.meta.links" "$1/iface.meta.dns" "$1/iface.meta" "" 2>&1
      echo "s=$?"; cat /etc/resolv.conf; ls "$1"
      bash -c "$4" || exit 6
      PATH=/usr/sbin:/usr/bin restore_tesmora_dns "$1/iface.meta.links" "$1/iface.meta.dns" "$1/iface.meta" ""
      echo "s=$?"
      [[ "$(resolv_state)" == "$before" ]] && echo same
      ls -A "$1"' "$STATE" "$setup" "$ro" "$rw"
    local kept=$'iface.meta.dns\niface.meta.dns.attr'
    [[ "$name" == link ]] && kept+=$'\niface.meta.dns.link'
    [ "$output" = "Could not restore /etc/resolv.conf; its saved copy is kept for the next try"$'\ns=1\nnameserver 10.0.0.1\n'"$kept"$'\ns=0\nsame' ] ||
      { echo "$name: $output" >&2; return 1; }
  done <<'ROWS'
file|printf "  search example.test\nnameserver 192.0.2.53\n" >/etc/resolv.conf|mount --bind /etc /etc && mount -o remount,bind,ro /etc|umount /etc
link|printf "lookup file bind\n" >/run/resolve/stub.conf; rm -f /etc/resolv.conf; ln -s ../run/resolve/stub.conf /etc/resolv.conf|mount --bind /etc /etc && mount -o remount,bind,ro /etc|umount /etc
mount|printf "lookup file bind\n" >/run/resolve/bound; rm -f /etc/resolv.conf; touch /etc/resolv.conf; mount --bind /run/resolve/bound /etc/resolv.conf|mount -o remount,bind,ro /etc/resolv.conf|mount -o remount,bind,rw /etc/resolv.conf
ROWS

  # A copy changed after it was made holds nothing of the user's file: it is
  # not written back.
  run library_run 'printf "nameserver 192.0.2.53\n" >/etc/resolv.conf
    resolver_fallback 10.0.0.1 "$1/iface.meta.dns"; echo "s=$?"
    printf "nameserver 192.0.2.66\n" >"$1/iface.meta.dns"
    PATH=/usr/sbin:/usr/bin restore_tesmora_dns "$1/iface.meta.links" "$1/iface.meta.dns" "$1/iface.meta" "" 2>&1
    echo "s=$?"; cat /etc/resolv.conf; ls -A "$1"' "$STATE"
  [ "$output" = $'s=0\ns=0\nnameserver 10.0.0.1' ]
}

@test "forget_iface_conntrack drops the old path's entries by its address, others stay" {
  run in_client bash -c 'conntrack -I -s "$1" -d "$3" -p udp --sport 40000 --dport 51820 -t 120 &&
    conntrack -I -s "$2" -d "$3" -p udp --sport 40001 --dport 51820 -t 120' _ "$CLIENT_IP1" "$CLIENT_IP2" "$SERVER_IP"
  [ "$status" -eq 0 ] || skip "conntrack entries cannot be made here: $output"
  run library_run 'forget_iface_conntrack tesmora0; forget_iface_conntrack "bad if"; conntrack -L 2>/dev/null | wc -l
    prepare_repath up2 up1; conntrack -L 2>/dev/null'
  echo "$output"
  [ "${lines[0]}" = 2 ]
  [ "${#lines[@]}" -eq 2 ]
  [[ "${lines[1]}" == *"src=$CLIENT_IP2 "* ]]
}

@test "stealth_engine_ok: root's own file under root's own directories only" {
  in_client bash -c 'set -e
    mkdir -p /run/eng/ok/bin /run/eng/gw/bin /run/eng/usr/bin
    for d in ok gw usr; do printf "#!/bin/sh\n" >/run/eng/$d/bin/wstunnel; chmod 755 /run/eng/$d/bin/wstunnel; done
    chmod 755 /run/eng /run/eng/ok /run/eng/ok/bin /run/eng/usr /run/eng/usr/bin /run/eng/gw
    chmod 775 /run/eng/gw/bin
    chown 65534 /run/eng/usr/bin/wstunnel
    cp /run/eng/ok/bin/wstunnel /run/eng/ok/bin/plain; chmod 644 /run/eng/ok/bin/plain
    ln -s /run/eng/gw/bin/wstunnel /run/eng/ok/bin/link'
  local row path want
  for row in /run/eng/ok/bin/wstunnel:0 /run/eng/gw/bin/wstunnel:1 /run/eng/usr/bin/wstunnel:1 \
    /run/eng/ok/bin/plain:1 /run/eng/ok/bin/link:1 /run/eng/none:1; do
    path="${row%:*}" want="${row##*:}"
    run library_run "stealth_engine_ok '$path'"
    [ "$status" -eq "$want" ] || { echo "$path: status $status, wanted $want" >&2; return 1; }
  done
}
