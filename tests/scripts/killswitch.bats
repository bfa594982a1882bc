#!/usr/bin/env bats
# The firewall kill switch in the client namespace, against the router's
# leak detector: nftables, then iptables with nft out of reach.

load harness/harness
bats_require_minimum_version 1.5.0

setup() { harness_setup; }
teardown() { harness_teardown; }

# The bring-up's variables the kill switch reads.
KS_VARS='KILLSWITCH_TABLE=tesmoravpn_killswitch KILLSWITCH_CHAIN=TESMORAVPN_KILLSWITCH IFACE_NAME=tesmora0'

# A PATH on which nft cannot be found (iptables still can).
NO_NFT_PATH=/run/nonft:/usr/local/sbin:/usr/bin
hide_nft() {
  in_client bash -c 'mkdir -p /run/nonft; for f in /usr/sbin/*; do [[ "${f##*/}" == nft ]] || ln -sf "$f" /run/nonft/; done'
}

# wireguard-go as tesmora0 with the server as its peer, as the bring-up
# leaves it.
# The engine's own port: its datagrams are told from a user's by it.
ENGINE_PORT=51999
client_tunnel() {
  in_client bash -c 'wireguard-go -f tesmora0 >/tmp/wg.log 2>&1 &'
  _wait_for 100 in_client test -S /run/wireguard/tesmora0.sock
  printf '%s\n' "$CLIENT_PRIVATE" >"$H/keys/client.priv"
  in_client wg set tesmora0 private-key /run/tesmora-test/keys/client.priv listen-port "$ENGINE_PORT" \
    peer "$SERVER_PUBLIC" endpoint "$SERVER_IP:$WG_PORT" allowed-ips 10.0.0.0/24
  in_client ip addr add "$WG_CLIENT_ADDR/24" dev tesmora0
  in_client ip link set tesmora0 up
}

# IPv6 between the client and the router: a global pair and link-local.
client_ipv6() {
  in_client ip -6 addr add 2001:db8:100::2/64 dev up1 nodad
  in_router ip -6 addr add 2001:db8:100::1/64 dev dn1 nodad
  _wait_for 100 bash -c '! { ip netns exec "$1" ip -6 addr show tentative; ip netns exec "$2" ip -6 addr show tentative; } | grep -q inet6' \
    _ "$CLIENT_NS" "$ROUTER_NS"
  ROUTER_LL="$(in_router ip -6 -o addr show dev dn1 scope link | awk '{print $4}' | cut -d/ -f1)"
  [[ -n "$ROUTER_LL" ]]
}

# Every road out but the allowed one, one probe per line.
probes() {
  cat <<P
ping -c 1 -W 1 $GW1
dig +time=1 +tries=1 @$GW1 $DNS_TEST_NAME
dig +time=1 +tries=1 @$SERVER_IP $DNS_TEST_NAME
echo x >/dev/tcp/$SERVER_IP/443
echo x >/dev/tcp/$SERVER_IP/$WG_PORT
echo x >/dev/udp/$SERVER_IP/51821
echo x >/dev/udp/$SERVICE_IP/$WG_PORT
curl -s --max-time 2 --interface up1 http://$GW1/
ping -c 1 -W 1 -I up1 $SERVER_IP
dig +time=1 +tries=1 @$ROUTER_LL%up1 $DNS_TEST_NAME
echo x >/dev/udp/2001:db8:100::1/53
curl -s --max-time 2 -6 http://[2001:db8:100::1]/
P
}

run_probe() { in_client timeout 4 bash -c "$1" >/dev/null 2>&1 || true; }

# Without a kill switch each probe reaches the leak detector: the roads are
# real.
assert_probes_leak() {
  local p n
  while IFS= read -r p; do
    leak_reset
    run_probe "$p"
    n="$(leak_count)"
    [[ "$n" -ge 1 ]] || { echo "probe did not reach the router: $p" >&2; return 1; }
  done < <(probes)
}

# All probes side by side: a dropped TCP connect waits out its time limit.
assert_probes_blocked() {
  leak_reset
  probes >"$H/probes"
  in_client bash -c 'while IFS= read -r p; do timeout 2 bash -c "$p" >/dev/null 2>&1 & done </run/tesmora-test/probes; wait'
  assert_no_leak
}

assert_nothing_tagged() {
  run in_client bash -c 'nft list ruleset; iptables-save; ip6tables-save'
  [[ "$output" != *tesmora* && "$output" != *TESMORA* ]] || { echo "$output" >&2; return 1; }
  in_client ping -c 1 -W 2 "$GW1" >/dev/null
}

# The tesmora-outside accepts of the nft chain, "address proto port" each.
nft_outside() {
  in_client nft list chain inet tesmoravpn_killswitch output |
    sed -n 's/.*ip daddr \([0-9.]*\) \([a-z]*\) dport \([0-9]*\) meta skuid 0 accept comment "tesmora-outside".*/\1 \2 \3/p'
}

ipt_outside() {
  in_client iptables -S TESMORAVPN_KILLSWITCH |
    sed -n 's/.*-d \([0-9.]*\)\/32 -p \([a-z]*\) -m [a-z]* --dport \([0-9]*\) -m owner --uid-owner 0 -m comment --comment tesmora-outside .*/\1 \2 \3/p'
}

@test "nftables kill switch: exactly the intended table, no leak by any road, the tunnel passes, removed whole" {
  client_ipv6
  client_tunnel
  assert_probes_leak
  snapshot bare
  run library_run "$KS_VARS cleanup_killswitch; echo s=\$?"
  [ "$output" = s=0 ]
  assert_snapshot bare

  # The table as the rules read one by one, for comparison.
  in_client bash -s -- "$SERVER_IP" "$(dhcp_accepts nft)" <<'NFT'
t=tesmoravpn_killswitch
nft add table inet $t
nft add chain inet $t output '{ type filter hook output priority -5; policy accept; }'
nft add rule inet $t output oifname '"lo"' ip daddr 127.0.0.1 udp dport 41820 meta skuid != 0 drop comment '"tesmora-transport"'
nft add rule inet $t output oifname '"lo"' accept
for a in "$1" 198.51.100.1; do
  nft add rule inet $t output oifname '"tesmora0"' ip daddr $a udp dport 51820 meta skuid 0 drop comment '"tesmora-loop"'
done
nft add rule inet $t output oifname '"tesmora0"' accept
for a in "$1" 198.51.100.1; do
  nft add rule inet $t output oifname != '"tesmora0"' oifname != '"lo"' ip daddr $a udp dport 51820 meta skuid 0 accept comment '"tesmora-outside"'
done
nft add rule inet $t output oifname != '"tesmora0"' oifname != '"lo"' $2
nft add rule inet $t output oifname != '"tesmora0"' oifname != '"lo"' drop
nft add rule inet $t output meta nfproto ipv6 oifname '"lo"' accept
nft add rule inet $t output meta nfproto ipv6 oifname '"tesmora0"' accept
nft add rule inet $t output meta nfproto ipv6 drop
nft add chain inet $t forward '{ type filter hook forward priority -5; policy accept; }'
nft add rule inet $t forward oifname '"tesmora0"' accept
nft add rule inet $t forward iifname '"tesmora0"' ct state established,related accept
nft add rule inet $t forward drop
nft list table inet $t >/run/expected.nft
nft delete table inet $t
NFT
  # Route and LAN host are the same address; the WAN words hold the
  # transport's local end and one more address.
  run library_run "ROUTE_IP=\$1 LAN_HOST=\$1 WAN_HOST='127.0.0.1  198.51.100.1' ROUTE_PORT=$WG_PORT STEALTH_REMOTE='' $KS_VARS install_killswitch; echo s=\$?
    $KS_VARS ROUTE_IP=\$1 LAN_HOST= WAN_HOST='127.0.0.1  198.51.100.1' ROUTE_PORT=$WG_PORT STEALTH_REMOTE='' install_killswitch; echo s=\$?" "$SERVER_IP"
  echo "$output"
  [ "$output" = $'s=0\ns=0' ]
  run in_client bash -c 'nft list table inet tesmoravpn_killswitch | diff -u /run/expected.nft -'
  echo "$output"
  [ "$status" -eq 0 ]
  run in_client bash -c 'iptables -S OUTPUT; ip6tables -S OUTPUT'
  [[ "$output" != *TESMORA* ]]

  leak_allow udp "$SERVER_IP" "$WG_PORT"
  assert_probes_blocked
  # The allowed road: WireGuard to the endpoint and port, and the tunnel.
  in_client ping -c 2 -W 3 "$WG_SERVER_ADDR" >/dev/null
  in_client dig +time=2 +tries=1 "@$WG_SERVER_ADDR" "$DNS_TEST_NAME" | grep -q NXDOMAIN
  assert_no_leak

  # Outside accepts: one kept by whole words, every other one removed.
  in_client nft insert rule inet tesmoravpn_killswitch output ip daddr 172.31.0.22 udp dport 51820 accept comment '"tesmora-outside"'
  library_run "allow_outside_ip $SERVER_IP 51820 udp"
  [ "$(nft_outside)" = "$SERVER_IP udp 51820" ]
  in_client ping -c 1 -W 3 "$WG_SERVER_ADDR" >/dev/null
  library_run "allow_outside_ip $SERVER_IP 5182 udp"
  [ "$(nft_outside)" = "$SERVER_IP udp 5182" ]
  library_run "allow_outside_ip 172.31.0.2 5182 tcp"
  local kept
  kept="$(in_client nft -a list chain inet tesmoravpn_killswitch output | grep -F 'tcp dport 5182')"
  # Asked again for the same accept: it stays, the very rule, never gone for a moment.
  library_run "allow_outside_ip 172.31.0.2 5182 tcp"
  [ "$(nft_outside)" = "$SERVER_IP tcp 5182" ]
  [ "$(in_client nft -a list chain inet tesmoravpn_killswitch output | grep -F 'tcp dport 5182')" = "$kept" ]
  run in_client nft -a list chain inet tesmoravpn_killswitch output
  # The accept comes first, after the drop that keeps the engine's own
  # packets to the server out of the tunnel; one of each is left.
  [[ "${lines[3]}" == *"oifname \"tesmora0\" ip daddr $SERVER_IP tcp dport 5182 meta skuid 0 drop comment \"tesmora-loop\""* ]]
  [[ "${lines[4]}" == *"ip daddr $SERVER_IP tcp dport 5182 meta skuid 0 accept comment \"tesmora-outside\""* ]]
  [ "$(grep -c 'tesmora-loop' <<<"$output")" = 1 ]
  # Bad arguments change nothing.
  library_run "allow_outside_ip 1.2.3.4 5x udp; allow_outside_ip 1.2.3.4 53 icmp; allow_outside_ip 'a b' 53 udp"
  [ "$(nft_outside)" = "$SERVER_IP tcp 5182" ]

  in_client iptables -N ufw-before-input
  library_run accept_tunnel_input
  library_run "$KS_VARS cleanup_killswitch"
  assert_nothing_tagged
}

@test "the nftables kill switch drops what the iptables road left: its chains and their jumps, both families" {
  in_client bash -c 'for t in iptables ip6tables; do
      v=""; [[ $t == ip6tables ]] && v=_V6
      $t -N "TESMORAVPN_KILLSWITCH$v" && $t -A "TESMORAVPN_KILLSWITCH$v" -j DROP && $t -A OUTPUT -j "TESMORAVPN_KILLSWITCH$v"
      $t -N "TESMORAVPN_KILLSWITCH${v}_FWD" && $t -A FORWARD -j "TESMORAVPN_KILLSWITCH${v}_FWD"
    done'
  run library_run "ROUTE_IP=\$1 ROUTE_PORT=$WG_PORT $KS_VARS install_killswitch; echo s=\$?" "$SERVER_IP"
  [ "$output" = s=0 ]
  run in_client bash -c 'iptables-save; ip6tables-save'
  [[ "$output" != *TESMORA* ]] || { echo "$output" >&2; return 1; }
  [ "$(nft_outside)" = "$SERVER_IP udp $WG_PORT" ]
  library_run "$KS_VARS cleanup_killswitch"
  assert_nothing_tagged
}

@test "nftables kill switch with Stealth: only TCP to the stealth server passes" {
  run library_run "ROUTE_IP=\$1 LAN_HOST= WAN_HOST= ROUTE_PORT=443 STEALTH_REMOTE=stealth.example:443 $KS_VARS install_killswitch; echo s=\$?" "$SERVICE_IP"
  [ "$output" = s=0 ]
  [ "$(nft_outside)" = "$SERVICE_IP tcp 443" ]
  leak_allow tcp "$SERVICE_IP" 443
  leak_reset
  in_client curl -fsS --max-time 5 --resolve "$API_HOST:443:$SERVICE_IP" "https://$API_HOST/api/v1/wg/peers" >/dev/null
  run_probe "echo x >/dev/udp/$SERVICE_IP/443"
  run_probe "echo x >/dev/udp/$SERVER_IP/$WG_PORT"
  run_probe "echo x >/dev/tcp/$SERVICE_IP/80"
  assert_no_leak
  library_run "$KS_VARS cleanup_killswitch"
  assert_nothing_tagged
}

@test "iptables kill switch with nft out of reach: chains, single jumps, no leak, removed whole" {
  hide_nft
  client_ipv6
  client_tunnel
  # nft present but failing: the install fails and iptables is never tried.
  printf '#!/bin/bash\nexit 1\n' >"$H/nft"
  in_client bash -c 'mkdir -p /run/badnft; install -m 0755 /run/tesmora-test/nft /run/badnft/nft'
  run library_run "PATH=/run/badnft:\$PATH; ROUTE_IP=\$1 ROUTE_PORT=$WG_PORT $KS_VARS install_killswitch; echo s=\$?" "$SERVER_IP"
  [ "$output" = s=1 ]
  run in_client iptables -S
  [[ "$output" != *TESMORA* ]]
  # Neither firewall tool: status 1.
  run library_run "PATH=/usr/bin; ROUTE_IP=\$1 ROUTE_PORT=$WG_PORT $KS_VARS install_killswitch; echo s=\$?" "$SERVER_IP"
  [ "$output" = s=1 ]

  run library_run "PATH=$NO_NFT_PATH; command -v nft || echo no-nft
    for _ in 1 2 3; do ROUTE_IP=\$1 LAN_HOST=\$1 WAN_HOST=127.0.0.1 ROUTE_PORT=$WG_PORT STEALTH_REMOTE= $KS_VARS install_killswitch; echo s=\$?; done" "$SERVER_IP"
  echo "$output"
  [ "$output" = $'no-nft\ns=0\ns=0\ns=0' ]
  run in_client iptables -S OUTPUT
  [ "$(grep -c -- '-j TESMORAVPN_KILLSWITCH' <<<"$output")" = 1 ]
  [ "${lines[1]}" = "-A OUTPUT -j TESMORAVPN_KILLSWITCH" ]
  run in_client ip6tables -S OUTPUT
  [ "$(grep -c -- '-j TESMORAVPN_KILLSWITCH_V6' <<<"$output")" = 1 ]
  [ "${lines[1]}" = "-A OUTPUT -j TESMORAVPN_KILLSWITCH_V6" ]
  run in_client iptables -S TESMORAVPN_KILLSWITCH
  [ "$output" = "-N TESMORAVPN_KILLSWITCH
-A TESMORAVPN_KILLSWITCH -d 127.0.0.1/32 -o lo -p udp -m udp --dport 41820 -m owner --uid-owner 1-4294967294 -m comment --comment tesmora-transport -j DROP
-A TESMORAVPN_KILLSWITCH -o lo -j ACCEPT
-A TESMORAVPN_KILLSWITCH -d $SERVER_IP/32 -o tesmora0 -p udp -m udp --dport $WG_PORT -m owner --uid-owner 0 -m comment --comment tesmora-loop -j DROP
-A TESMORAVPN_KILLSWITCH -o tesmora0 -j ACCEPT
-A TESMORAVPN_KILLSWITCH -d $SERVER_IP/32 -p udp -m udp --dport $WG_PORT -m owner --uid-owner 0 -m comment --comment tesmora-outside -j ACCEPT
$(dhcp_accepts iptables TESMORAVPN_KILLSWITCH)
-A TESMORAVPN_KILLSWITCH -j DROP" ]
  run in_client ip6tables -S TESMORAVPN_KILLSWITCH_V6
  [ "$output" = "-N TESMORAVPN_KILLSWITCH_V6
-A TESMORAVPN_KILLSWITCH_V6 -o lo -j ACCEPT
-A TESMORAVPN_KILLSWITCH_V6 -o tesmora0 -j ACCEPT
-A TESMORAVPN_KILLSWITCH_V6 -j DROP" ]
  run in_client iptables -S FORWARD
  [ "$(grep -c -- '-j TESMORAVPN_KILLSWITCH_FWD' <<<"$output")" = 1 ]
  [ "${lines[1]}" = "-A FORWARD -j TESMORAVPN_KILLSWITCH_FWD" ]
  run in_client iptables -S TESMORAVPN_KILLSWITCH_FWD
  [ "$output" = "-N TESMORAVPN_KILLSWITCH_FWD
-A TESMORAVPN_KILLSWITCH_FWD -o tesmora0 -j RETURN
-A TESMORAVPN_KILLSWITCH_FWD -i tesmora0 -m conntrack --ctstate RELATED,ESTABLISHED -j RETURN
-A TESMORAVPN_KILLSWITCH_FWD -j DROP" ]
  run in_client ip6tables -S FORWARD
  [ "$(grep -c -- '-j TESMORAVPN_KILLSWITCH_V6_FWD' <<<"$output")" = 1 ]

  leak_allow udp "$SERVER_IP" "$WG_PORT"
  assert_probes_blocked
  in_client ping -c 2 -W 3 "$WG_SERVER_ADDR" >/dev/null
  assert_no_leak

  # Outside accepts by whole words: .22 and port 5182 are other rules.
  in_client iptables -I TESMORAVPN_KILLSWITCH 1 -d 172.31.0.22 -p udp --dport 51820 -m comment --comment tesmora-outside -j ACCEPT
  library_run "PATH=$NO_NFT_PATH; allow_outside_ip $SERVER_IP 51820 udp"
  [ "$(ipt_outside)" = "$SERVER_IP udp 51820" ]
  library_run "PATH=$NO_NFT_PATH; allow_outside_ip $SERVER_IP 5182 udp; allow_outside_ip $SERVER_IP 5182 udp"
  [ "$(ipt_outside)" = "$SERVER_IP udp 5182" ]
  run in_client iptables -S TESMORAVPN_KILLSWITCH
  [[ "${lines[1]}" == "-A TESMORAVPN_KILLSWITCH -d $SERVER_IP/32 -o tesmora0 -p udp -m udp --dport 5182 "*"tesmora-loop -j DROP" ]]
  [[ "${lines[2]}" == "-A TESMORAVPN_KILLSWITCH -d $SERVER_IP/32 -p udp -m udp --dport 5182 "* ]]
  [ "$(grep -c 'tesmora-loop' <<<"$output")" = 1 ]

  library_run "PATH=$NO_NFT_PATH; accept_tunnel_input; $KS_VARS cleanup_killswitch; $KS_VARS cleanup_killswitch; echo s=\$?"
  assert_nothing_tagged
}

# One UDP datagram from the client: send_udp SPORT DST DPORT (SPORT 0: any).
send_udp() {
  in_client python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))
try: s.sendto(b"probe", (sys.argv[2], int(sys.argv[3])))
except OSError: pass' "$@"
}

# Datagrams from port 68 to port 67 that are no DHCP message (too short),
# counted apart at the router: the DHCP accept lets them pass uncounted.
count_foreign_dhcp() {
  local chain
  in_router nft add counter inet tesmora_leak foreign_dhcp
  for chain in forward input; do
    in_router nft insert rule inet tesmora_leak "$chain" iifname '{ "dn1", "dn2" }' \
      udp sport 68 udp dport 67 udp length lt 100 counter name foreign_dhcp
  done
}
foreign_dhcp_count() {
  in_router nft list counter inet tesmora_leak foreign_dhcp | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}

# Where low ports are open to all, another user binds the DHCP client's
# port and sends to the gateway, the server and an outside address.
nobody_dhcp_probes() {
  in_client setpriv --reuid=nobody --regid=nogroup --clear-groups python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 68))
for dst in sys.argv[1:]:
    try: s.sendto(b"probe", (dst, 67))
    except OSError: pass' "$GW1" "$SERVER_IP" "$SERVICE_IP"
}

# A renewal while the kill switch stands: unicast through an ordinary UDP
# socket to the server, answered; every other packet still counts.
assert_dhcp_renewal() {
  local renewals
  renewals="$(grep -c '^renew ' "$H/dhcp.events" || true)"
  leak_reset
  in_router nft reset counter inet tesmora_leak dhcp_unicast >/dev/null
  in_client bash -c 'kill -USR1 "$(cat /tmp/udhcpc.pid)"'
  _wait_for 200 bash -c '(( $(grep -c "^renew " "$1") > $2 ))' _ "$H/dhcp.events" "$renewals" ||
    { echo "no renewal" >&2; cat "$H/dhcp.events" "$H/dhcp.log" >&2; return 1; }
  [ "$(dhcp_unicast_count)" -ge 1 ] || { echo "the renewal did not go out as unicast" >&2; in_client cat /tmp/udhcpc.log >&2; return 1; }
  send_udp 0 "$GW1" 67
  send_udp 68 "$GW1" 53
  send_udp 68 "$SERVICE_IP" 443
  send_udp 67 "$GW1" 68
  assert_no_leak
  in_router nft reset counter inet tesmora_leak foreign_dhcp >/dev/null
  nobody_dhcp_probes
  [ "$(foreign_dhcp_count)" = 0 ] || { echo "another user's datagrams left through the DHCP accept" >&2; return 1; }
}

@test "DHCPv4 renewals pass the kill switch, nothing else does, not even another user's from port 68: nftables, then iptables" {
  client_dhcp
  count_foreign_dhcp
  in_client sysctl -qw net.ipv4.ip_unprivileged_port_start=0
  # Without a kill switch the probes are real roads out.
  leak_reset
  send_udp 0 "$GW1" 67
  send_udp 68 "$GW1" 53
  [ "$(leak_count)" -ge 2 ]
  nobody_dhcp_probes
  [ "$(foreign_dhcp_count)" = 3 ]

  run library_run "ROUTE_IP=\$1 ROUTE_PORT=$WG_PORT STEALTH_REMOTE= $KS_VARS install_killswitch; echo s=\$?" "$SERVER_IP"
  [ "$output" = s=0 ]
  assert_dhcp_renewal
  library_run "$KS_VARS cleanup_killswitch"

  hide_nft
  run library_run "PATH=$NO_NFT_PATH; ROUTE_IP=\$1 ROUTE_PORT=$WG_PORT STEALTH_REMOTE= $KS_VARS install_killswitch; echo s=\$?" "$SERVER_IP"
  [ "$output" = s=0 ]
  run in_client nft list tables
  [[ "$output" != *tesmoravpn* ]]
  assert_dhcp_renewal
  library_run "PATH=$NO_NFT_PATH; $KS_VARS cleanup_killswitch"
  assert_nothing_tagged
}

# One UDP datagram from a root socket carrying the firewall mark, as the
# kernel engine's packets do: mark_udp DST DPORT.
mark_udp() {
  in_client python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, 36, 0x7473)
try: s.sendto(b"probe", (sys.argv[1], int(sys.argv[2])))
except OSError: pass' "$@"
}

# The server's accepts hold for root's sockets only. No leak_allow: every
# packet that reaches the router counts, so a count of 0 means the user's
# packet was dropped on the client.
assert_root_only() { # PATH assignment for library_run
  local path="$1"
  run library_run "$path ROUTE_IP=\$1 ROUTE_PORT=$WG_PORT STEALTH_REMOTE= $KS_VARS install_killswitch; echo s=\$?" "$SERVER_IP"
  [ "$output" = s=0 ]
  # Counted apart from the engine's handshakes and keepalives, which may
  # fall in the same moment.
  if ! in_router nft list counter inet tesmora_leak user_udp >/dev/null 2>&1; then
    in_router nft add counter inet tesmora_leak user_udp
    in_router nft insert rule inet tesmora_leak forward ip daddr "$SERVER_IP" udp dport "$WG_PORT" \
      udp sport != "$ENGINE_PORT" counter name user_udp
  fi
  in_router nft reset counter inet tesmora_leak user_udp >/dev/null
  leak_reset
  as_user bash -c "echo x >/dev/udp/$SERVER_IP/$WG_PORT" || true
  as_user python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(b"probe", (sys.argv[1], int(sys.argv[2])))' "$SERVER_IP" "$WG_PORT" || true
  [ "$(in_router nft list counter inet tesmora_leak user_udp | sed -n 's/.*packets \([0-9]*\).*/\1/p')" = 0 ] ||
    { echo "a user's datagram to the server's port left" >&2; return 1; }
  # Root's engine still gets its handshake through.
  in_client ping -c 1 -W 3 "$WG_SERVER_ADDR" >/dev/null
  [ "$(leak_count)" -ge 1 ]

  run library_run "$path ROUTE_IP=\$1 ROUTE_PORT=443 STEALTH_REMOTE=stealth.example:443 $KS_VARS install_killswitch; echo s=\$?" "$SERVICE_IP"
  [ "$output" = s=0 ]
  leak_reset
  as_user timeout 3 bash -c "echo x >/dev/tcp/$SERVICE_IP/443" || true
  as_user timeout 3 curl -s --max-time 2 --resolve "$API_HOST:443:$SERVICE_IP" "https://$API_HOST/" >/dev/null || true
  [ "$(leak_count)" = 0 ] || { echo "a user's connection to the stealth port left" >&2; return 1; }
  in_client curl -fsS --max-time 5 --resolve "$API_HOST:443:$SERVICE_IP" "https://$API_HOST/api/v1/wg/peers" >/dev/null
}

@test "the server's accepts serve root's sockets only; the kernel engine's mark passes: nftables, then iptables" {
  client_tunnel
  assert_root_only ""
  # The kernel engine's packets carry the mark and no socket owner: only
  # the kernel engine's kill switch lets them out. The engine's own
  # retries are no part of this count.
  leak_allow udp "$SERVER_IP" "$WG_PORT"
  run library_run "ROUTE_IP=\$1 ROUTE_PORT=$WG_PORT STEALTH_REMOTE= $KS_VARS install_killswitch" "$SERVER_IP"
  leak_reset
  mark_udp "$SERVICE_IP" 9
  [ "$(leak_count)" = 0 ]
  run library_run "ENGINE=kernel ROUTE_IP=\$1 ROUTE_PORT=$WG_PORT STEALTH_REMOTE= $KS_VARS install_killswitch; echo s=\$?" "$SERVER_IP"
  [ "$output" = s=0 ]
  mark_udp "$SERVICE_IP" 9
  [ "$(leak_count)" = 1 ]
  library_run "$KS_VARS cleanup_killswitch"
  in_router nft delete element inet tesmora_leak allowed "{ $SERVER_IP . udp . $WG_PORT }"

  hide_nft
  assert_root_only "PATH=$NO_NFT_PATH;"
  library_run "PATH=$NO_NFT_PATH; $KS_VARS cleanup_killswitch"
  assert_nothing_tagged
}

# A host of the local network that knows the tunnel's address: it sends
# from an address the client routes into the tunnel (the server's inner
# address, put on the router), and asks for the tunnel address by ARP.
tunnel_addr_setup() {
  in_client sysctl -qw net.ipv4.conf.all.rp_filter=2 net.ipv4.conf.up1.rp_filter=2
  in_router ip addr add "$WG_SERVER_ADDR/32" dev lo
  in_server nft -f - <<'NFT'
table inet probe {
  counter answers { }
  chain input { type filter hook input priority 0; iifname "wgs0" ip saddr 10.0.0.2 icmp type echo-reply counter name answers; }
}
NFT
}
tunnel_answers() { in_server nft list counter inet probe answers | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }

# Whether the client answers ARP for its tunnel address on up1.
arp_answered() {
  in_router ip neigh flush dev dn1
  in_router ip route replace "$WG_CLIENT_ADDR/32" dev dn1
  in_router ping -c 1 -W 1 "$WG_CLIENT_ADDR" >/dev/null 2>&1 || true
  in_router ip neigh show "$WG_CLIENT_ADDR" dev dn1 | grep -q lladdr
}

# An echo request from the spoofed inner address to the tunnel address,
# sent to up1; afterwards root's own ping through the tunnel, which
# arrives after any answer the kernel sent.
spoofed_probe() {
  in_router ip route replace "$WG_CLIENT_ADDR/32" via "$CLIENT_IP1" dev dn1
  in_router ping -c 1 -W 1 -I "$WG_SERVER_ADDR" "$WG_CLIENT_ADDR" >/dev/null 2>&1 || true
  in_client ping -c 1 -W 3 "$WG_SERVER_ADDR" >/dev/null
}

@test "the tunnel's address is not reachable from the local network, nor answered by ARP there: nftables, then iptables" {
  client_tunnel
  tunnel_addr_setup
  # Without the drops both roads are real.
  arp_answered
  spoofed_probe
  _wait_for 100 bash -c '[[ "$(ip netns exec "$1" nft list counter inet probe answers)" != *"packets 0 "* ]]' _ "$SERVER_NS"

  for path in "" "PATH=$NO_NFT_PATH;"; do
    [[ -n "$path" ]] && hide_nft
    in_server nft reset counter inet probe answers >/dev/null
    run library_run "$path ADDR=$WG_CLIENT_ADDR/24 ROUTE_IP=\$1 ROUTE_PORT=$WG_PORT STEALTH_REMOTE= $KS_VARS install_killswitch; echo s=\$?" "$SERVER_IP"
    [ "$output" = s=0 ]
    ! arp_answered || { echo "ARP answered for the tunnel address ($path)" >&2; return 1; }
    spoofed_probe
    [ "$(tunnel_answers)" = 0 ] || { echo "the spoofed probe was answered through the tunnel ($path)" >&2; return 1; }
    # Replaced, not added twice.
    library_run "$path ADDR=$WG_CLIENT_ADDR/24 ROUTE_IP=\$1 ROUTE_PORT=$WG_PORT STEALTH_REMOTE= $KS_VARS install_killswitch" "$SERVER_IP"
    if [[ -z "$path" ]]; then
      run in_client nft list ruleset
    else
      run in_client bash -c 'iptables-save -t raw; arptables -S'
    fi
    [ "$(grep -c -- "$WG_CLIENT_ADDR" <<<"$output")" = 2 ] || { echo "$output" >&2; return 1; }
    library_run "$path $KS_VARS cleanup_killswitch"
    assert_nothing_tagged
    run in_client arptables -S
    [[ "$output" != *TESMORA* ]]
  done
}

# A guest the machine forwards for: a network namespace on a bridge of the
# client, routed (not masqueraded) out of the physical link.
client_guest() {
  GUEST="tsm-g-${CLIENT_NS#tsm-c-}"
  ip netns add "$GUEST" || return 1
  sed -i "1s/\$/ $GUEST/" "$H/netns"
  ip -n "$CLIENT_NS" link add br-g type bridge &&
    ip -n "$CLIENT_NS" link add vg0 type veth peer name eth0 netns "$GUEST" &&
    ip -n "$CLIENT_NS" link set vg0 master br-g &&
    ip -n "$CLIENT_NS" addr add 172.20.0.1/24 dev br-g &&
    ip -n "$CLIENT_NS" link set br-g up && ip -n "$CLIENT_NS" link set vg0 up &&
    ip -n "$GUEST" addr add 172.20.0.2/24 dev eth0 && ip -n "$GUEST" link set eth0 up &&
    ip -n "$GUEST" link set lo up && ip -n "$GUEST" route add default via 172.20.0.1 || return 1
  in_client sysctl -qw net.ipv4.ip_forward=1
}
in_guest() { ip netns exec "$GUEST" "$@"; }

# DNS to the local network (UDP and TCP 53, TLS and QUIC on 853) from a user's
# program and from the guest, one probe a line.
lan_dns_probes() {
  local who
  for who in as_user in_guest; do
    cat <<P
$who dig +time=1 +tries=1 @$GW1 $DNS_TEST_NAME
$who dig +tcp +time=1 +tries=1 @$GW1 $DNS_TEST_NAME
$who timeout 3 bash -c 'echo x >/dev/tcp/$GW1/853'
$who timeout 3 bash -c 'echo x >/dev/udp/$GW1/853'
P
  done
}

# With local network access in the kill switch's FORM (final or closed,
# the release's), on the road PATH chooses: no probe's packet reaches the
# local network, while its other services do, for the machine and the guest.
assert_lan_without_dns() { # FORM PATH
  local p
  run library_run "$2 ALLOW_LAN=1 ROUTE_IP=\$1 ROUTE_PORT=$WG_PORT STEALTH_REMOTE= $KS_VARS install_killswitch $1; echo s=\$?" "$SERVER_IP"
  [ "$output" = s=0 ] || { echo "$1: $output" >&2; return 1; }
  while IFS= read -r p; do
    leak_reset
    eval "$p" >/dev/null 2>&1 || true
    [ "$(leak_count)" = 0 ] || { echo "$1 ($2): reached the local network: $p" >&2; return 1; }
  done < <(lan_dns_probes)
  for p in as_user in_guest; do
    leak_reset
    "$p" timeout 3 bash -c "echo x >/dev/tcp/$GW1/22" >/dev/null 2>&1 || true
    [ "$(leak_count)" -ge 1 ] || { echo "$1 ($2): $p did not reach the local network's TCP 22" >&2; return 1; }
  done
}

@test "local network access lets the local network's services out but never DNS to it, from the machine or a guest it forwards for: final and closed, nftables then iptables" {
  local p
  client_guest
  # Without a kill switch every probe is a real road to the local network.
  while IFS= read -r p; do
    leak_reset
    eval "$p" >/dev/null 2>&1 || true
    [ "$(leak_count)" -ge 1 ] || { echo "probe did not reach the router: $p" >&2; return 1; }
  done < <(lan_dns_probes)
  assert_lan_without_dns final ""
  assert_lan_without_dns closed ""
  library_run "$KS_VARS cleanup_killswitch"
  hide_nft
  assert_lan_without_dns final "PATH=$NO_NFT_PATH;"
  assert_lan_without_dns closed "PATH=$NO_NFT_PATH;"
  library_run "PATH=$NO_NFT_PATH; $KS_VARS cleanup_killswitch"
  assert_nothing_tagged
}

# Each piece of the kill switch, removed from outside one at a time, on
# the road ROAD takes: "name|command" a line.
kill_switch_pieces() { # nft|iptables
  if [[ "$1" == nft ]]; then
    cat <<'P'
output chain|nft delete chain inet tesmoravpn_killswitch output
forward chain|nft delete chain inet tesmoravpn_killswitch forward
raw drops|nft delete chain inet tesmoravpn_killswitch preraw
ARP table|nft delete table arp tesmoravpn_killswitch
DNS drops|for c in output forward; do for h in $(nft -a list chain inet tesmoravpn_killswitch $c | sed -n 's/.*tesmora-dns.*# handle \([0-9]*\)$/\1/p'); do nft delete rule inet tesmoravpn_killswitch $c handle $h; done; done
IPv6 drop|h=$(nft -a list chain inet tesmoravpn_killswitch output | sed -n 's/.*meta nfproto ipv6 drop # handle \([0-9]*\)$/\1/p'); nft delete rule inet tesmoravpn_killswitch output handle $h
P
  else
    cat <<'P'
output jump|iptables -D OUTPUT -j TESMORAVPN_KILLSWITCH
forward chain|iptables -F TESMORAVPN_KILLSWITCH_FWD
DNS drops|iptables -D TESMORAVPN_KILLSWITCH -p udp --dport 853 -m comment --comment tesmora-dns -j DROP
raw drops|iptables -t raw -F PREROUTING
ARP chain|arptables -F TESMORAVPN_ARP
IPv6 output chain|ip6tables -F TESMORAVPN_KILLSWITCH_V6
IPv6 forward jump|ip6tables -D FORWARD -j TESMORAVPN_KILLSWITCH_V6_FWD
a chain put first in OUTPUT|iptables -N OTHERFW; iptables -A OTHERFW -j ACCEPT; iptables -I OUTPUT 1 -j OTHERFW
a chain put first in FORWARD (IPv6)|ip6tables -N OTHERFW; ip6tables -A OTHERFW -j ACCEPT; ip6tables -I FORWARD 1 -j OTHERFW
P
  fi
}

@test "the guard sees every piece of the kill switch: each chain, the DNS, raw and ARP drops, IPv6, our jumps first; each is put back whole: nftables, then iptables" {
  local road path line name cmd put_back
  client_tunnel
  for road in nft iptables; do
    path=""
    put_back="guard_put_back"
    if [[ "$road" == iptables ]]; then
      hide_nft
      path="PATH=$NO_NFT_PATH;"
      # What the helper does there: the kill switch built again.
      put_back="install_killswitch final"
    fi
    while IFS= read -r line; do
      name="${line%%|*}" cmd="${line#*|}"
      run library_run "$path ALLOW_LAN=1 ADDR=$WG_CLIENT_ADDR/24 ROUTE_IP=\$1 ROUTE_PORT=$WG_PORT STEALTH_REMOTE= $KS_VARS install_killswitch final && guard_firewall_ok; echo s=\$?" "$SERVER_IP"
      [ "$output" = s=0 ] || { echo "$road: installed: $output" >&2; return 1; }
      in_client bash -c "$cmd" >/dev/null 2>&1
      run library_run "$path $KS_VARS guard_firewall_ok; echo s=\$?"
      [ "$output" = s=1 ] || { echo "$road: $name removed, the guard saw it whole" >&2; return 1; }
      run library_run "$path ALLOW_LAN=1 ADDR=$WG_CLIENT_ADDR/24 ROUTE_IP=\$1 ROUTE_PORT=$WG_PORT STEALTH_REMOTE= $KS_VARS $put_back && guard_firewall_ok; echo s=\$?" "$SERVER_IP"
      [ "$output" = s=0 ] || { echo "$road: $name not put back: $output" >&2; return 1; }
      if [[ "$road" == iptables ]]; then
        # Ours first again, once; the other firewall's chain after it.
        run in_client bash -c 'for t in iptables ip6tables; do $t -S OUTPUT | sed -n 2p; $t -S FORWARD | sed -n 2p; done'
        [ "$output" = $'-A OUTPUT -j TESMORAVPN_KILLSWITCH\n-A FORWARD -j TESMORAVPN_KILLSWITCH_FWD\n-A OUTPUT -j TESMORAVPN_KILLSWITCH_V6\n-A FORWARD -j TESMORAVPN_KILLSWITCH_V6_FWD' ] ||
          { echo "$road: $name: $output" >&2; return 1; }
        [ "$(in_client bash -c 'iptables-save; ip6tables-save' | grep -c -- '-j TESMORAVPN_KILLSWITCH\(_V6\)\?\(_FWD\)\?$')" = 4 ]
        in_client bash -c 'for t in iptables ip6tables; do for h in OUTPUT FORWARD; do $t -D $h -j OTHERFW; done; $t -F OTHERFW; $t -X OTHERFW; done' >/dev/null 2>&1 || :
      fi
    done < <(kill_switch_pieces "$road")
    # What later steps add while the tunnel runs (a path move's drops for
    # the path it left, in a chain of their own) is no loss.
    if [[ "$road" == nft ]]; then
      in_client bash -c 'nft add chain inet tesmoravpn_killswitch left "{ type filter hook prerouting priority raw; policy accept; }" &&
        nft add rule inet tesmoravpn_killswitch left iifname "up1" ip saddr 192.0.2.7 meta l4proto udp drop comment "\"tesmora-left\""'
      run library_run "$KS_VARS guard_firewall_ok; echo s=\$?"
      [ "$output" = s=0 ] || { echo "the left path's drops read as a loss" >&2; return 1; }
    fi
    # Another firewall's accepting chain at the head stays below ours: a
    # user's packets, and the machine's own, still go nowhere (the server
    # lies in a private range: no local network access here).
    if [[ "$road" == iptables ]]; then
      in_client bash -c 'iptables -N OTHERFW && iptables -A OTHERFW -j ACCEPT && iptables -I OUTPUT 1 -j OTHERFW'
      library_run "$path ALLOW_LAN=0 ADDR=$WG_CLIENT_ADDR/24 ROUTE_IP=\$1 ROUTE_PORT=$WG_PORT STEALTH_REMOTE= $KS_VARS install_killswitch final" "$SERVER_IP"
      leak_reset
      as_user timeout 3 bash -c "echo x >/dev/udp/$SERVER_IP/51821" || :
      in_client timeout 3 bash -c "echo x >/dev/tcp/$SERVER_IP/443" >/dev/null 2>&1 || :
      assert_no_leak
      in_client bash -c 'iptables -D OUTPUT -j OTHERFW && iptables -F OTHERFW && iptables -X OTHERFW'
    fi
    library_run "$path $KS_VARS cleanup_killswitch"
    assert_nothing_tagged
    run in_client test -e /var/lib/tesmoravpn/killswitch.record
    [ "$status" -ne 0 ]
  done
}

@test "a change of the tunnel's address drops goes into the guard's record only while the rest of the kill switch stands as recorded: nftables, then iptables" {
  local road path install damage other
  client_tunnel
  for road in nft iptables; do
    path=""
    if [[ "$road" == iptables ]]; then
      hide_nft
      path="PATH=$NO_NFT_PATH;"
      damage='iptables -F TESMORAVPN_KILLSWITCH_FWD'
      other='iptables -t raw -I PREROUTING 1 ! -i tesmora0 -d 10.9.9.9 -m addrtype ! --src-type LOCAL -m comment --comment tesmora-addr -j DROP'
    else
      damage='nft delete chain inet tesmoravpn_killswitch forward'
      other='nft add rule inet tesmoravpn_killswitch preraw iifname != "tesmora0" ip daddr 10.9.9.9 fib saddr type != local drop comment "\"tesmora-addr\""'
    fi
    install="$path ALLOW_LAN=0 ADDR=$WG_CLIENT_ADDR/24 ROUTE_IP=\$1 ROUTE_PORT=$WG_PORT STEALTH_REMOTE= $KS_VARS install_killswitch final"
    # A swap's drops for the new address: recorded, the guard sees it whole.
    run library_run "$install && guard_firewall_ok && echo installed" "$SERVER_IP"
    [ "$output" = installed ]
    in_client bash -c "$other"
    run library_run "$path $KS_VARS killswitch_lock; killswitch_changed; killswitch_unlock; guard_firewall_ok; echo s=\$?"
    [ "$output" = s=0 ] || { echo "$road: the new address drops read as a loss" >&2; return 1; }
    # A reload took a chain just before the swap: it stays a loss for the
    # guard, which puts it back.
    run library_run "$install && guard_firewall_ok && echo installed" "$SERVER_IP"
    [ "$output" = installed ]
    in_client bash -c "$damage"
    in_client bash -c "$other"
    run library_run "$path $KS_VARS killswitch_lock; killswitch_changed; killswitch_unlock; guard_firewall_ok; echo s=\$?"
    [ "$output" = s=1 ] || { echo "$road: the damaged kill switch went into the record as whole" >&2; return 1; }
    library_run "$path $KS_VARS cleanup_killswitch"
  done
}
