# Namespace harness for the root scripts. Load it from a bats file:
#
#   load harness/harness
#   setup()    { harness_setup; }
#   teardown() { harness_teardown; }
#
# Every test gets its own world: network namespaces client, router and
# server, and a private mount namespace for the client side in which
# /run, /tmp and /home are fresh, /etc, /var/lib and /usr/lib are copy-on-
# write overlays (nothing written there reaches the host), /sys is a sysfs
# of the client's own network namespace (its links, their real operstate),
# and /var/lib/tesmoravpn, /usr/lib/tesmoravpn, /run/wireguard, /etc/sudoers.d
# and /usr/local/sbin (stand-ins: pkexec, resolvectl, nmcli, systemctl,
# systemd-run, logger) are empty tmpfs to begin with. A test desktop user
# exists in passwd/group/shadow; real sudo, getent and id work for it. Its
# uid (TEST_UID) is held by no other harness run on the machine while this
# one lasts, so that no run's processes pass for another's.
#
#   client  up1 192.168.100.2/24 (default route), up2 192.168.101.2/24
#   router  dn1 192.168.100.1, dn2 192.168.101.1, srv 172.31.0.1
#           (nft counter "leaks": every packet from the client that is not
#           in the allowed set, see leak_allow)
#   server  eth0 172.31.0.2/24, 198.18.0.10 on lo; wireguard-go wgs0 10.0.0.1/24 on port
#           51820 with the client's key as peer 10.0.0.2/32; dnsmasq on
#           172.31.0.2 and 10.0.0.1; the stand-in service on 198.18.0.10:443
#           (HTTPS, test CA) for the API host and the IP-echo hosts.
#
# Helpers (all take effect inside this test's namespaces):
#   in_client CMD…           root, clean environment (like sudo's)
#   in_router CMD…, in_server CMD…
#   as_user CMD…             the test user, clean environment
#   user_sudo ARGS…          the test user through real `sudo -n`
#   as_root_script FILE [ARG…]       bash FILE as root (SUDO_* unset)
#   as_pkexec_script FILE    the test user runs `pkexec bash -s --` < FILE
#   harness_render OUT …     script_render into a file
#   leak_allow PROTO IP PORT / leak_reset / leak_count / assert_no_leak
#   leak_allow_dhcp / dhcp_unicast_count   DHCPv4 client traffic (udp 68 -> 67)
#                            is no leak; the renewals sent to the router
#                            itself are counted apart
#   dhcp_accepts nft|iptables CHAIN   the kill switch's DHCP accepts as listed
#   router_dhcp_start        a DHCP server (dnsmasq) on dn1 leasing DHCP_ADDR
#   snapshot NAME / assert_snapshot NAME      routes, rules, firewall, DNS
#   client_use_uplink 1|2    move the default route (a network change)
#   standin_fail NAME        make a stand-in (sub)command fail
#   standin_calls NAME       what a stand-in was called with
#   service_route METHOD PATH STATUS BODY [DELAY_MS]; service_requests
#   harness_start_nm [true|false]  NetworkManager on a private system bus
#                            (python3-dbusmock), for busctl
#   harness_start_resolved   the real systemd-resolved and its resolvectl
#                            in the client (skips where it was not fetched);
#                            resolved_status [LINK]: its status, steady lines
#   library_run BODY [ARG…]  the shared library blocks of scripts/lib (as
#                            the build spliced them, in BUILD_DIR), then
#                            BODY, as a root script in the client
#   harness_package_mounts   copy-on-write overlays of /usr/bin, /usr/share,
#                            /var/log and /var/cache too, so that dpkg can
#                            really install a package in the client
#
# A root-side test then reads, for example:
#   @test "the kill switch lets only WireGuard out" {
#     harness_render "$H/up.sh" bringup …
#     as_pkexec_script "$H/up.sh"
#     leak_allow udp "$SERVER_IP" "$WG_PORT"; leak_reset
#     in_client curl -s "https://$IP_ECHO_HOST/" || true
#     assert_no_leak
#   }

# The addresses are for the tests that load this file; the single-quoted
# programs below run inside the namespaces and expand there.
# shellcheck disable=SC2034,SC2016

HARNESS_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_ROOT="${REPO_ROOT:-$(cd "$HARNESS_DIR/../../.." && pwd)}"
SCRIPT_RENDER="${SCRIPT_RENDER:-}"

TEST_USER=tesmoratest
CLIENT_IP1=192.168.100.2
CLIENT_IP2=192.168.101.2
GW1=192.168.100.1
GW2=192.168.101.1
SERVER_IP=172.31.0.2
SERVICE_IP=198.18.0.10
WG_SERVER_ADDR=10.0.0.1
WG_CLIENT_ADDR=10.0.0.2
WG_PORT=51820
SERVICE_WG_NAME=wg.tesmora.test # the server's endpoint as the stand-in service hands it out
# With HARNESS_SERVICE_STEALTH=1 the service hands out a Stealth endpoint:
# a wstunnel server the test starts on an address of its own (the service's
# address stays the API's, reachable through the tunnel).
SERVICE_STEALTH_NAME=stealth.tesmora.test
SERVICE_STEALTH_IP=198.18.0.12
SERVICE_STEALTH_PORT=8443
SERVICE_STEALTH_PREFIX=/stealth
DHCP_ADDR=192.168.100.50
INNER_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# Debian's interpreter: quick to start, and the one python3-dbusmock is for.
PY=/usr/bin/python3

# --- running things inside -------------------------------------------------

_enter() { # NETNS MNTNS CMD…
  local net="$1" mnt="$2"
  shift 2
  nsenter --net="/run/netns/$net" --mount="$mnt" --wd=/ -- "$@"
}

in_client() { _enter "$CLIENT_NS" "$H/ns/client" env -i PATH="$INNER_PATH" HOME=/root USER=root LOGNAME=root "$@"; }
in_server() { _enter "$SERVER_NS" "$H/ns/server" env -i PATH="$INNER_PATH" HOME=/root "$@"; }
in_router() { nsenter --net="/run/netns/$ROUTER_NS" -- "$@"; }

as_user() {
  _enter "$CLIENT_NS" "$H/ns/client" setpriv --reuid="$TEST_UID" --regid="$TEST_UID" --init-groups -- \
    env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin HOME="/home/$TEST_USER" \
    USER="$TEST_USER" LOGNAME="$TEST_USER" LANG=C.UTF-8 "$@"
}

user_sudo() { as_user sudo -n "$@"; }

# Copies the script to where the inside can read it and runs it as root.
_inside_copy() {
  local src="$1" name
  name="$(basename "$src").$RANDOM"
  cp "$src" "$H/scripts/$name"
  chmod 0644 "$H/scripts/$name"
  echo "/run/tesmora-test/scripts/$name"
}

# Copies the program at PATH where both namespaces see it (the host's /tmp,
# which may hold the build, is covered inside) and prints that path.
harness_program() {
  local src="$1" name
  name="$(basename "$src").$RANDOM"
  cp "$src" "$H/scripts/$name" && chmod 0755 "$H/scripts/$name" || return 1
  echo "/run/tesmora-test/scripts/$name"
}

as_root_script() {
  local inside
  inside="$(_inside_copy "$1")"
  shift
  in_client bash "$inside" "$@"
}

as_pkexec_script() { as_user pkexec bash -s -- <"$1"; }

harness_render() { # OUT ARGS… : script_render ARGS… > OUT
  local out="$1"
  shift
  [[ -x "$SCRIPT_RENDER" ]] || { echo "SCRIPT_RENDER is not set" >&2; return 1; }
  "$SCRIPT_RENDER" "$@" >"$out"
}

# The library's functions on their own, without a template around them.
LIBRARY_BLOCKS=(basics.sh endpoint_choice.sh fresh_peer_read.sh stealth_transport.sh handshake_publisher.sh root_files.sh dns_restore.sh underlay_routes.sh killswitch.sh)
library_run() {
  local f b
  f="$(mktemp "$H/scripts/lib.XXXXXX")" || return 1
  {
    echo 'set -uo pipefail'
    echo 'PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
    # As the build splices them: their Python programs in place.
    for b in "${LIBRARY_BLOCKS[@]}"; do cat "${BUILD_DIR:?}/generated/scripts/lib/$b"; done
    printf '%s\n' "$1"
  } >"$f"
  shift
  as_root_script "$f" "$@"
}

# The command-table driver and the engine where the connect looks for
# them: the build tree's layout in the shared directory, root's alone.
driver_app_tree() {
  local driver="${CONNECT_DRIVER:-$(dirname "$SCRIPT_RENDER")/connect_driver}"
  [[ -x "$driver" ]] || { echo "connect_driver is not built" >&2; return 1; }
  mkdir -p "$H/app/bin"
  cp "$driver" "$H/app/connect_driver"
  cp "$(command -v wireguard-go)" "$H/app/bin/wireguard-go"
  chmod 0755 "$H/app" "$H/app/bin" "$H/app/connect_driver" "$H/app/bin/wireguard-go"
}

# udhcpc on up1 with a script that only takes the address and records each
# event in $H/dhcp.events; the router's DHCP server leases DHCP_ADDR.
client_dhcp() {
  command -v udhcpc >/dev/null || skip "udhcpc is not installed"
  router_dhcp_start
  leak_allow_dhcp
  cat >"$H/dhcp.script" <<'SCRIPT'
#!/bin/sh
echo "$1 ${ip:-}" >>/run/tesmora-test/dhcp.events
case "$1" in
  bound | renew) ip addr replace "$ip/${mask:-24}" dev "$interface" ;;
esac
exit 0
SCRIPT
  chmod 0755 "$H/dhcp.script"
  in_client bash -c 'udhcpc -f -i up1 -s /run/tesmora-test/dhcp.script -t 10 -T 1 -A 1 >/tmp/udhcpc.log 2>&1 & echo $! >/tmp/udhcpc.pid'
  _wait_for 200 grep -qx "bound $DHCP_ADDR" "$H/dhcp.events" || { cat "$H/dhcp.log" >&2; in_client cat /tmp/udhcpc.log >&2; return 1; }
}

# --- the leak detector -----------------------------------------------------

leak_allow() { # PROTO IP PORT
  in_router nft add element inet tesmora_leak allowed "{ $2 . $1 . $3 }"
}
leak_reset() { in_router nft reset counter inet tesmora_leak leaks >/dev/null; }
leak_count() {
  in_router nft list counter inet tesmora_leak leaks | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}
assert_no_leak() {
  local n
  n="$(leak_count)"
  if [[ "$n" != 0 ]]; then
    echo "leak detector counted $n packet(s) from the client outside the allowed set" >&2
    in_router nft list table inet tesmora_leak >&2
    return 1
  fi
}

# DHCP renewals go to the server's own address, so the unicast ones sent to
# the router show that a renewal left through an ordinary UDP socket (the
# client's broadcasts leave through a packet socket, past the firewall).
leak_allow_dhcp() {
  local chain
  in_router nft add counter inet tesmora_leak dhcp_unicast
  for chain in forward input; do
    in_router nft insert rule inet tesmora_leak "$chain" iifname '{ "dn1", "dn2" }' udp sport 68 udp dport 67 accept
  done
  in_router nft insert rule inet tesmora_leak input iifname '{ "dn1", "dn2" }' ip daddr "{ $GW1, $GW2 }" \
    udp sport 68 udp dport 67 counter name dhcp_unicast accept
}
# The kill switch's DHCP accepts, one line per socket owner it serves:
# root, and systemd-networkd's user where the client's passwd file has one.
# dhcp_accepts nft|iptables CHAIN
dhcp_accepts() {
  local uids uid
  uids="$(in_client awk -F: '$1 == "systemd-network" && $3 ~ /^[1-9][0-9]?[0-9]?$/ { printf " %s", $3; exit }' /etc/passwd)"
  if [[ "$1" == nft ]]; then
    [[ -n "$uids" ]] && uids="{ 0${uids// /, } }" || uids=0
    echo "meta nfproto ipv4 udp sport 68 udp dport 67 meta skuid $uids accept"
  else
    for uid in 0 $uids; do echo "-A $2 -p udp -m udp --sport 68 --dport 67 -m owner --uid-owner $uid -j ACCEPT"; done
  fi
}

dhcp_unicast_count() {
  in_router nft list counter inet tesmora_leak dhcp_unicast | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}

# --- DHCP ------------------------------------------------------------------

router_dhcp_start() {
  in_router dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --pid-file= --user=root --group=root \
    --interface=dn1 --bind-interfaces --dhcp-authoritative --no-ping \
    --dhcp-range="$DHCP_ADDR,$DHCP_ADDR,255.255.255.0,10m" --dhcp-leasefile="$H/dhcp.leases" \
    --log-dhcp --log-facility="$H/dhcp.log" >/dev/null 2>&1 3>&- &
  _wait_for 100 grep -q 'DHCP, IP range' "$H/dhcp.log" || { echo "DHCP server did not start" >&2; cat "$H/dhcp.log" >&2; return 1; }
}

# --- state snapshots -------------------------------------------------------

_state() {
  in_client bash -c '
    echo "## routes"; ip -4 route show table all; ip -6 route show table all | grep -v "^fe80\|^multicast\|^local fe80\|^anycast fe80"
    echo "## rules"; ip -4 rule; ip -6 rule
    echo "## links"; ip -o link show | sed "s/^[0-9]*: //; s/ qlen.*//; s/link\/.*//"
    echo "## nft"; nft list ruleset
    echo "## iptables"; (iptables-save; ip6tables-save) 2>/dev/null | grep -v "^#" | sed "s/\[[0-9]*:[0-9]*\]//"
    echo "## resolv.conf"; cat /etc/resolv.conf
    echo "## resolved"
    if [[ -e /run/tesmora-test/resolved.on ]]; then
      resolvectl status | grep -v "Current DNS Server:" | sed "s/^ *//"
    else
      grep -r . /run/tesmora-test/standin/resolved 2>/dev/null | sort
    fi
  '
}
snapshot() { _state >"$H/snap.$1"; }
assert_snapshot() {
  _state >"$H/snap.$1.now"
  diff -u "$H/snap.$1" "$H/snap.$1.now" >&2
}

# --- network change --------------------------------------------------------

client_use_uplink() {
  case "$1" in
    1) in_client ip route replace default via "$GW1" dev up1 ;;
    2) in_client ip route replace default via "$GW2" dev up2 ;;
  esac
}

# --- stand-ins and the service ---------------------------------------------

standin_fail() { touch "$H/standin/fail/$1"; }
standin_calls() { cat "$H/standin/calls/$1" 2>/dev/null; }

service_route() { # METHOD PATH STATUS BODY [DELAY_MS]
  "$PY" -c 'import json,sys
m,p,s,b,d=sys.argv[1:6]
try: body=json.loads(b)
except ValueError: body=b
print(json.dumps({"method":m,"path":p,"status":int(s),"body":body,"delay_ms":int(d)}))' \
    "$1" "$2" "$3" "$4" "${5:-0}" >>"$H/service/routes.jsonl"
}
service_requests() { cat "$H/service/requests.jsonl" 2>/dev/null; }

# A private system bus in the client's namespaces, unless one runs: its
# default policy the lines POLICY, then the policy file INCLUDE if named;
# configuration and log as NAME.conf and NAME.log in the harness directory.
_start_system_bus() { # NAME POLICY [INCLUDE]
  in_client test -S /run/dbus/system_bus_socket && return 0
  {
    printf '%s\n' '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"' \
      ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">' '<busconfig>' '  <type>system</type>' \
      '  <listen>unix:path=/run/dbus/system_bus_socket</listen>' '  <auth>EXTERNAL</auth>' '  <policy context="default">'
    printf '%s\n' "$2" '  </policy>'
    [[ -z "${3:-}" ]] || printf '  <include>%s</include>\n' "$3"
    printf '</busconfig>\n'
  } >"$H/$1.conf" || return 1
  in_client bash -c 'mkdir -p /run/dbus; dbus-daemon --config-file="$1" --nofork --nopidfile >"$2" 2>&1 &
    end=$((SECONDS + 60)); until [[ -S /run/dbus/system_bus_socket ]]; do ((SECONDS < end)) || exit 1; sleep 0.05; done' \
    _ "/run/tesmora-test/$1.conf" "/run/tesmora-test/$1.log" || { echo "private system bus did not start" >&2; return 1; }
}

harness_start_nm() { # [true|false]: ConnectivityCheckEnabled at start
  local value="${1:-true}"
  _start_system_bus bus '    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="method_return"/>
    <allow send_type="signal"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="signal"/>
    <allow receive_type="error"/>' || return 1
  in_client bash -c '/usr/bin/python3 -m dbusmock --system org.freedesktop.NetworkManager \
    /org/freedesktop/NetworkManager org.freedesktop.NetworkManager >/run/tesmora-test/nm.log 2>&1 &
    end=$((SECONDS + 60))
    while ((SECONDS < end)); do
      busctl --timeout=5 call org.freedesktop.NetworkManager /org/freedesktop/NetworkManager org.freedesktop.DBus.Mock \
        AddProperty ssv org.freedesktop.NetworkManager ConnectivityCheckEnabled b '"$value"' >/dev/null 2>&1 && exit 0
      sleep 0.05
    done; exit 1' || { echo "mock NetworkManager did not start" >&2; cat "$H/nm.log" >&2; return 1; }
}

# The real systemd-resolved (Debian's package, unpacked in the build tree by
# tools/fetch-resolved.sh) in the client's namespaces, as on a desktop: its
# own user, a private system bus with the package's policy, /etc/resolv.conf
# the stub file's link, the package's resolvectl first on the path (over the
# stand-in). up1 and up2 get the LAN's resolver as NetworkManager would hand
# it over. Skips the test where the package could not be fetched. The daemon
# and the bus live in the client's namespaces and go with them.
# Why the real systemd-resolved cannot run here (status 0, the reason on
# standard output), or status 1 when it can.
resolved_unavailable() {
  local from="${BUILD_DIR:-}/resolved" reason
  if [[ ! -x "$from/root/lib/systemd/systemd-resolved" ]]; then
    reason="$(cat "$from/reason" 2>/dev/null)" || reason=""
    echo "systemd-resolved is not unpacked in the build tree (${reason:-run make build}; tools/fetch-resolved.sh)"
    return 0
  fi
  if [[ "$(cat "$from/version" 2>/dev/null)" != "$(dpkg-query -W -f='${Version}' systemd 2>/dev/null)" ]]; then
    echo "the unpacked systemd-resolved is not this machine's systemd version (run make build)"
    return 0
  fi
  return 1
}

harness_start_resolved() {
  local reason
  if reason="$(resolved_unavailable)"; then skip "$reason"; fi
  cp -a "${BUILD_DIR:-}/resolved/root" "$H/resolved" || return 1
  # The daemon's user first: the bus's policy names it.
  in_client bash -c 'getent passwd systemd-resolve >/dev/null && exit 0
    id=990
    while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id - 1)); done
    echo "systemd-resolve:x:$id:" >>/etc/group &&
      echo "systemd-resolve:x:$id:$id:systemd Resolver:/run/systemd:/usr/sbin/nologin" >>/etc/passwd' || return 1
  # With the NetworkManager stand-in's bus up, the resolver joins that one.
  _start_system_bus resolved-bus '    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Peer"/>' \
    /run/tesmora-test/resolved/usr/share/dbus-1/system.d/org.freedesktop.resolve1.conf || return 1
  in_client bash -s -- "$SERVER_IP" "${RESOLVED_LOG_LEVEL:-info}" <<'INSIDE' || { echo "systemd-resolved did not start" >&2; cat "$H/resolved.log" "$H/resolved-bus.log" >&2 2>/dev/null; return 1; }
set -u
t=/run/tesmora-test r=/run/tesmora-test/resolved
wait_for() { local end=$((SECONDS + 90)); until "$@" >/dev/null 2>&1; do ((SECONDS < end)) || return 1; sleep 0.05; done; }
# The daemon makes /run/systemd/resolve (its own) but not its parent.
mkdir -p /etc/systemd /run/dbus /run/systemd
cp "$r/etc/systemd/resolved.conf" /etc/systemd/resolved.conf
install -m 0755 "$r/usr/bin/resolvectl" /usr/local/sbin/resolvectl
# The stub's link first: a resolv.conf of its own would give the daemon
# global servers that no desktop's has.
rm -f /etc/resolv.conf
ln -s ../run/systemd/resolve/stub-resolv.conf /etc/resolv.conf
SYSTEMD_LOG_TARGET=console SYSTEMD_LOG_LEVEL="$2" "$r/lib/systemd/systemd-resolved" >"$t/resolved.log" 2>&1 &
wait_for resolvectl status || exit 1
for link in up1 up2; do
  resolvectl dns "$link" "$1" && resolvectl default-route "$link" true || exit 1
done
wait_for test -s /run/systemd/resolve/stub-resolv.conf || exit 1
# Settled as on a desktop that has been up a while: LLMNR on both families
# (the IPv6 one once the link-local addresses are usable).
for link in up1 up2; do
  wait_for bash -c '[[ "$(resolvectl status "$1")" == *"LLMNR/IPv6"* ]]' _ "$link" || exit 1
done
INSIDE
  echo on >"$H/resolved.on"
}

# `resolvectl status` without what changes by itself while the settings
# stay (the server last used, and the labels' alignment, which follows it).
resolved_status() {
  in_client resolvectl status "$@" | grep -v 'Current DNS Server:' | sed 's/^ *//'
}

nm_connectivity_check() {
  in_client busctl get-property org.freedesktop.NetworkManager /org/freedesktop/NetworkManager \
    org.freedesktop.NetworkManager ConnectivityCheckEnabled
}

# --- set-up ----------------------------------------------------------------

# The test user's uid is unique among the harness runs on this machine, not
# only in this run's user database: runs side by side (other suites, other
# checkouts) must not see each other's processes as their user's. Each uid
# in use has a file in HARNESS_UID_DIR naming the run that holds it (its
# main shell's pid and start time); teardown removes it, and the file of a
# run that died without teardown is taken over.
HARNESS_UID_DIR="${HARNESS_UID_DIR:-/run/tesmora-test-uids}"

_proc_start() { # PID: its start time (clock ticks after boot); fails when gone or a zombie
  local stat f
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  read -ra f <<<"${stat##*) }"
  [[ "${f[0]:-}" != Z && "${f[19]:-}" =~ ^[0-9]+$ ]] || return 1
  echo "${f[19]}"
}

_uid_holder_alive() { # "PID START" as a reservation holds it
  local pid start rest now
  read -r pid start rest <<<"$1"
  [[ "$pid" =~ ^[1-9][0-9]*$ && "$start" =~ ^[0-9]+$ && -z "$rest" ]] || return 1
  now="$(_proc_start "$pid")" && [[ "$now" == "$start" ]]
}

# Prints a uid that no account or group has here and no live run holds,
# and reserves it for this run ($$). The choice is made under a lock, in a
# subshell so that the lock's descriptor reaches none of the test's programs.
_reserve_uid() {
  local me dir="$HARNESS_UID_DIR"
  me="$$ $(_proc_start "$$")" || return 1
  mkdir -p "$dir" && chmod 0700 "$dir" || return 1
  (
    exec 9>>"$dir/.lock" || exit 1
    flock 9 || exit 1
    uid=1000
    while ((uid < 60000)); do
      if ! getent passwd "$uid" >/dev/null && ! getent group "$uid" >/dev/null &&
        ! _uid_holder_alive "$(cat "$dir/$uid" 2>/dev/null)"; then
        printf '%s\n' "$me" >"$dir/$uid" || exit 1
        echo "$uid"
        exit 0
      fi
      uid=$((uid + 1))
    done
    echo "no free test uid" >&2
    exit 1
  )
}

# Gives this run's uid back (only while the reservation is still this run's).
_release_uid() {
  local uid="${TEST_UID:-}" file me
  [[ "$uid" =~ ^[0-9]+$ ]] || return 0
  file="$HARNESS_UID_DIR/$uid"
  me="$$ $(_proc_start "$$")" || return 0
  [[ "$(cat "$file" 2>/dev/null)" == "$me" ]] && rm -f "$file"
  return 0
}

_deployment() { # KEY [INDEX]
  "$PY" -c 'import json,sys
d=json.load(open(sys.argv[1])); v=d[sys.argv[2]]
print(v[int(sys.argv[3])] if len(sys.argv)>3 else v)' "$REPO_ROOT/config/deployment.json" "$@"
}

_make_pki() {
  local hosts=("$@") san="IP:$SERVICE_IP" h
  for h in "${hosts[@]}"; do san+=",DNS:$h"; done
  (
    cd "$H/pki" || exit 1
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt \
      -days 2 -subj "/CN=Tesmora Test CA" -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign,cRLSign &&
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
        -subj "/CN=${hosts[0]}" &&
      openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 \
        -extfile <(printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$san")
  ) >"$H/pki/openssl.log" 2>&1
}

_client_mounts() {
  # Runs in the client's new mount namespace. The harness directory is
  # bound in before /tmp, which holds it on the host, is covered.
  local inner
  inner=$(
    cat <<'INNER'
set -e
mount -t tmpfs -o mode=0755 tesmora-run /run
mkdir -p /run/tesmora-test
mount --bind "$1" /run/tesmora-test
mkdir -p /run/.ovl/etc/u /run/.ovl/etc/w /run/.ovl/varlib/u /run/.ovl/varlib/w /run/.ovl/usrlib/u /run/.ovl/usrlib/w
mount -t overlay tesmora-etc -o lowerdir=/etc,upperdir=/run/.ovl/etc/u,workdir=/run/.ovl/etc/w /etc
mount -t overlay tesmora-varlib -o lowerdir=/var/lib,upperdir=/run/.ovl/varlib/u,workdir=/run/.ovl/varlib/w /var/lib
mount -t overlay tesmora-usrlib -o lowerdir=/usr/lib,upperdir=/run/.ovl/usrlib/u,workdir=/run/.ovl/usrlib/w /usr/lib
mkdir -p /var/lib/tesmoravpn /usr/lib/tesmoravpn /run/wireguard /run/dbus
mount -t tmpfs -o mode=0755 tesmora-state /var/lib/tesmoravpn
mount -t tmpfs -o mode=0755 tesmora-pkg /usr/lib/tesmoravpn
mount -t tmpfs -o mode=0755 tesmora-wg /run/wireguard
mount -t tmpfs -o mode=0755 tesmora-sudoers /etc/sudoers.d
mount -t tmpfs -o mode=0755 tesmora-sbin /usr/local/sbin
mount -t tmpfs -o mode=1777 tesmora-tmp /tmp
mount -t tmpfs -o mode=0755 tesmora-home /home
INNER
  )
  unshare --mount="$H/ns/client" --propagation private -- bash -c "$inner" _ "$H" || return 1
  # A sysfs mounted from inside the client's network namespace shows that
  # namespace's links and their real state (the host's would read up).
  _enter "$CLIENT_NS" "$H/ns/client" mount -t sysfs tesmora-sys /sys
}

_server_mounts() {
  unshare --mount="$H/ns/server" --propagation private -- bash -c '
    set -e
    mount -t tmpfs -o mode=0755 tesmora-srv-run /run
    mkdir -p /run/wireguard /run/tesmora-test
    mount --bind "$1" /run/tesmora-test' _ "$H"
}

_client_files() {
  local uid="$TEST_UID" user="$TEST_USER" sbin="$H/sbin" extra_hosts=""
  # The end-to-end run reaches the server by name, and the service's hosts
  # without DNS: the harness's DNS server shares the endpoint's address,
  # which the kill switch opens for WireGuard only.
  if [[ "${HARNESS_SERVICE_WG:-0}" == 1 ]]; then
    extra_hosts="$(printf '%s %s\n' "$SERVER_IP" "$SERVICE_WG_NAME"
      sed -n 's#^--address=/\([^/]*\)/\(.*\)$#\2 \1#p' "$H/dnsmasq.hosts")"
  fi
  mkdir -p "$sbin"
  cp "$HARNESS_DIR/../standins/"* "$sbin/"
  in_client bash -c '
    set -e
    install -m 0755 /run/tesmora-test/sbin/* /usr/local/sbin/
    rm -f /etc/resolv.conf /etc/hosts
    printf "nameserver %s\n" "$1" >/etc/resolv.conf
    printf "127.0.0.1 localhost\n::1 localhost\n127.0.1.1 %s\n" "$(hostname)" >/etc/hosts
    [[ -z "$4" ]] || printf "%s\n" "$4" >>/etc/hosts
    echo "$2:x:$3:$3:Tesmora Test:/home/$2:/bin/bash" >>/etc/passwd
    echo "$2:x:$3:" >>/etc/group
    echo "$2:!:19000:0:99999:7:::" >>/etc/shadow
    install -d -o "$3" -g "$3" -m 0700 "/home/$2"
    mkdir -p /etc/ssl/certs
    rm -f /etc/ssl/certs/ca-certificates.crt
    cp /run/tesmora-test/pki/ca.crt /etc/ssl/certs/ca-certificates.crt
    printf "%s ALL=(root) NOPASSWD: /usr/local/sbin/pkexec-core\n" "$2" >/etc/sudoers.d/tesmora-test-pkexec
    chmod 0440 /etc/sudoers.d/tesmora-test-pkexec
  ' _ "$SERVER_IP" "$user" "$uid" "$extra_hosts"
  mkdir -p "$H/standin/calls" "$H/standin/fail" "$H/standin/nm" "$H/standin/resolved"
  chmod 1777 "$H/standin/calls"
  local link
  for link in up1 up2; do
    mkdir -p "$H/standin/resolved/$link"
    echo "$SERVER_IP" >"$H/standin/resolved/$link/dns"
    echo true >"$H/standin/resolved/$link/default_route"
  done
  printf 'up1:ethernet:connected\nup2:ethernet:connected\n' >"$H/standin/nm/devices"
  echo "$GW1" >"$H/standin/nm/gateway.up1"
  echo "$GW2" >"$H/standin/nm/gateway.up2"
}

_network() {
  local c="$CLIENT_NS" r="$ROUTER_NS" s="$SERVER_NS"
  echo "$c $r $s" >"$H/netns"
  ip netns add "$c" && ip netns add "$r" && ip netns add "$s" || return 1
  ip -n "$c" link add up1 type veth peer name dn1 netns "$r" &&
    ip -n "$c" link add up2 type veth peer name dn2 netns "$r" &&
    ip -n "$r" link add srv type veth peer name eth0 netns "$s" || return 1
  ip -n "$c" -batch - <<IP || return 1
addr add $CLIENT_IP1/24 dev up1
addr add $CLIENT_IP2/24 dev up2
link set lo up
link set up1 up
link set up2 up
route add default via $GW1 dev up1
IP
  ip -n "$r" -batch - <<IP || return 1
addr add $GW1/24 dev dn1
addr add $GW2/24 dev dn2
addr add 172.31.0.1/24 dev srv
link set lo up
link set dn1 up
link set dn2 up
link set srv up
route add 198.18.0.0/24 via $SERVER_IP dev srv
IP
  ip -n "$s" -batch - <<IP || return 1
addr add $SERVER_IP/24 dev eth0
addr add $SERVICE_IP/32 dev lo
link set lo up
link set eth0 up
route add default via 172.31.0.1 dev eth0
IP
  in_router sysctl -qw net.ipv4.ip_forward=1
  in_router nft -f - <<NFT || return 1
table inet tesmora_leak {
  set allowed { type ipv4_addr . inet_proto . inet_service; }
  counter leaks { }
  chain forward {
    type filter hook forward priority -300; policy accept;
    iifname { "dn1", "dn2" } ip daddr . meta l4proto . th dport @allowed accept
    iifname { "dn1", "dn2" } counter name leaks
  }
  chain input {
    type filter hook input priority -300; policy accept;
    iifname { "dn1", "dn2" } meta l4proto icmpv6 accept
    iifname { "dn1", "dn2" } ip daddr . meta l4proto . th dport @allowed accept
    iifname { "dn1", "dn2" } counter name leaks
  }
}
NFT
}

# _wait_for TRIES CMD…: polls CMD every 0.05 s until it succeeds. TRIES × 0.05 s
# is about what the state takes on an idle machine; a loaded one (CI runs at
# several times its cores' load) takes many times that. The limit only counts
# when the state never comes, so it is at least HARNESS_WAIT_SECONDS (60).
_wait_for() {
  local tries="$1" limit="${HARNESS_WAIT_SECONDS:-60}" end
  shift
  [[ "$tries" =~ ^[0-9]+$ && "$limit" =~ ^[0-9]+$ ]] || { echo "_wait_for: bad limit $tries/$limit" >&2; return 2; }
  ((tries / 20 > limit)) && limit=$((tries / 20))
  end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.05
  done
}

# Route changes in the client namespace as `ip -o monitor route` prints them,
# into FILE (a path inside the client namespace); returns once the monitor
# listens. Its pid goes to /tmp/monitor.pid there.
route_monitor_start() { # FILE
  in_client bash -c 'ip -o monitor route >"$1" 2>&1 & echo $! >/tmp/monitor.pid' _ "$1" || return 1
  route_monitor_sync "$1"
}

# Returns once every route change made before the call is in FILE: the
# monitor prints in order, so a marker route's removal seen there follows them.
# The marker (an unreachable route in table 250) never matches the tests' addresses.
route_monitor_sync() { # FILE
  _ROUTE_MARK=$((${_ROUTE_MARK:-0} + 1))
  _wait_for 100 _route_mark_seen "$1" "$_ROUTE_MARK" || { echo "the route monitor printed nothing" >&2; return 1; }
}

_route_mark_seen() { # FILE N
  in_client bash -c 'ip route add unreachable 192.0.2.254/32 table 250 metric "$2" 2>/dev/null
    ip route del unreachable 192.0.2.254/32 table 250 metric "$2" 2>/dev/null
    grep -aq "^Deleted unreachable 192\.0\.2\.254 table 250 metric $2 " "$1"' _ "$1" "$2"
}

_server() {
  local echo_args=() host hosts=()
  # api_host, site_host, dns_test_name, then the IP-echo hosts.
  mapfile -t hosts < <("$PY" -c 'import json,sys,urllib.parse
d=json.load(open(sys.argv[1]))
print(d["api_host"]); print(d["site_host"]); print(d["dns_test_name"])
for u in d["ip_echo_urls"]: print(urllib.parse.urlsplit(u).hostname)' "$REPO_ROOT/config/deployment.json")
  API_HOST="${hosts[0]}"
  DNS_TEST_NAME="${hosts[2]}"
  IP_ECHO_HOST="${hosts[3]}"
  unset 'hosts[2]'
  hosts=("${hosts[@]}")
  for host in "${hosts[@]:2}"; do echo_args+=(--echo-host "$host"); done
  local stealth_hosts=()
  [[ "${HARNESS_SERVICE_STEALTH:-0}" == 1 ]] && stealth_hosts=("$SERVICE_STEALTH_NAME")
  _make_pki "${hosts[@]}" "${stealth_hosts[@]}" || { cat "$H/pki/openssl.log" >&2; return 1; }

  # WireGuard: wireguard-go in the server's namespaces, the client's key
  # as its only peer.
  umask 077
  wg genkey >"$H/keys/server.key"
  wg genkey >"$H/keys/client.key"
  umask 022
  SERVER_PUBLIC="$(wg pubkey <"$H/keys/server.key")"
  CLIENT_PRIVATE="$(cat "$H/keys/client.key")"
  CLIENT_PUBLIC="$(wg pubkey <"$H/keys/client.key")"
  mkdir -p "$H/service"
  local dns_args=()
  for host in "${hosts[@]}"; do dns_args+=("--address=/$host/$SERVICE_IP"); done
  if [[ "${HARNESS_SERVICE_STEALTH:-0}" == 1 ]]; then
    dns_args+=("--address=/$SERVICE_STEALTH_NAME/$SERVICE_STEALTH_IP")
    echo_args+=(--stealth-endpoint "$SERVICE_STEALTH_NAME:$SERVICE_STEALTH_PORT" --stealth-prefix "$SERVICE_STEALTH_PREFIX")
  fi
  printf '%s\n' "${dns_args[@]}" >"$H/dnsmasq.hosts"
  # The end-to-end run lets the service add and remove its peers on wgs0 itself.
  if [[ "${HARNESS_SERVICE_WG:-0}" == 1 ]]; then
    # By name: the bring-up does not take a private address literal as the
    # server's endpoint.
    echo_args+=(--wg-iface wgs0 --wg-public-key "$SERVER_PUBLIC" --wg-endpoint "$SERVICE_WG_NAME:$WG_PORT")
  fi
  printf '%s\n' "${echo_args[@]}" >"$H/service.args"
  in_server bash -s -- "$PY" "$REPO_ROOT/tests/service/service.py" "$CLIENT_PUBLIC" <<'SERVER' ||
set -u
py="$1" service="$2" client_public="$3" t=/run/tesmora-test
# Polls for a start, with time for a loaded machine (the limit counts only on failure).
wait_for() { local end=$((SECONDS + 90)); until "$@"; do ((SECONDS < end)) || return 1; sleep 0.02; done; }
wireguard-go -f wgs0 >"$t/wgs0.log" 2>&1 &
wait_for test -S /run/wireguard/wgs0.sock || { echo "server wireguard-go did not start" >&2; exit 1; }
wg set wgs0 private-key "$t/keys/server.key" listen-port 51820 peer "$client_public" allowed-ips 10.0.0.2/32 &&
  ip addr add 10.0.0.1/24 dev wgs0 && ip link set wgs0 up || exit 1
mapfile -t dns_args <"$t/dnsmasq.hosts"
dnsmasq --keep-in-foreground --no-resolv --no-hosts --no-poll --pid-file= --user=root --group=root \
  --bind-dynamic --listen-address=172.31.0.2 --listen-address=10.0.0.1 --local=/invalid/ \
  --log-facility="$t/dnsmasq.log" "${dns_args[@]}" >>"$t/dnsmasq.log" 2>&1 &
mapfile -t echo_args <"$t/service.args"
"$py" "$service" --listen 198.18.0.10:443 --cert "$t/pki/server.crt" --key "$t/pki/server.key" \
  --state "$t/service" "${echo_args[@]}" >"$t/service.log" 2>&1 &
wait_for test -s "$t/service/ready" || { echo "stand-in service did not start" >&2; cat "$t/service.log" >&2; exit 1; }
wait_for dig +time=1 +tries=1 @172.31.0.2 tesmora-ready.invalid >/dev/null ||
  { echo "dnsmasq did not answer" >&2; cat "$t/dnsmasq.log" >&2; exit 1; }
SERVER
    return 1
}

harness_setup() {
  local id="$$-${BATS_TEST_NUMBER:-0}-$RANDOM"
  H="$(mktemp -d "${BATS_TEST_TMPDIR:-/tmp}/h.XXXXXX")" || return 1
  chmod 0755 "$H"
  export H
  CLIENT_NS="tsm-c-$id"
  ROUTER_NS="tsm-r-$id"
  SERVER_NS="tsm-s-$id"
  TEST_UID="$(_reserve_uid)" || { echo "cannot reserve a test uid" >&2; return 1; }
  # The root-owned state of the client under test: the user's directory
  # and the installed helpers' home, as the scripts name them.
  STATE="/var/lib/tesmoravpn/state/$TEST_UID"
  SOFT=/var/lib/tesmoravpn
  mkdir -p "$H/ns" "$H/scripts" "$H/pki" "$H/keys" "$H/standin"
  touch "$H/ns/client" "$H/ns/server"
  mount --bind "$H/ns" "$H/ns" && mount --make-private "$H/ns" || return 1
  echo mounted >"$H/ns.mounted"
  _network || { echo "network set-up failed" >&2; return 1; }
  _client_mounts || { echo "client mounts failed" >&2; return 1; }
  _server_mounts || { echo "server mounts failed" >&2; return 1; }
  _server || return 1
  _client_files || { echo "client files failed" >&2; return 1; }
  export CLIENT_NS ROUTER_NS SERVER_NS TEST_UID API_HOST DNS_TEST_NAME IP_ECHO_HOST SERVER_PUBLIC CLIENT_PRIVATE CLIENT_PUBLIC
}

# What dpkg writes besides /etc, /var/lib and /usr/lib, which every test
# has as overlays already. Only the tests that install a package ask for
# these, so that every other test keeps the host's directories as they are.
# man-db's trigger would rebuild the whole manual index after each dpkg run
# (many seconds on a busy machine); its switch lives in the /var/lib overlay.
harness_package_mounts() {
  in_client bash -c 'set -e
    for d in /usr/bin /usr/share /var/log /var/cache; do
      n="${d//\//_}"; mkdir -p "/run/.ovl/$n/u" "/run/.ovl/$n/w"
      mount -t overlay "tesmora$n" -o "lowerdir=$d,upperdir=/run/.ovl/$n/u,workdir=/run/.ovl/$n/w" "$d"
    done
    rm -f /var/lib/man-db/auto-update'
}

# Kills every process in this test's network namespaces (by pid), removes
# the namespaces and the mounts. Safe to call twice and after a failed
# set-up.
harness_teardown() {
  [[ -n "${H:-}" && -d "$H" ]] || { _release_uid; return 0; }
  local ns pid nets=()
  if [[ -f "$H/netns" ]]; then
    read -ra nets <"$H/netns"
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      local left=0
      for ns in "${nets[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
          kill -9 "$pid" 2>/dev/null
          left=1
        done
      done
      ((left)) || break
      sleep 0.1
    done
    for ns in "${nets[@]}"; do ip netns del "$ns" 2>/dev/null; done
  fi
  if [[ -f "$H/ns.mounted" ]]; then
    umount "$H/ns/client" 2>/dev/null
    umount "$H/ns/server" 2>/dev/null
    umount "$H/ns" 2>/dev/null
  fi
  rm -rf "$H"
  _release_uid
}
