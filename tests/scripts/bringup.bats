#!/usr/bin/env bats
# The bring-up end to end, as root in the test namespaces: a real
# wireguard-go on both sides, real nft/iptables, real sudo.

load harness/harness
load connect_setup
bats_require_minimum_version 1.5.0

setup() {
  harness_setup
  U="/home/$TEST_USER"
  # The server by name (the engine must get its address), and the IP-echo
  # host for the resolver stand-in, which does not resolve anything.
  in_client bash -c 'printf "%s %s\n%s %s\n" "$1" "$2" "$3" "$4" >>/etc/hosts' _ \
    "$SERVER_IP" "$WG_NAME" "$SERVICE_IP" "$IP_ECHO_HOST"
  user_files
  leak_allow udp "$SERVER_IP" "$WG_PORT"
}
teardown() { harness_teardown; }

# Root processes of the tunnel still running in the client's namespace.
tunnel_processes() {
  local pid
  for pid in $(ip netns pids "$CLIENT_NS"); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -E 'wireguard-go|wstunnel|handshake.sh|python3 -I -S' && :
  done
  return 0
}

# Nothing of a tunnel is left: routes, rules, links, firewall, DNS as in
# the snapshot NAME, no engine, no files, and the service reachable. Every
# check is chained: callers use it in a condition, where bats stops at
# nothing inside.
assert_clean() {
  local left=""
  # The resolver forgets a link that is gone; its stand-in keeps a file.
  rm -rf "$H/standin/resolved/tesmora0"
  assert_snapshot "$1" || left="routes, firewall or DNS"
  [[ -z "$(tunnel_processes)" ]] || left+=" processes: $(tunnel_processes)"
  left+="$(in_client ls -A "$STATE" | grep -v -x -e stealth-roam -e wstunnel.log -e fresh-read | tr '\n' ' ')"
  in_client test ! -e /run/wireguard/tesmora0.sock || left+=" socket"
  in_client curl -4 -fsS --max-time 5 -o /dev/null "https://$IP_ECHO_HOST/" || left+=" no internet"
  [[ -z "$left" ]] || {
    echo "left: $left" >&2
    return 1
  }
}

@test "a full bring-up: handshake, routes, kill switch, DNS, egress; nothing leaks, not even after the engine dies" {
  # A link planted at an old log name in /tmp is never followed.
  in_client bash -c 'echo keep >/etc/tesmora-canary; ln -s /etc/tesmora-canary /tmp/tesmora-wg-go.log'
  saved="$(in_client stat -c '%i %y' "$U/wg.conf")"
  run connect
  [ "$status" -eq 0 ]
  [ "$output" = "ok iface=tesmora0 engine=userspace" ]
  [ "$(in_client cat /etc/tesmora-canary)" = keep ]
  # The saved files already name the endpoint dialled: left as they are.
  [ "$(in_client stat -c '%i %y' "$U/wg.conf")" = "$saved" ]

  run in_client cat "$STATE/iface.meta"
  [ "${#lines[@]}" -eq 16 ]
  [ "$(printf '%s\n' "${lines[@]}" | cut -d= -f1 | tr '\n' ' ')" = "endpoint_ip endpoint endpoint_lan endpoint_wan gateway iface gw_if underlay_src dns stealth_remote stealth_prefix wstunnel_bin api_ip stealth_bound engine allow_lan " ]
  [ "${lines[0]}" = "endpoint_ip=$SERVER_IP" ]
  [ "${lines[1]}" = "endpoint=$WG_NAME:$WG_PORT" ]
  [ "${lines[4]}" = "gateway=$GW1" ]
  [ "${lines[7]}" = "underlay_src=$CLIENT_IP1" ]
  [ "${lines[14]}" = "engine=userspace" ]
  [ "$(in_client stat -c '%U %a' "$STATE/iface.meta")" = "root 644" ]
  [ "$(in_client cat "$STATE/iface")" = tesmora0 ]

  # The engine runs from root's own copy and got the address, not the name.
  pid="$(in_client cat "$STATE/wireguard-go.pid")"
  [ "$(readlink "/proc/$pid/exe")" = /var/lib/tesmoravpn/bin/wireguard-go ]
  [ "$(in_client stat -c '%U:%G %a' /var/lib/tesmoravpn/bin /var/lib/tesmoravpn/bin/wireguard-go)" = "root:root 755
root:root 755" ]
  in_client wg show tesmora0 endpoints | grep -q "$SERVER_IP:$WG_PORT"
  # What outlives the script stops on a plain TERM: none of it was started
  # with the signal ignored.
  _wait_for 100 in_client test -s "$STATE/handshake.pid"
  for p in "$pid" "$(in_client cat "$STATE/handshake.pid")"; do
    (((0x$(awk '/^SigIgn:/ {print $2}' "/proc/$p/status") & 0x4000) == 0)) || { echo "$p ignores TERM" >&2; return 1; }
  done
  # uapi.txt, which holds the key, is gone; wg.conf stays the user's.
  run in_client test -e "$U/uapi.txt"
  [ "$status" -ne 0 ]
  [ "$(in_client stat -c '%U %a' "$U/wg.conf")" = "$TEST_USER 600" ]
  # Logs: root-only directory, each file 0600.
  [ "$(in_client stat -c '%U %a' /var/lib/tesmoravpn/log)" = "root 700" ]
  [ -z "$(in_client find /var/lib/tesmoravpn/log -type f ! -perm 0600)" ]

  # Routes and both kill-switch layers.
  in_client ip route show dev tesmora0 | grep -q '^0.0.0.0/1'
  in_client ip route show dev tesmora0 | grep -q '^128.0.0.0/1'
  in_client ip route show | grep -q 'blackhole default proto 117 metric 1'
  in_client ip -6 route show | grep -q '^blackhole default.* metric 1 '
  in_client nft list table inet tesmoravpn_killswitch | grep -q "ip daddr $SERVER_IP udp dport $WG_PORT meta skuid 0 accept"
  # The tunnel input accept made before the kill switch went up is still there.
  in_client iptables -S INPUT | grep -q -- '-i tesmora0 .*tesmora-tun-in -j ACCEPT'
  # DNS went to the tunnel through the resolver tool.
  [ "$(cat "$H/standin/resolved/tesmora0/dns")" = 10.0.0.1 ]

  # Traffic flows through the tunnel; nothing else leaves.
  leak_reset
  in_client curl -4 -fsS --max-time 5 -o /dev/null "https://$IP_ECHO_HOST/"
  in_client dig +time=1 +tries=1 @10.0.0.1 "$DNS_TEST_NAME" | grep -q NXDOMAIN
  run in_client dig +time=1 +tries=1 "@$SERVER_IP" "$DNS_TEST_NAME"
  assert_no_leak
  in_client kill -9 "$pid"
  sleep 0.5
  run in_client curl -4 -fsS --max-time 3 -o /dev/null "https://$IP_ECHO_HOST/"
  [ "$status" -ne 0 ]
  run in_client ping -c 2 -W 1 "$SERVICE_IP"
  run in_client dig +time=1 +tries=1 "@$SERVER_IP" "$DNS_TEST_NAME"
  assert_no_leak

  # The drop-in grants exactly the installed helpers.
  [ "$(in_client stat -c '%U %a' /etc/sudoers.d/tesmoravpn-soft)" = "root 440" ]
  run user_sudo -l
  [ "$(grep -o '/var/lib/tesmoravpn/[a-z-]*\.sh' <<<"$output" | tr '\n' ' ')" = "/var/lib/tesmoravpn/path-adapt.sh /var/lib/tesmoravpn/teardown.sh /var/lib/tesmoravpn/recover-swap.sh /var/lib/tesmoravpn/reconnect.sh " ]
}

# A replacing bring-up in the background (its output in $H/again.out and
# .err) while the desktop user tries every road out, and root asks the
# network's resolver, until it ends; its status in REPLACE_STATUS. No name
# lookup may leave outside the tunnel meanwhile, not even the bring-up's
# own: the leak detector counts every one.
replace_with_probes() { # [NAME=VALUE…]
  local pid probes=0
  render "$H/again.sh" "$@"
  harness_render "$H/wrap-again.sh" wrap <"$H/again.sh"
  leak_reset
  as_pkexec_script "$H/wrap-again.sh" >"$H/again.out" 2>"$H/again.err" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    user_probes
    probes=$((probes + 1))
    # Paced: the probes must not starve the bring-up on a busy machine.
    sleep 0.3
  done
  REPLACE_STATUS=0
  wait "$pid" || REPLACE_STATUS=$?
  ((probes > 0))
}

# A zombie's command line is empty: it counts as gone.
engine_gone() { [[ ! -e "/proc/$1" || "$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null)" != *wireguard-go* ]]; }

user_probes() {
  as_user timeout 3 curl -4 -s --max-time 1 -o /dev/null "https://$IP_ECHO_HOST/" || true
  as_user timeout 3 ping -n -c 1 -W 1 "$SERVICE_IP" >/dev/null 2>&1 || true
  as_user timeout 3 bash -c "echo x >/dev/udp/$SERVER_IP/$WG_PORT" 2>/dev/null || true
  in_client timeout 3 dig +time=1 +tries=1 "@$SERVER_IP" "$DNS_TEST_NAME" >/dev/null 2>&1 || true
}

@test "a second bring-up replaces the first without a moment unblocked; without the resolver tool resolv.conf carries the tunnel's DNS" {
  run connect
  [ "$output" = "ok iface=tesmora0 engine=userspace" ] || { echo "first bring-up: status $status: $output" >&2; return 1; }
  first="$(in_client cat "$STATE/wireguard-go.pid")"
  cp "$H/standin/resolved/up1/default_route" "$H/up1.route"
  standin_fail resolvectl-dns
  user_files
  in_client cp /etc/resolv.conf /run/tesmora-test/resolv.before
  replace_with_probes
  [ "$REPLACE_STATUS" -eq 0 ] || { cat "$H/again.err" >&2; return 1; }
  [ "$(cat "$H/again.out")" = "ok iface=tesmora0 engine=userspace" ]
  assert_no_leak
  # The bring-up kills an engine slow to stop and goes on: it is gone
  # soon after, not at once.
  _wait_for 200 engine_gone "$first" || { echo "the first engine still runs" >&2; return 1; }
  # The first tunnel's DNS was given back before the second applied its own.
  [ "$(cat "$H/standin/resolved/up1/default_route")" = true ]
  [ "$(in_client cat /etc/resolv.conf)" = "nameserver 10.0.0.1" ]
  in_client cmp /run/tesmora-test/resolv.before "$STATE/iface.meta.dns"
  in_client curl -4 -fsS --max-time 5 -o /dev/null "https://$IP_ECHO_HOST/"
  # The replacement's own exceptions went with it.
  run in_client nft list table inet tesmoravpn_killswitch
  [[ "$output" != *tesmora-lookup* ]]
}

@test "a replacement with no record of the last connect learns its names through the running tunnel, none outside it" {
  run connect
  [ "$output" = "ok iface=tesmora0 engine=userspace" ] || { echo "first bring-up: status $status: $output" >&2; return 1; }
  # The server moved to a name only a resolver inside the tunnel knows (the
  # new configuration's), and the last connect's record is gone: nothing
  # but that resolver answers the server's name or the API's.
  in_server bash -c 'ip addr add 10.0.0.53/32 dev wgs0 &&
    dnsmasq --no-resolv --no-hosts --no-poll --pid-file= --user=root --group=root --bind-dynamic \
      --listen-address=10.0.0.53 --local=/invalid/ --address=/wg-moved.tesmora.test/"$1" --address=/"$2"/"$3" \
      --log-facility=/run/tesmora-test/moved-dns.log' _ "$SERVER_IP" "$API_HOST" "$SERVICE_IP"
  in_client rm -f "$STATE/iface.meta"
  run in_client getent -s files ahostsv4 "$API_HOST"
  [ "$status" -ne 0 ]
  user_files
  replace_with_probes DNS=10.0.0.53 ENDPOINT=wg-moved.tesmora.test:"$WG_PORT"
  [ "$REPLACE_STATUS" -eq 0 ] || { cat "$H/again.err" >&2; return 1; }
  [ "$(cat "$H/again.out")" = "ok iface=tesmora0 engine=userspace" ]
  assert_no_leak
  run in_client cat "$STATE/iface.meta"
  [[ "$output" == *$'\n'"endpoint=wg-moved.tesmora.test:$WG_PORT"$'\n'* && "$output" == *$'\n'"api_ip=$SERVICE_IP"$'\n'* ]] ||
    { echo "$output" >&2; return 1; }
  in_client ping -n -c 1 -W 3 "$WG_SERVER_ADDR" >/dev/null
}

@test "a replacement whose server does not answer keeps the machine blocked throughout and after, and says so; the cleanup lifts it" {
  run connect
  [ "$output" = "ok iface=tesmora0 engine=userspace" ]
  # The server no longer knows this key: no handshake.
  user_files "$CLIENT_PUBLIC"
  replace_with_probes
  [ "$REPLACE_STATUS" -eq 1 ]
  [ "$(head -n 1 "$H/again.err")" = "WireGuard handshake with the VPN server failed; the internet stays blocked until you connect again or restore it" ] ||
    { cat "$H/again.err" >&2; return 1; }
  assert_no_leak
  # Blocked as a kill switch left behind: no tunnel, a kill switch with
  # nothing but loopback and DHCP, both blackholes.
  run in_client ip link show tesmora0
  [ "$status" -ne 0 ]
  run in_client nft list table inet tesmoravpn_killswitch
  [ "$status" -eq 0 ]
  [[ "$output" == *"$(dhcp_accepts nft)"* ]] || { echo "$output" >&2; return 1; }
  output="$(grep -vF -- "$(dhcp_accepts nft)" <<<"$output")"
  [[ "$output" != *skuid* && "$output" != *mark* && "$output" != *'oifname "tesmora0" accept'* ]] || { echo "$output" >&2; return 1; }
  in_client ip route show | grep -q '^blackhole default proto 117 metric 1'
  in_client ip -6 route show | grep -q '^blackhole default.* proto 117 metric 1'
  leak_reset
  user_probes
  in_client timeout 3 curl -4 -s --max-time 1 -o /dev/null "https://$IP_ECHO_HOST/" || true
  assert_no_leak

  # A signal to the next attempt, while it waits for the handshake, ends
  # it the same way. The failed attempt took the key files with it: the
  # client writes them before every attempt.
  user_files "$CLIENT_PUBLIC"
  render "$H/scripts/up.sh"
  # shellcheck disable=SC2016 # expanded inside
  in_client setsid bash -c 'echo "$$" >/run/tesmora-test/sig.pid; exec bash /run/tesmora-test/scripts/up.sh' \
    >"$H/sig.out" 2>"$H/sig.err" &
  pid=$!
  _wait_for 400 in_client test -S /run/wireguard/tesmora0.sock
  kill -TERM "$(cat "$H/sig.pid")"
  status=0
  wait "$pid" || status=$?
  [ "$status" -eq 1 ]
  [ "$(cat "$H/sig.err")" = "Could not start the tunnel; the internet stays blocked until you connect again or restore it" ] ||
    { cat "$H/sig.err" >&2; return 1; }
  run in_client nft list table inet tesmoravpn_killswitch
  [ "$status" -eq 0 ]
  output="$(grep -vF -- "$(dhcp_accepts nft)" <<<"$output")"
  [[ "$output" != *skuid* && "$output" != *'oifname "tesmora0" accept'* ]] || { echo "$output" >&2; return 1; }
  in_client ip route show | grep -q '^blackhole default proto 117 metric 1'
  run in_client ip link show tesmora0
  [ "$status" -ne 0 ]
  # The publisher that guards the blocked machine takes TERM: it did not
  # start with the signals the failing script ignores.
  _wait_for 100 in_client test -s "$STATE/handshake.pid"
  # shellcheck disable=SC2016 # expanded inside
  in_client bash -c 'p="$(cat "$1/handshake.pid")" && m="$(sed -n "s/^SigIgn:[[:space:]]*//p" "/proc/$p/status")" &&
    [[ "$m" =~ ^[0-9a-f]+$ ]] && (((16#$m & 0x4000) == 0))' _ "$STATE" || { echo "the publisher ignores TERM" >&2; return 1; }

  # Restore internet: the package's cleanup.
  harness_render "$H/pkg.sh" sample killswitch-cleanup.sh
  as_root_script "$H/pkg.sh"
  run in_client bash -c 'nft list ruleset; ip route show table all; ip -6 route show table all'
  [[ "$output" != *tesmora* && "$output" != *blackhole* ]] || { echo "$output" >&2; return 1; }
  as_user curl -4 -fsS --max-time 5 -o /dev/null "https://$IP_ECHO_HOST/"
}

@test "iptables road: a replacement swaps the chain without a gap, and a failed one leaves it blocking" {
  in_client bash -c 'mkdir -p /run/sbin.orig /run/sbin.new && mount --bind /usr/sbin /run/sbin.orig &&
    for f in /run/sbin.orig/*; do [[ "${f##*/}" == nft ]] || ln -s "$f" /run/sbin.new/; done &&
    mount --bind /run/sbin.new /usr/sbin'
  run connect
  [ "$output" = "ok iface=tesmora0 engine=userspace" ] || { echo "first bring-up: status $status: $output" >&2; return 1; }
  user_files
  replace_with_probes
  [ "$REPLACE_STATUS" -eq 0 ] || { cat "$H/again.err" >&2; return 1; }
  assert_no_leak
  user_files "$CLIENT_PUBLIC"
  replace_with_probes
  [ "$REPLACE_STATUS" -eq 1 ]
  [[ "$(head -n 1 "$H/again.err")" == *"; the internet stays blocked until you connect again or restore it" ]]
  assert_no_leak
  run in_client bash -c 'iptables -S; ip6tables -S'
  [[ "$output" != *_NEW* ]] || { echo "$output" >&2; return 1; }
  [[ "$(grep -vF -- '--sport 68 --dport 67' <<<"$output")" != *uid-owner* ]] || { echo "$output" >&2; return 1; }
  [ "$(grep -c -- '-A OUTPUT -j TESMORAVPN_KILLSWITCH$' <<<"$output")" = 1 ]
  [[ "$output" == *"-A TESMORAVPN_KILLSWITCH -o lo -j ACCEPT"$'\n'"$(dhcp_accepts iptables TESMORAVPN_KILLSWITCH)"$'\n'"-A TESMORAVPN_KILLSWITCH -j DROP"* ]] ||
    { echo "$output" >&2; return 1; }
}

# One row per failure of the bring-up: the switches that cause it, the
# first line it prints, and afterwards nothing of a tunnel may be left.
@test "every failure row prints its message and undoes everything" {
  local row setup_cmd values msg
  in_client cp /etc/resolv.conf /run/tesmora-test/resolv.orig
  in_client install -m 0755 /bin/false /usr/lib/tesmoravpn/wstunnel
  printf '#!/bin/bash\nexec -a wireguard-go sleep 30\n' >"$H/slow-engine"
  in_client install -m 0755 /run/tesmora-test/slow-engine /usr/lib/tesmoravpn/wireguard-go
  # The tunnel input accepts leave iptables' empty filter table behind
  # once created; that table is not the tunnel's.
  in_client bash -c 'iptables -I INPUT -j ACCEPT && iptables -D INPUT -j ACCEPT'
  snapshot base
  # wrap_fail SKIP GLOB [SKIP GLOB…]
  wrap_fail() { printf '%s\t%s\n' "$@" >"$H/standin/fail/wrap"; }
  for tool in ip nft dig curl; do in_client ln -sf /usr/local/sbin/failwrap "/usr/local/sbin/$tool"; done
  local rows=(
    "3|in_client ip route del default|-|underlay not ready"
    "9|:|ENDPOINT=nowhere.invalid:51820|WireGuard handshake with the VPN server failed; normal internet was left unchanged"
    "10a|:|STEALTH_REMOTE=$WG_NAME:443 WSTUNNEL=/nonexistent/wstunnel STEALTH_PREFIX=/t|stealth engine missing: /nonexistent/wstunnel"
    "10b|:|STEALTH_REMOTE=$WG_NAME:443 WSTUNNEL=/usr/lib/tesmoravpn/wstunnel STEALTH_PREFIX=/t|failed to start stealth transport"
    "11|wrap_fail 0 'ip -4 route get $SERVER_IP*'|-|endpoint route missing"
    "12a|standin_fail wgdummy|-|failed to configure kernel WireGuard"
    "12b|:|WG_GO=/usr/lib/tesmoravpn/wireguard-go|failed to start WireGuard engine"
    "12c|as_user ln -sf /etc/shadow $U/uapi.txt|-|failed to configure userspace WireGuard"
    "14|:|ADDR=10.0.0.2/40|Could not start the tunnel. Try connecting again."
    "16|user_files $CLIENT_PUBLIC|-|WireGuard handshake with the VPN server failed; normal internet was left unchanged"
    "17|wrap_fail 1 'ip -4 route get $SERVER_IP*'|-|endpoint route missing"
    "19a|wrap_fail 1 'ip -batch -' 0 'ip route replace blackhole default metric 1*'|-|Could not install the VPN kill switch; normal internet was left unchanged"
    "19b|wrap_fail 1 'ip -batch -' 0 'ip -6 route replace blackhole default metric 1*'|-|Could not install the IPv6 VPN kill switch; normal internet was left unchanged"
    "20|wrap_fail 0 'nft -f -'|-|Could not install the firewall kill switch; install nftables or iptables and try again. Normal internet was left unchanged"
    "V-dns|wrap_fail 0 'dig *$DNS_TEST_NAME*'|-|VPN DNS validation failed; normal internet was restored"
    "V-egress|wrap_fail 0 'curl -4 -fsS*'|-|VPN internet egress validation failed; normal internet was restored"
  )
  for r in "${rows[@]}"; do
    IFS='|' read -r row setup_cmd values msg <<<"$r"
    echo "# row $row" >&3
    rm -f "$H/standin/fail/"* "$H/standin/calls/wrap."*
    user_files
    eval "$setup_cmd"
    [[ "$values" == - ]] && values=""
    # shellcheck disable=SC2086 # NAME=VALUE words
    run connect $values
    [ "$status" -eq 1 ] || { echo "row $row: status $status: $output" >&2; return 1; }
    [ "${lines[0]}" = "$msg" ] || { echo "row $row: $output" >&2; return 1; }
    [[ "$row" == 3 ]] && client_use_uplink 1
    rm -f "$H/standin/fail/"*
    assert_clean base || { echo "row $row left something behind" >&2; return 1; }
    in_client cmp /etc/resolv.conf /run/tesmora-test/resolv.orig
  done
}

@test "under pkexec the fresh peer read asks as the desktop user, and its endpoint is dialled" {
  in_client bash -s -- "$TEST_USER" "$TEST_UID" <<'SH'
set -e
d="/home/$1/.tesmoravpn"
install -d -o "$2" -g "$2" -m 0700 "$d"
printf 'peer-1\n' >"$d/peer_id"
printf 'tok-1\n' >"$d/peer-check.token"
chown "$2:$2" "$d/peer_id" "$d/peer-check.token"
SH
  service_route GET /api/v1/wg/peers/peer-1 200 "{\"server_endpoint\":\"$WG_NAME:$WG_PORT\"}"
  as_user sed -i 's/^Endpoint = .*/Endpoint = old.invalid:51820/' "$U/wg.conf"
  # The rendered endpoint resolves to nothing: only the fresh answer works.
  run connect ENDPOINT=nowhere.invalid:51820
  [ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
  service_requests | grep '"/api/v1/wg/peers/peer-1"' | grep -q '"authorization_value": "Bearer tok-1"'
  [ "$(in_client sed -n 2p "$STATE/iface.meta")" = "endpoint=$WG_NAME:$WG_PORT" ]
  # The saved configuration learns it, still the user's file.
  in_client grep -qx "Endpoint = $WG_NAME:$WG_PORT" "$U/wg.conf"
  [ "$(in_client stat -c '%U %a' "$U/wg.conf")" = "$TEST_USER 600" ]
}

script_gone() { [[ -z "$(ip netns pids "$CLIENT_NS")" ]]; }

# A signal reaches the script the way `timeout` sends it (to the whole
# process group, its running tool included) or the way sudo relays it (to
# the script alone); either way the script undoes what it built and says
# so on its first line. The peer never answers, so the run is caught
# between the engine's start and the handshake proof.
@test "TERM, INT or HUP mid-way undoes the stage reached" {
  local sig to pid status
  in_client bash -c 'iptables -I INPUT -j ACCEPT && iptables -D INPUT -j ACCEPT'
  snapshot base
  render "$H/scripts/up.sh"
  # An interrupt goes to the script alone: sent to the group, bash lets a
  # tool that survives it consume it, and the run then ends on its own
  # terms (up, or failed with its own undo).
  for case in "TERM group" "TERM script" "INT script" "HUP group" "HUP script"; do
    read -r sig to <<<"$case"
    user_files "$CLIENT_PUBLIC"
    rm -f "$H/sig.pid"
    # shellcheck disable=SC2016 # expanded inside
    in_client setsid bash -c 'echo "$$" >/run/tesmora-test/sig.pid; exec bash /run/tesmora-test/scripts/up.sh' \
      >"$H/sig.out" 2>"$H/sig.err" &
    _wait_for 200 in_client test -S /run/wireguard/tesmora0.sock
    sleep 0.3
    pid="$(cat "$H/sig.pid")"
    if [[ "$to" == group ]]; then kill -"$sig" -- "-$pid"; else kill -"$sig" "$pid"; fi
    status=0
    wait $! || status=$?
    [ "$status" -eq 1 ] || { echo "$case: status $status" >&2; return 1; }
    [ "$(cat "$H/sig.err")" = "Could not start the tunnel. Try connecting again." ] ||
      { echo "$case: stderr: $(cat "$H/sig.err"); stdout: $(cat "$H/sig.out")" >&2; return 1; }
    assert_clean base || { echo "$case left something behind" >&2; return 1; }
    # Nothing of the script lives on (the deadline's timer included).
    _wait_for 40 script_gone || { echo "$case left: $(ip netns pids "$CLIENT_NS" | xargs -r ps -o args= -p)" >&2; return 1; }
  done
}

@test "without nft the iptables kill switch; IPv6 switched off is skipped, not a failure" {
  # nft out of reach: /usr/sbin without it.
  in_client bash -c 'mkdir -p /run/sbin.orig /run/sbin.new && mount --bind /usr/sbin /run/sbin.orig &&
    for f in /run/sbin.orig/*; do [[ "${f##*/}" == nft ]] || ln -s "$f" /run/sbin.new/; done &&
    mount --bind /run/sbin.new /usr/sbin'
  in_client mount -t tmpfs none /proc/sys/net/ipv6
  snapshot base
  run connect ALLOW_LAN=1
  [ "$status" -eq 0 ]
  [ "$output" = "ok iface=tesmora0 engine=userspace" ]
  in_client iptables -S TESMORAVPN_KILLSWITCH | grep -q -- "-d $SERVER_IP/32 -p udp -m udp --dport $WG_PORT"
  in_client iptables -S TESMORAVPN_KILLSWITCH | grep -q -- "-d 192.168.0.0/16 .*tesmora-lan"
  run in_client iptables -S TESMORAVPN_KILLSWITCH_V6
  [ "$status" -ne 0 ]
  run in_client ip -6 route show
  [[ "$output" != *blackhole* ]]
  # Local network access: the LAN is reachable, the probe address stays in
  # the tunnel, the internet still goes through it.
  in_client wg show tesmora0 allowed-ips | grep -q '10.0.0.1/32'
  in_client ping -c 1 -W 1 "$GW1"
  leak_reset
  in_client curl -4 -fsS --max-time 5 -o /dev/null "https://$IP_ECHO_HOST/"
  assert_no_leak
}

@test "Stealth: WireGuard through our wstunnel; only TCP to the stealth server leaves" {
  local bin="${BUILD_DIR:-/nonexistent}/bin/wstunnel"
  [[ -x "$bin" ]] || skip "wstunnel is not built"
  stealth_server_setup
  leak_allow tcp "$SERVICE_IP" 8443
  run connect STEALTH_REMOTE="$API_HOST:8443" WSTUNNEL="$U/wstunnel" STEALTH_PREFIX=/stealth
  [ "$status" -eq 0 ]
  [ "$output" = "ok iface=tesmora0 engine=userspace" ]
  run in_client cat "$STATE/iface.meta"
  [ "${lines[0]}" = "endpoint_ip=$SERVICE_IP" ]
  [ "${lines[1]}" = "endpoint=127.0.0.1:41820" ]
  [ "${lines[9]}" = "stealth_remote=$API_HOST:8443" ]
  [ "${lines[11]}" = "wstunnel_bin=/var/lib/tesmoravpn/bin/wstunnel" ]
  pid="$(in_client cat "$STATE/wstunnel.pid")"
  [ "$(readlink "/proc/$pid/exe")" = /var/lib/tesmoravpn/bin/wstunnel ]
  in_client nft list table inet tesmoravpn_killswitch | grep -q "ip daddr $SERVICE_IP tcp dport 8443 meta skuid 0 accept"
  leak_reset
  in_client curl -4 -fsS --max-time 5 -o /dev/null "https://$IP_ECHO_HOST/"
  assert_no_leak
  # Connected again: the Stealth server's name comes from the record, no
  # lookup leaves outside the tunnel.
  user_files
  replace_with_probes STEALTH_REMOTE="$API_HOST:8443" WSTUNNEL="$U/wstunnel" STEALTH_PREFIX=/stealth
  [ "$REPLACE_STATUS" -eq 0 ] || { cat "$H/again.err" >&2; return 1; }
  assert_no_leak
  in_client curl -4 -fsS --max-time 5 -o /dev/null "https://$IP_ECHO_HOST/"
}

# A host on the client's LAN behind up2 that answers ping and HTTP at
# LAN_HOST. The LAN is 10.0.0.0/24 with ALLOWED (it overlaps the tunnel's
# probe and DNS network, as many home and hotel routers do) and the router's
# leak counter then lets exactly that LAN pass, its own 10.0.0.1 excepted:
# DNS or a probe that left there would count. Otherwise up2's own
# 192.168.101.0/24, and the counter lets nothing of it pass.
lan_scene() {
  LAN_HOST=192.168.101.7
  if [[ "${1:-}" == allowed ]]; then
    LAN_HOST=10.0.0.7
    in_client ip addr add 10.0.0.50/24 dev up2
  fi
  in_router ip addr add "$LAN_HOST/24" dev dn2
  # shellcheck disable=SC2016 # expanded inside
  in_router bash -c 'cd /tmp && exec python3 -m http.server --bind "$1" 8080 >/dev/null 2>&1 </dev/null &' _ "$LAN_HOST"
  # shellcheck disable=SC2016 # expanded inside
  _wait_for 100 in_router bash -c 'ss -ltn | grep -q "$1:8080"' _ "$LAN_HOST"
  if [[ "${1:-}" == allowed ]]; then
    local chain
    for chain in forward input; do
      in_router nft insert rule inet tesmora_leak "$chain" iifname dn2 ip daddr 10.0.0.0/24 ip daddr != 10.0.0.1 accept
    done
  fi
}

@test "local network access on: the LAN answers, the probe and DNS stay in the tunnel, the internet too" {
  lan_scene allowed
  run connect ALLOW_LAN=1
  [ "$status" -eq 0 ]
  [ "$output" = "ok iface=tesmora0 engine=userspace" ]
  in_client nft list table inet tesmoravpn_killswitch | grep -q 'ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/3 } accept comment "tesmora-lan"'
  # The DNS and probe address overlaps the LAN: its host route wins.
  [[ "$(in_client ip -4 route get 10.0.0.1)" == *"dev tesmora0"* ]]
  leak_reset
  in_client ping -n -c 1 -W 3 "$LAN_HOST"
  in_client curl -fsS --max-time 5 -o /dev/null "http://$LAN_HOST:8080/"
  in_client curl -4 -fsS --max-time 5 -o /dev/null "https://$IP_ECHO_HOST/"
  # Only the private ranges are let out on the physical links.
  run in_client ping -n -c 1 -W 1 -I up1 "$SERVICE_IP"
  [ "$status" -ne 0 ]
  assert_no_leak
}

@test "local network access off: the LAN host is unreachable, nothing of the exception exists, nothing leaks" {
  lan_scene
  run connect
  [ "$status" -eq 0 ]
  run in_client nft list table inet tesmoravpn_killswitch
  [[ "$output" != *tesmora-lan* ]]
  [ -z "$(in_client ip -4 route show 10.0.0.1/32)" ]
  run in_client wg show tesmora0 allowed-ips
  [[ "$output" != *10.0.0.1/32* ]]
  leak_reset
  run in_client ping -n -c 1 -W 1 "$LAN_HOST"
  [ "$status" -ne 0 ]
  run in_client curl -fsS --max-time 3 -o /dev/null "http://$LAN_HOST:8080/"
  [ "$status" -ne 0 ]
  in_client curl -4 -fsS --max-time 5 -o /dev/null "https://$IP_ECHO_HOST/"
  assert_no_leak
}

@test "root's copy of an engine follows its source: a same-size change with the old times put back is copied too" {
  as_user bash -c 'mkdir -p ~/build && printf "#!/bin/sh\n# build 1\nexec /usr/bin/wireguard-go \"\$@\"\n" >~/build/engine && chmod 755 ~/build/engine'
  run connect WG_GO="$U/build/engine"
  [ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
  in_client cmp "$U/build/engine" /var/lib/tesmoravpn/bin/wireguard-go
  # A second connect finds the copy as it was made. (The client writes the
  # key files before every connect.)
  user_files
  run connect WG_GO="$U/build/engine"
  [ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
  as_user bash -c 'f=~/build/engine; t="$(stat -c %y "$f")"; sed -i "s/build 1/build 2/" "$f"; touch -d "$t" "$f"'
  user_files
  run connect WG_GO="$U/build/engine"
  [ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
  in_client grep -q 'build 2' /var/lib/tesmoravpn/bin/wireguard-go
}

@test "an engine whose control socket is bound a moment before it listens is configured once it listens" {
  # The socket file appears at the bind; a connect before the listen is
  # refused. This engine widens that gap to half a second.
  as_user bash -c 'mkdir -p ~/build && cat >~/build/engine && chmod 755 ~/build/engine' <<'ENGINE'
#!/bin/bash
python3 -I -c 'import os, socket, time
os.makedirs("/var/run/wireguard", exist_ok=True)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("/var/run/wireguard/tesmora0.sock")
time.sleep(0.5)'
exec /usr/bin/wireguard-go "$@"
ENGINE
  run connect WG_GO="$U/build/engine"
  [ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
  [ "$output" = "ok iface=tesmora0 engine=userspace" ]
}

@test "root's helpers are written once per build: a later connect leaves them as they stand, and puts back one changed in place, its time set back" {
  local soft=/var/lib/tesmoravpn id
  run connect
  [ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
  in_client test -s "$soft/helpers.stamp"
  id="$(in_client stat -c '%i %.9Z' "$soft/path-adapt.sh" "$soft/teardown.sh")"
  user_files
  run connect
  [ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
  [ "$(in_client stat -c '%i %.9Z' "$soft/path-adapt.sh" "$soft/teardown.sh")" = "$id" ]
  # One byte changed in place, the file's times put back as they were.
  in_client bash -c 'f="$1"; t="$(stat -c %y "$f")"; printf X | dd of="$f" bs=1 seek=2 conv=notrunc status=none; touch -d "$t" "$f"' _ "$soft/path-adapt.sh"
  [ "$(in_client head -c 3 "$soft/path-adapt.sh")" = '#!X' ]
  user_files
  run connect
  [ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
  [ "$(in_client head -c 11 "$soft/path-adapt.sh")" = '#!/bin/bash' ]
}
