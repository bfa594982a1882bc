#!/usr/bin/env bats
# The pure functions of the root scripts' shared library, sourced from
# scripts/lib as the build splices it (no root, no namespaces).

bats_require_minimum_version 1.5.0

setup() {
  LIB="${BUILD_DIR:?}/generated/scripts/lib"
  # shellcheck source=/dev/null
  source "$LIB/basics.sh"
  # shellcheck source=/dev/null
  source "$LIB/endpoint_choice.sh"
  # shellcheck source=/dev/null
  source "$LIB/dns_restore.sh"
  # shellcheck source=/dev/null
  source "$LIB/underlay_routes.sh"
  # shellcheck source=/dev/null
  source "$LIB/fresh_peer_read.sh"
  # shellcheck source=/dev/null
  source "$LIB/stealth_transport.sh"
  # shellcheck source=/dev/null
  source "$LIB/handshake_publisher.sh"
}

# The library's NAME_to VAR ARG… functions, printing what they set (putln
# with a newline).
put() { local _put_v=""; "$1" _put_v "${@:2}"; printf '%s' "$_put_v"; }
putln() { local _put_v=""; "$1" _put_v "${@:2}"; printf '%s\n' "$_put_v"; }

# Each row: expected-status|function|arg|arg… ; "-" in a row is an empty arg.
check_status_table() {
  local row fn want got
  local -a f
  while IFS= read -r row; do
    [[ -n "$row" ]] || continue
    IFS='|' read -ra f <<<"$row"
    want="${f[0]}"
    fn="${f[1]}"
    f=("${f[@]:2}")
    local i
    for i in "${!f[@]}"; do [[ "${f[i]}" == - ]] && f[i]=""; done
    "$fn" "${f[@]}" >/dev/null && got=0 || got=1
    [[ "$got" == "$want" ]] || { echo "row '$row': status $got, expected $want"; return 1; }
  done
}

# Each row: expected output|function|arg|arg… ; "\n" in the expected output
# stands for a newline, "-" for an empty arg.
check_output_table() {
  local row fn want got
  local -a f
  while IFS= read -r row; do
    [[ -n "$row" ]] || continue
    IFS='|' read -ra f <<<"$row"
    printf -v want '%b' "${f[0]}"
    fn="${f[1]}"
    f=("${f[@]:2}")
    local i
    for i in "${!f[@]}"; do [[ "${f[i]}" == - ]] && f[i]=""; done
    got="$("$fn" "${f[@]}"; printf x)"
    got="${got%x}"
    [[ "$got" == "$want" ]] || { echo "row '$row': got [$got], expected [$want]"; return 1; }
  done
}

@test "text rules: interface names, link names, private addresses, endpoints" {
  check_status_table <<'T'
0|iface_name_ok|eth0
0|iface_name_ok|wlp2s0.1:a-b_c
1|iface_name_ok|abcdefghijklmnop
1|iface_name_ok|-
1|iface_name_ok|eth 0
1|iface_name_ok|eth0/x
0|dns_link_name_ok|eth0
0|dns_link_name_ok|wlan0
0|dns_link_name_ok|enp3s0
1|dns_link_name_ok|lo
1|dns_link_name_ok|tesmora0
1|dns_link_name_ok|wg1
1|dns_link_name_ok|docker_gwbridge
1|dns_link_name_ok|veth12ab
1|dns_link_name_ok|tailscale1
1|dns_link_name_ok|br-1234
1|dns_link_name_ok|virbr0
1|dns_link_name_ok|tun3
1|dns_link_name_ok|zt0
1|dns_link_name_ok|ifb0
1|dns_link_name_ok|eth 0
1|dns_link_name_ok|eth0;rm
1|dns_link_name_ok|-
0|is_rfc1918|10.1.2.3
0|is_rfc1918|172.16.0.1
0|is_rfc1918|172.31.255.255
0|is_rfc1918|192.168.1.10
1|is_rfc1918|172.15.0.1
1|is_rfc1918|172.32.0.1
1|is_rfc1918|192.169.1.1
1|is_rfc1918|8.8.8.8
1|is_rfc1918|10.example.com
1|is_rfc1918|10.1.2.3.4
1|is_rfc1918|-
0|valid_endpoint|vpn.example.com:51820
0|valid_endpoint|203.0.113.5:1
1|valid_endpoint|203.0.113.5:123456
1|valid_endpoint|203.0.113.5:0
1|valid_endpoint|vpn.example.com:00000
1|valid_endpoint|vpn.example.com:65536
0|valid_endpoint|vpn.example.com:65535
1|valid_endpoint|[2001:db8::1]:51820
1|valid_endpoint|host:
1|valid_endpoint|host
1|valid_endpoint|a b:1
1|valid_endpoint| host:1
T
}

@test "host_of, port_of, same_ipv4_24, trim_to, public_endpoint_to" {
  check_output_table <<'T'
vpn.example.com|host_of|vpn.example.com:443
1.2.3.4|host_of|1.2.3.4
443|port_of|1.2.3.4:443
65535|port_of|h:65535
1|port_of|h:1
|port_of|h:0
|port_of|h:65536
|port_of|h:99999999999999999999999
|port_of|no-colon
|port_of|h:44a
yes|same_ipv4_24|192.168.1.10|192.168.1.200
no|same_ipv4_24|192.168.1.10|192.168.2.10
no|same_ipv4_24|host.example|192.168.1.10
no|same_ipv4_24|-|-
a b|put|trim_to|  a b  
203.0.113.5:51820|put|public_endpoint_to| 203.0.113.5:51820 
|put|public_endpoint_to|192.168.1.5:51820
|put|public_endpoint_to|bad endpoint
|put|public_endpoint_to|203.0.113.5:0
vpn.example.com:51820|put|public_endpoint_to|vpn.example.com:51820
T
  [ "$(put trim_to $'\t a:1 \n')" = a:1 ]
  run port_of h:0
  [ "$status" -eq 1 ]
  run port_of h:443
  [ "$status" -eq 0 ]
}

@test "choose_underlay_to: fresh LAN endpoint only on its own /24, else the public choice" {
  check_output_table <<'T'
192.168.1.5:51820 lan\n|putln|choose_underlay_to|192.168.1.5:51820|203.0.113.5:51820|192.168.1.7
203.0.113.5:51820 public\n|putln|choose_underlay_to|192.168.1.5:51820|203.0.113.5:51820|10.0.0.7
 none\n|putln|choose_underlay_to|192.168.1.5:51820|-|10.0.0.7
 none\n|putln|choose_underlay_to|192.168.1.5:51820|-|-
198.51.100.1:51820 public\n|putln|choose_underlay_to|198.51.100.1:51820|-|192.168.1.7
203.0.113.5:51820 public\n|putln|choose_underlay_to|-|203.0.113.5:51820|192.168.1.7
203.0.113.5:51820 public\n|putln|choose_underlay_to|bad ep|203.0.113.5:51820|192.168.1.7
 none\n|putln|choose_underlay_to|-|192.168.1.9:51820|192.168.1.7
 none\n|putln|choose_underlay_to|-|203.0.113.5:0|192.168.1.7
203.0.113.5:51820 public\n|putln|choose_underlay_to|192.168.1.5:0|203.0.113.5:51820|192.168.1.7
T
}

@test "choose_stealth_to: a stored private stealth endpoint is never dialled without a fresh read" {
  check_output_table <<'T'
192.168.1.5:443\n|putln|choose_stealth_to|192.168.1.5:51820|203.0.113.5:443|-|-|192.168.1.7
192.168.1.5:8443\n|putln|choose_stealth_to|192.168.1.5:51820|-|203.0.113.5:8443|-|192.168.1.7
203.0.113.5:443\n|putln|choose_stealth_to|-|-|203.0.113.5:443|-|192.168.1.7
stealth.example.com:443\n|putln|choose_stealth_to|-|stealth.example.com:443|-|-|-
203.0.113.9:443\n|putln|choose_stealth_to|-|-|192.168.1.5:443|203.0.113.9:51820|192.168.1.7
\n|putln|choose_stealth_to|-|-|192.168.1.5:443|-|192.168.1.7
\n|putln|choose_stealth_to|-|-|192.168.1.5:443|192.168.7.7:51820|192.168.1.7
\n|putln|choose_stealth_to|192.168.1.5:51820|-|-|203.0.113.9:51820|192.168.1.7
\n|putln|choose_stealth_to|-|-|203.0.113.5:0|-|192.168.1.7
203.0.113.5:443\n|putln|choose_stealth_to|192.168.1.5:51820|203.0.113.5:443|-|-|10.9.9.9
T
}

@test "wstunnel_prepare_line dials the resolved address and names the server for TLS" {
  check_output_table <<'T'
url wss://203.0.113.5:443\nsni stealth.example.com\n|wstunnel_prepare_line|stealth.example.com:443|203.0.113.5
url wss://stealth.example.com:443\nsni \n|wstunnel_prepare_line|stealth.example.com:443|-
url wss://203.0.113.5:443\nsni \n|wstunnel_prepare_line|203.0.113.5:443|203.0.113.5
url wss://stealth.example.com\nsni \n|wstunnel_prepare_line|stealth.example.com|203.0.113.5
url wss://stealth.example.com:443\nsni \n|wstunnel_prepare_line| stealth.example.com:443 |not-an-ip
T
}

@test "stealth_decide: redial at most once per network plus one retry after 30 s" {
  # The separator of these tables is |, so the networks here use @.
  local L='192.168.1.1@eth0' O='10.0.0.1@wlan0' T=$'\t'
  # columns: LIVE BOUND OPEN DIALING RX TX HANDSHAKE NOW ISSUED ISSUED_AT BASELINE DIALS FORCE
  check_output_table <<T
WAIT${T}${T}0${T}0${T}0\n|stealth_decide|-|$L|1|0|5|0|0|1000|-|x|y|z|0
WAIT${T}$O${T}900${T}7${T}2\n|stealth_decide|-|$L|1|0|5|0|0|1000|$O|900|7|9|0
DIAL${T}$L${T}1000${T}5${T}1\n|stealth_decide|$L|$O|1|0|5|0|0|1000|$O|900|0|2|0
HEALTHY${T}$L${T}1000${T}50${T}1\n|stealth_decide|$L|$L|1|0|50|0|0|1000|$L|900|10|0|0
HEALTHY${T}$L${T}1000${T}5${T}2\n|stealth_decide|$L|$L|1|0|5|0|820|1000|$L|990|5|2|0
WAIT${T}$L${T}980${T}5${T}1\n|stealth_decide|$L|$L|1|0|5|0|0|1000|$L|980|5|1|0
DIAL${T}$L${T}1010${T}5${T}2\n|stealth_decide|$L|$L|1|0|5|0|0|1010|$L|980|5|1|0
WAIT${T}$L${T}1010${T}5${T}2\n|stealth_decide|$L|$L|1|0|5|0|0|1035|$L|1010|5|2|0
WAIT${T}$L${T}1010${T}5${T}2\n|stealth_decide|$L|$L|1|0|5|0|0|9999|$L|1010|5|2|0
DIAL${T}$L${T}1000${T}5${T}2\n|stealth_decide|$L|$L|1|0|5|0|819|1000|$L|900|5|1|0
WAIT${T}$L${T}900${T}5${T}1\n|stealth_decide|$L|$L|1|1|5|0|0|1000|$L|900|5|1|0
DIAL${T}$L${T}1000${T}0${T}1\n|stealth_decide|$L|-|0|0|0|0|0|1000|-|0|0|0|0
WAIT${T}${T}0${T}0${T}0\n|stealth_decide|$L|-|0|1|0|0|0|1000|-|0|0|0|0
DIAL${T}$L${T}1000${T}5${T}2\n|stealth_decide|$L|$L|1|0|5|0|2000|1000|$L|900|5|1|0
T
}

@test "stealth_decide: handshake freshness is 0 to 180 seconds inclusive" {
  local L='gw|eth0' row want
  # age -> healthy?
  for row in "180 HEALTHY" "181 DIAL" "0 HEALTHY" "-1 DIAL"; do
    read -r age want <<<"$row"
    run stealth_decide "$L" "$L" 1 0 5 0 $((10000 - age)) 10000 "$L" 100 5 1 0
    [[ "$output" == "$want"$'\t'* ]] || { echo "age $age: $output"; return 1; }
  done
}

@test "apply_endpoint_choice: order of preference without and with Stealth" {
  resolve_ipv4() { case "$1" in stealth.example.com) echo 203.0.113.77 ;; *[a-z]*) ;; *) echo "$1" ;; esac; }
  pick() { # STEALTH_REMOTE FRESH_EP FRESH_STEALTH ENDPOINT_WAN ENDPOINT NEW_SRC
    STEALTH_REMOTE="$1" FRESH_EP="$2" FRESH_STEALTH="$3" ENDPOINT_WAN="$4" ENDPOINT="$5" NEW_SRC="$6"
    apply_endpoint_choice
    echo "$CHOOSE_EP|$CHOOSE_IP|$STEALTH_DIAL|$RESOLVED_STEALTH_IP|$STEALTH"
  }
  [ "$(pick '' 192.168.1.5:51820 '' 203.0.113.5:51820 '' 192.168.1.7)" = "192.168.1.5:51820|192.168.1.5|||" ]
  [ "$(pick '' 192.168.1.5:51820 '' 203.0.113.5:51820 '' 10.0.0.7)" = "203.0.113.5:51820|203.0.113.5|||" ]
  [ "$(pick '' 198.51.100.1:51820 '' '' 192.168.1.5:51820 10.0.0.7)" = "198.51.100.1:51820|198.51.100.1|||" ]
  [ "$(pick '' '' '' '' vpn.example.com:51820 10.0.0.7)" = "vpn.example.com:51820|vpn.example.com|||" ]
  [ "$(pick '' 192.168.1.5:51820 '' '' 192.168.1.5:51820 10.0.0.7)" = "||||" ]
  # Port 0 is no endpoint, wherever it comes from.
  [ "$(pick '' '' '' 203.0.113.5:0 vpn.example.com:0 10.0.0.7)" = "||||" ]
  [ "$(pick stealth.example.com:0 '' '' '' '' 10.0.0.7)" = "||||stealth.example.com:0" ]
  # Stealth: a stored private stealth endpoint without a fresh read goes to
  # the public WAN host with the stored port, and nowhere without one.
  [ "$(pick 192.168.1.5:443 '' '' 203.0.113.9:51820 '' 192.168.1.7)" = "127.0.0.1:41820|203.0.113.9|203.0.113.9:443|203.0.113.9|192.168.1.5:443" ]
  [ "$(pick 192.168.1.5:443 '' '' '' '' 192.168.1.7)" = "||||192.168.1.5:443" ]
  [ "$(pick stealth.example.com:443 '' '' '' '' 10.0.0.7)" = "127.0.0.1:41820|203.0.113.77|stealth.example.com:443|203.0.113.77|stealth.example.com:443" ]
  # A fresh read on the server's LAN dials its LAN address.
  [ "$(pick stealth.example.com:443 192.168.1.5:51820 '' '' '' 192.168.1.7)" = "127.0.0.1:41820|192.168.1.5|192.168.1.5:443|192.168.1.5|stealth.example.com:443" ]
}

@test "resolve_ipv4 hands only plain host names to dig and getent, after their options" {
  local bin="$BATS_TEST_TMPDIR/bin"
  mkdir -p "$bin"
  printf '#!/bin/bash\necho "dig $*" >>"%s/calls"\necho ";; comment"\necho 198.51.100.7\n' "$BATS_TEST_TMPDIR" >"$bin/dig"
  printf '#!/bin/bash\necho "getent $*" >>"%s/calls"\necho "198.51.100.8 STREAM x"\n' "$BATS_TEST_TMPDIR" >"$bin/getent"
  chmod +x "$bin/dig" "$bin/getent"
  PATH="$bin:$PATH"
  [ "$(resolve_ipv4 203.0.113.5)" = 203.0.113.5 ]
  [ "$(resolve_ipv4 vpn.example.com)" = 198.51.100.7 ]
  grep -qx 'dig +time=1 +tries=1 +short -t A -q vpn.example.com' "$BATS_TEST_TMPDIR/calls"
  local bad
  for bad in -x -fake.example example.com- '@1.2.3.4' 'a b' '+short' 'x;id' ''; do
    : >"$BATS_TEST_TMPDIR/calls"
    [ -z "$(resolve_ipv4 "$bad")" ]
    [ ! -s "$BATS_TEST_TMPDIR/calls" ]
  done
  printf '#!/bin/bash\necho "dig $*" >>"%s/calls"\n' "$BATS_TEST_TMPDIR" >"$bin/dig"
  [ "$(resolve_ipv4 vpn.example.com)" = 198.51.100.8 ]
  grep -qx 'getent ahostsv4 -- vpn.example.com' "$BATS_TEST_TMPDIR/calls"
  # Behind a broken tunnel: no question to the resolver, the system's lookup
  # only; a name the run already knows asks nobody.
  : >"$BATS_TEST_TMPDIR/calls"
  [ "$(RESOLVE_ASK_DNS=0 resolve_ipv4 vpn.example.com)" = 198.51.100.8 ]
  [ "$(cat "$BATS_TEST_TMPDIR/calls")" = 'getent ahostsv4 -- vpn.example.com' ]
  # Behind a held kill switch: the hosts file only, no resolver at all.
  : >"$BATS_TEST_TMPDIR/calls"
  [ "$(RESOLVE_ASK_DNS=files resolve_ipv4 vpn.example.com)" = 198.51.100.8 ]
  [ "$(cat "$BATS_TEST_TMPDIR/calls")" = 'getent -s files ahostsv4 -- vpn.example.com' ]
  : >"$BATS_TEST_TMPDIR/calls"
  KNOWN_IPV4[vpn.example.com]=203.0.113.44
  [ "$(resolve_ipv4 vpn.example.com)" = 203.0.113.44 ]
  [ ! -s "$BATS_TEST_TMPDIR/calls" ]
  KNOWN_IPV4=()
  # A stalled resolver: both lookups are cut short, well inside the callers'
  # own budgets.
  printf '#!/bin/bash\nexec sleep 30\n' >"$bin/dig"
  printf '#!/bin/bash\nexec sleep 30\n' >"$bin/getent"
  run timeout 15 bash -c 'source "$1/basics.sh"; source "$1/endpoint_choice.sh"; resolve_ipv4 vpn.example.com; echo "s=$?"' _ "$LIB"
  [ "$output" = s=0 ]
}

@test "actual_wstunnel_ip takes the peer of the named process only, by whole pid" {
  local bin="$BATS_TEST_TMPDIR/bin"
  mkdir -p "$bin"
  cat >"$bin/ss" <<'SS'
#!/bin/bash
echo 'ESTAB 0 0 10.0.0.2:40000 198.51.100.1:443 users:(("wstunnel",pid=1234,fd=3))'
echo 'ESTAB 0 0 10.0.0.2%eth0:40001 203.0.113.5%eth0:443 users:(("wstunnel",pid=123,fd=3))'
SS
  chmod +x "$bin/ss"
  PATH="$bin:$PATH"
  [ "$(actual_wstunnel_ip 123)" = 203.0.113.5 ]
  [ "$(actual_wstunnel_ip 1234)" = 198.51.100.1 ]
  [ -z "$(actual_wstunnel_ip 12)" ]
  [ -z "$(actual_wstunnel_ip 'x')" ]
}

@test "links are read under the sysfs root and rp_filter is written under the sysctl root" {
  local d="$BATS_TEST_TMPDIR"
  mkdir -p "$d/sys/class/net/eth0" "$d/sys/class/net/eth1"
  echo down >"$d/sys/class/net/eth0/operstate"
  echo up >"$d/sys/class/net/eth1/operstate"
  TESMORA_SYS_ROOT="$d/sys"
  run iface_oper_up eth0
  [ "$status" -eq 1 ]
  iface_oper_up eth1
  TESMORA_SYSCTL_ROOT="$d/proc"
  loosen_rp_filter eth0
  [ "$(cat "$d/proc/net/ipv4/conf/eth0/rp_filter")" = 2 ]
}

@test "remember_dns_link and remember_gw_if keep one line each and every other key" {
  local d="$BATS_TEST_TMPDIR" links="$BATS_TEST_TMPDIR/iface.meta.links"
  printf 'endpoint_ip=1.2.3.4\ngw_if=old0\nengine=userspace' >"$d/iface.meta"
  remember_dns_link "$links" eth0
  remember_dns_link "$links" eth0
  remember_dns_link "$links" veth1
  remember_dns_link "$links" wlan0
  [ "$(cat "$links")" = $'eth0\nwlan0' ]
  # Names are compared as fixed strings: eth0.5 is not a listed eth0x5.
  printf 'eth0x5\n' >"$d/dot.links"
  remember_dns_link "$d/dot.links" eth0.5
  [ "$(cat "$d/dot.links")" = $'eth0x5\neth0.5' ]
  chown "$(id -u)" "$d/iface.meta" 2>/dev/null || true
  remember_gw_if "$links" eth1
  [ "$(cat "$d/iface.meta")" = $'endpoint_ip=1.2.3.4\ngw_if=eth1\nengine=userspace' ]
  [ "$(stat -c %a "$d/iface.meta")" = 644 ] || [ "$(id -u)" != 0 ]
  remember_gw_if "$links" 'bad name'
  remember_gw_if "$d/other" eth2
  grep -qx gw_if=eth1 "$d/iface.meta"
  # Never through a link.
  rm "$d/iface.meta"
  ln -s "$d/target" "$d/iface.meta"
  remember_gw_if "$links" eth1
  [ ! -e "$d/target" ]
  rm "$d/iface.meta"
  remember_gw_if "$links" eth3
  [ "$(cat "$d/iface.meta")" = gw_if=eth3 ]
}

@test "fresh_due_to and the back-off: at once on a new network, then 30, 60, 120 s, then every 300 s" {
  local N='gw@eth0@10.0.0.7@-' M='gw@eth1@10.0.0.7@-'
  check_output_table <<T
read 0\n|putln|fresh_due_to|-|1000|2|$N|1005
read 0\n|putln|fresh_due_to|$M|1000|2|$N|1005
skip\n|putln|fresh_due_to|$N|1000|0|$N|1029
read 1\n|putln|fresh_due_to|$N|1000|0|$N|1030
skip\n|putln|fresh_due_to|$N|1000|1|$N|1059
read 2\n|putln|fresh_due_to|$N|1000|1|$N|1060
skip\n|putln|fresh_due_to|$N|1000|2|$N|1119
read 3\n|putln|fresh_due_to|$N|1000|2|$N|1120
skip\n|putln|fresh_due_to|$N|1000|3|$N|1299
read 3\n|putln|fresh_due_to|$N|1000|3|$N|1300
read 7\n|putln|fresh_due_to|$N|1000|7|$N|1300
read 1\n|putln|fresh_due_to|$N|x|y|$N|1000
30\n|putln|fresh_backoff_to|0
60\n|putln|fresh_backoff_to|1
120\n|putln|fresh_backoff_to|2
300\n|putln|fresh_backoff_to|3
300\n|putln|fresh_backoff_to|x
T
}

@test "fresh_network_key_to, fresh_cached_lines, is_rfc1918" {
  [ "$(putln fresh_network_key_to 192.168.1.1 wlan0 192.168.1.7 AA:BB:CC:DD:EE:0F)" = "192.168.1.1|wlan0|192.168.1.7|aa:bb:cc:dd:ee:0f" ]
  [ "$(putln fresh_network_key_to 192.168.1.1 'bad if' '' zz:bb:cc:dd:ee:0f)" = "192.168.1.1|-|-|-" ]
  [ "$(putln fresh_network_key_to host.example wlan0 1.2.3 '')" = "-|wlan0|-|-" ]
  [ "$(fresh_cached_lines 203.0.113.5:51820 192.168.1.5:443)" = $'cached\n203.0.113.5:51820' ]
  [ "$(fresh_cached_lines 10.0.0.5:51820 stealth.example:443)" = $'cached\n\nstealth.example:443' ]
  [ "$(fresh_cached_lines 10.0.0.5:51820 'a b:1')" = "0" ]
  [ "$(fresh_cached_lines '' '')" = "0" ]
  is_rfc1918 172.31.0.2
  ! is_rfc1918 172.32.0.2
  ! is_rfc1918 host.example
}

# KEY's value in the fresh-read state file, as the back-off reads it.
fresh_state_of() {
  fresh_state_read
  [[ -n "${FRESH_STATE[$1]+set}" ]] && printf '%s\n' "${FRESH_STATE[$1]}"
  return 0
}

@test "fresh state file: written whole with mode 0600, read by first key, a link reads as absent" {
  STATE_DIR="$BATS_TEST_TMPDIR/state"
  mkdir -p "$STATE_DIR"
  save_fresh_state 'gw|eth0|-|-' 1000 2 203.0.113.5:51820 'bad endpoint'
  [ "$(cat "$STATE_DIR/fresh-read")" = $'network=gw|eth0|-|-\nat=1000\nstep=2\nep=203.0.113.5:51820\nstealth=' ]
  [ "$(stat -c %a "$STATE_DIR/fresh-read")" = 600 ]
  [ "$(fresh_state_of step)" = 2 ]
  [ -z "$(fresh_state_of stealth)" ]
  save_fresh_state 'a b' 1 1 '' ''
  [ "$(fresh_state_of at)" = 1000 ]
  save_fresh_state 'gw|eth0|-|-' x y '' ''
  [ "$(fresh_state_of at)" = 0 ]
  printf 'network=other\n' >"$BATS_TEST_TMPDIR/elsewhere"
  rm "$STATE_DIR/fresh-read"
  ln -s "$BATS_TEST_TMPDIR/elsewhere" "$STATE_DIR/fresh-read"
  [ -z "$(fresh_state_of network)" ]
  save_fresh_state 'gw|eth0|-|-' 5 0 '' ''
  [ ! -L "$STATE_DIR/fresh-read" ]
  [ "$(cat "$BATS_TEST_TMPDIR/elsewhere")" = network=other ]
  ls -A "$STATE_DIR" | { ! grep -q '^\.fresh-read\.'; }
  clear_fresh_state
  [ ! -e "$STATE_DIR/fresh-read" ]
  STATE_DIR=''
  run fresh_state_file
  [ "$status" -eq 1 ]
}

@test "stealth_paths_ok and the restart record" {
  check_status_table <<'T'
0|stealth_paths_ok|/usr/lib/tesmoravpn/bin/wstunnel|/stealth
0|stealth_paths_ok|/opt/x+y/wstunnel|/a/b.c~d-e_f
1|stealth_paths_ok|usr/bin/wstunnel|/stealth
1|stealth_paths_ok|/usr/../bin/wstunnel|/stealth
1|stealth_paths_ok|/usr/bin/ws tunnel|/stealth
1|stealth_paths_ok|/usr/bin/wstunnel|stealth
1|stealth_paths_ok|/usr/bin/wstunnel|/a/../b
1|stealth_paths_ok|/usr/bin/wstunnel|-
1|stealth_paths_ok|/usr/bin/wstunnel|/a?b
T
  STATE_DIR="$BATS_TEST_TMPDIR/state"
  mkdir -p "$STATE_DIR"
  load_stealth_state
  [ "$STEALTH_ISSUED|$STEALTH_ISSUED_AT|$STEALTH_BASELINE_RX|$STEALTH_DIALS" = "|0|0|0" ]
  save_stealth_state 'gw|eth0' 1000 55 1
  [ "$(stat -c %a "$STATE_DIR/stealth-roam")" = 600 ]
  printf 'dials=2\n' >>"$STATE_DIR/stealth-roam"
  load_stealth_state
  [ "$STEALTH_ISSUED|$STEALTH_ISSUED_AT|$STEALTH_BASELINE_RX|$STEALTH_DIALS" = "gw|eth0|1000|55|1" ]
  printf 'issued=gw;id\nissued_at=x\nbaseline_rx=007\n' >"$STATE_DIR/stealth-roam"
  load_stealth_state
  [ "$STEALTH_ISSUED|$STEALTH_ISSUED_AT|$STEALTH_BASELINE_RX|$STEALTH_DIALS" = "|0|7|0" ]
}

@test "handshake_newest_to takes the newest peer handshake and never the interface line" {
  local T=$'\t' K='cHJpdmF0ZQ=='
  # The dump as the publisher holds it: the text whole, trailing newline included.
  newest() { local text="" v=""; IFS= read -r -d '' text || true; handshake_newest_to v "$text"; printf '%s\n' "$v"; }
  [ "$(printf '%s\n' "$K${T}pub${T}51820${T}off" "p1${T}(none)${T}1.2.3.4:1${T}0.0.0.0/0${T}1700000000${T}10${T}20${T}off" \
    "p2${T}(none)${T}(none)${T}10.9.9.9/32${T}1700000123${T}0${T}0${T}off" | newest)" = 1700000123 ]
  [ "$(printf '%s\n' "$K${T}pub${T}99999999999${T}99999999999${T}99999999999" | newest)" = 0 ]
  [ "$(printf '%s\n' "$K${T}pub${T}1${T}off" "p1${T}a${T}b${T}c${T}0${T}0" "p2${T}a${T}b${T}c${T}x1${T}0" | newest)" = 0 ]
  [ "$(printf '' | newest)" = 0 ]
  # No trailing newline after the last peer.
  [ "$(printf '%s\n%s' "i${T}p${T}1${T}off" "p1${T}a${T}b${T}c${T}42${T}0" | newest)" = 42 ]
}

@test "guard_own_events: a look is spared only when every commit since the put-back is the helper's own and whole" {
  local row want text
  local G='# new generation'
  # Each row: expected status|what the monitor printed (\n for a newline).
  while IFS='|' read -r want text; do
    [[ -n "$want" ]] || continue
    printf -v text '%b' "$text"
    run guard_own_events 42 "$text"
    [ "$status" -eq "$want" ] || { echo "status $status for: $text"; return 1; }
  done <<ROWS
0|$G 7 by process 42 (python3)\n
0|add table inet x\nadd chain inet x c\n$G 7 by process 42 (python3)\n$G 8 by process 42 (python3)\n
1|$G 6 by process 9 (nft)\n$G 7 by process 42 (python3)\n
1|$G 7 by process 42 (python3)\n$G 8 by process 9 (nft)\n
1|$G 7 by process 42 (python3)\ndelete table inet tesmoravpn_killswitch\n
1|$G 7 by process 421 (python3)\n
1|$G 7 by process 42 (python3)
1|# lost\n
1|\n
ROWS
  run guard_own_events "" "$G 7 by process 42 (python3)"$'\n'
  [ "$status" -eq 1 ]
}

@test "handshake_state_uid accepts only a known, non-root user's own state directory" {
  local uid
  uid="$(getent passwd | awk -F: '$3 != 0 { print $3; exit }')"
  [ "$(handshake_state_uid "/var/lib/tesmoravpn/state/$uid")" = "$uid" ]
  local bad
  for bad in /var/lib/tesmoravpn/state/0 "/var/lib/tesmoravpn/state/$uid/" "/var/lib/tesmoravpn/other/$uid" \
    "/tmp/state/$uid" /var/lib/tesmoravpn/state/4294967290 "/var/lib/tesmoravpn/state/../state/$uid" \
    /var/lib/tesmoravpn/state/x ''; do
    run handshake_state_uid "$bad"
    [ "$status" -eq 1 ] || { echo "accepted $bad"; return 1; }
  done
}

@test "within: the tool's own status, 124 once the time is up, KILL for a tool that ignores TERM" {
  run within 2 bash -c 'exit 7'
  [ "$status" -eq 7 ]
  [ "$(within 2 printf '%s' said)" = said ]
  # A stalled tool is stopped, and nothing of it is left running.
  run within 1 bash -c 'echo $$ >"$1/pid"; exec sleep 30' _ "$BATS_TEST_TMPDIR"
  [ "$status" -eq 124 ]
  run -1 kill -0 "$(cat "$BATS_TEST_TMPDIR/pid")"
  run within 1 bash -c 'trap "" TERM; echo $$ >"$1/pid"; while :; do sleep 0.1; done' _ "$BATS_TEST_TMPDIR"
  [ "$status" -eq 124 ]
  run -1 kill -0 "$(cat "$BATS_TEST_TMPDIR/pid")"
  [ -z "$BOUNDED_PID" ]
}

@test "new_file_beside: a new file under its umask, never a name that is taken, and the umask put back" {
  local d="$BATS_TEST_TMPDIR/d"
  mkdir -p "$d"
  umask 022
  new_file_beside "$d/meta" 077
  [[ "$NEW_FILE" == "$d"/.meta.?????? ]]
  [ "$(stat -c '%a %s' "$NEW_FILE")" = "600 0" ]
  [ "$(umask)" = 0022 ]
  new_file_beside "$d/meta"
  [ "$(stat -c %a "$NEW_FILE")" = 644 ]
  # Every name taken, by files and by links to a file that must stay as it
  # is: nothing is opened, and the answer is a refusal.
  printf 'keep\n' >"$BATS_TEST_TMPDIR/victim"
  RANDOM=1
  local n name
  for ((n = 0; n < 16; n++)); do
    printf -v name '%s/.x.%06d' "$d" $(((RANDOM << 15 | RANDOM) % 1000000))
    ln -sf "$BATS_TEST_TMPDIR/victim" "$name"
  done
  RANDOM=1
  new_file_beside "$d/x" || [ "$?" -eq 1 ]
  [ -z "$NEW_FILE" ]
  [ "$(cat "$BATS_TEST_TMPDIR/victim")" = keep ]
  run -1 new_file_beside relative/x
}

@test "root_copies.py on its own: copies only small regular files of the user, never through a link, and leaves none behind" {
  local run="$BATS_TEST_TMPDIR/run" home="$BATS_TEST_TMPDIR/home"
  mkdir -p "$run" "$home"
  printf 'set=1\n' >"$home/uapi.txt"
  head -c 16385 /dev/zero >"$home/big.conf"
  ln -s "$home/uapi.txt" "$home/link.conf"
  local wg
  for wg in big.conf link.conf; do
    run python3 -I -S "$REPO_ROOT/scripts/py/root_copies.py" "$(id -u)" "$(id -g)" "$run" "$home/uapi.txt" \
      "$home/$wg" </dev/null
    [ "$status" -eq 0 ]
    [[ "${lines[0]}" == "$run"/.uapi.* && "${lines[1]}" == "$run"/.wg-conf.* ]]
    [ "${lines[3]}" = 0 ] || { echo "$wg was copied"; return 1; }
    printf 'set=1\n' >"$home/uapi.txt"
  done
  [ "${lines[2]}" = 1 ]
  # Removed with the user's own rights, which only root can take on.
  if [[ "$(id -u)" == 0 ]]; then
    [ "${lines[4]}" = 1 ]
  fi
  # The copies go when the input closes.
  [ -z "$(ls -A "$run")" ]
}
