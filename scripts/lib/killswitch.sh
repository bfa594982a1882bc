# Firewall kill switch of the bring-up: while a tunnel is up nothing leaves
# except through loopback, the tunnel, or to the tunnel's own server. nft
# replaces the whole table in one transaction, so there is no moment
# without a kill switch and a failure leaves the one before it in place;
# iptables is the fallback where nft is missing, and its restore commits a
# chain's new rules in place of the old ones at once.
#
# DHCPv4 client traffic (udp 68 -> 67) may leave on the physical links:
# clients renew a lease over an ordinary UDP socket, and without the
# renewal the lease, and the tunnel's path with it, lapses on a long
# session. Only the system's DHCP clients are served (root's sockets, and
# the network daemon's own user): where low ports are open to all, any
# user could bind port 68 and send anywhere through that accept.
#
# No name lookup leaves outside the tunnel, not even while a bring-up
# replaces a running tunnel: that bring-up learns the addresses it needs
# before the old tunnel goes (bringup.sh).
#
# The exceptions for the server and the fresh read serve root's sockets
# only: the userspace engine, our stealth transport and curl run as root,
# and a local user's packet of the same shape must not leave beside the
# tunnel. The kernel engine's packets have no socket; they carry the
# interface's firewall mark, which only root can set. That accept names no
# address: a path move swaps the server's accept, and the interface sends
# only to its peer.
#
# Forwarded packets, from a container or virtual machine that the machine
# routes for, may leave through the tunnel and come back through it, or
# go to the local network where local access is allowed; nothing else is
# forwarded while the kill switch stands. Without this the machine's own
# packets stay in, but a bridged guest's, masqueraded out of the physical
# link, leave beside the tunnel.
#
# The stealth transport, root's, carries whatever reaches its local port
# over a connection the kill switch lets out: only root's sockets (the
# userspace engine) and socket-less packets (the kernel engine's) may
# reach that port, so no other local user's datagrams leave through it.
#
# Local network access serves the local network's devices, never its
# resolver: a resolver there answers from the outside, so DNS (53 over UDP
# and TCP, DNS over TLS and over QUIC on 853, TCP and UDP) to the local
# ranges is dropped before their accept, in every form that lets the local
# network out. Multicast
# discovery (mDNS, LLMNR) is local and stays.
#
# Packets for the tunnel's address that arrive on another link are
# dropped, and ARP for it is not answered there: otherwise a host of the
# local network can reach the tunnel's address and learn from the answers
# which connections the tunnel carries.
KILLSWITCH_FWMARK=0x7473
# The resolver ports the local network's accept leaves out, as nft rules
# and as iptables rule bodies.
KILLSWITCH_DNS_NFT='meta l4proto { tcp, udp } th dport 53 drop comment "tesmora-dns"'
KILLSWITCH_DOT_NFT='meta l4proto { tcp, udp } th dport 853 drop comment "tesmora-dns"'
KILLSWITCH_DNS_IPT=("-p udp --dport 53" "-p tcp --dport 53" "-p tcp --dport 853" "-p udp --dport 853")

cleanup_killswitch() {
  clear_tunnel_input
  remove_killswitch_firewall
  return 0
}

# True while a kill switch of ours stands, in either firewall.
# killswitch_present [listed]: "listed" when IPT_LISTING was just taken.
killswitch_present() {
  local table="${KILLSWITCH_TABLE:-tesmoravpn_killswitch}" chain="${KILLSWITCH_CHAIN:-TESMORAVPN_KILLSWITCH}"
  command -v nft >/dev/null 2>&1 && nft list table inet "$table" >/dev/null 2>&1 && return 0
  command -v iptables >/dev/null 2>&1 || return 1
  [[ "${1:-}" == listed ]] || iptables_listing iptables
  [[ "$IPT_LISTING" == *$'\n'"-N $chain"$'\n'* ]]
}

# killswitch_recorded: root's record says a kill switch holds the machine
# (written this boot: one from before a power loss holds nothing), also
# where the firewall shows none because a reload took it a moment ago and
# the guard has not put it back yet.
killswitch_recorded() {
  local rec=/var/lib/tesmoravpn/killswitch.record mtime="" btime="" line=""
  [[ -f "$rec" && ! -L "$rec" ]] || return 1
  mtime="$(stat -c %Y -- "$rec" 2>/dev/null)"
  [[ "$mtime" =~ ^[0-9]{1,12}$ ]] || return 1
  while read -r line; do
    [[ "$line" == "btime "* ]] && { btime="${line#btime }"; break; }
  done </proc/stat
  [[ "$btime" =~ ^[0-9]{1,12}$ ]] && ((10#$mtime >= 10#$btime))
}

# IPv6 switched off at boot leaves no IPv6 stack to filter or route: its
# steps are skipped, and nothing can leave over a family that is not there.
ipv6_enabled() {
  [[ -e /proc/sys/net/ipv6/conf/all ]]
}

# killswitch_endpoints_to ARRAY: the endpoint addresses that get an outside
# accept: the route, LAN and WAN hosts, each once, never the stealth
# transport's local end.
killswitch_endpoints_to() {
  local _word="" _seen=" "
  local -a _words=()
  local -n _list="$1"
  _list=()
  read -ra _words <<<"${ROUTE_IP:-} ${LAN_HOST:-} ${WAN_HOST:-}"
  for _word in "${_words[@]}"; do
    [[ -n "$_word" && "$_word" != 127.0.0.1 && "$_seen" != *" $_word "* ]] || continue
    _seen+="$_word "
    _list+=("$_word")
  done
}

# killswitch_tunnel_addr_to VAR: the tunnel's own address from ADDR,
# checked (empty when there is none), set in place.
killswitch_tunnel_addr_to() {
  local _addr="${ADDR:-}"
  _addr="${_addr%%/*}"
  if is_ipv4 "$_addr" || [[ "$_addr" =~ ^[0-9A-Fa-f:]+$ && "$_addr" == *:* ]]; then
    printf -v "$1" '%s' "$_addr"
  else
    printf -v "$1" '%s' ""
  fi
}

# The system's DHCP clients, by socket owner: root, and systemd-networkd's
# own user where the local passwd file names it as a system account (a
# network directory's user of that name is no daemon of this machine).
# dhcp_client_uids_to VAR: the uids, space-separated, 0 first.
dhcp_client_uids_to() {
  local _line="" _uids=0
  local -a _pw=()
  if [[ -f /etc/passwd && -r /etc/passwd ]]; then
    while IFS= read -r _line; do
      [[ "$_line" == systemd-network:* ]] || continue
      IFS=: read -ra _pw <<<"$_line"
      [[ "${_pw[2]:-}" =~ ^[1-9][0-9]{0,2}$ ]] && _uids+=" ${_pw[2]}"
      break
    done </etc/passwd
  fi
  printf -v "$1" '%s' "$_uids"
}

# install_killswitch [MODE]: puts the kill switch in place of whatever
# stood before, in one step.
#   final   the tunnel's kill switch (the default)
#   hold    while a bring-up replaces a running tunnel: what the bring-up
#           itself needs and nothing more (the server's accepts once it is
#           chosen, the kernel engine's mark; no name lookups)
#   closed  after a failed replacement and the watcher's release: loopback,
#           DHCP and, where local access is on, the local network only
# Status 1 when it could not be built or neither nft nor iptables exists.
# What it left is recorded for the guard (killswitch_record), under the
# lock every put-back takes, so that no guard sees the new kill switch
# against the record of the old one.
install_killswitch() {
  local status=0 mine=0
  [[ -z "${KS_LOCK_FD:-}" ]] && mine=1
  killswitch_lock
  install_killswitch_rules "$@" || status=1
  ((status)) || killswitch_record "${1:-final}"
  ((mine)) && killswitch_unlock
  return "$status"
}

# killswitch_record MODE [LISTING]: the kill switch as it stands (or as
# LISTING, just taken, has it), with MODE and local network access, in
# root's own record (0600, written through a rename), the guard's measure
# of whole.
killswitch_record() {
  local mode="${1:-final}" rec_listing="${2:-}" tmp="" rec=/var/lib/tesmoravpn/killswitch.record lan=0
  [[ -d /var/lib/tesmoravpn && ! -L /var/lib/tesmoravpn ]] || return 0
  [[ "$mode" =~ ^(final|hold|closed)$ ]] || return 1
  [[ "${ALLOW_LAN:-}" == 1 && "$mode" != hold ]] && lan=1
  [[ -n "$rec_listing" ]] || guard_listing_to rec_listing
  new_file_beside "$rec" 077 || return 1
  tmp="$NEW_FILE"
  if printf 'mode=%s\nallow_lan=%s\n%s' "$mode" "$lan" "$rec_listing" >"$tmp" && mv -fT -- "$tmp" "$rec"; then
    return 0
  fi
  rm -f -- "$tmp"
  return 1
}

# killswitch_changed: after a step changed the tunnel's address drops,
# which the guard compares, the record follows, in the form it had; only
# when the rest stands as recorded: a reload that took a chain a moment
# before must not go into the record as whole (the guard then puts the
# recorded kill switch back, and the next install records the drops).
# Run under killswitch_lock.
killswitch_changed() {
  local rec_now="" now="" was=""
  guard_record_read || return 0
  guard_listing_to rec_now
  guard_normal_to now "$rec_now"
  guard_normal_to was "$GUARD_REC_LISTING"
  killswitch_addr_free_to now "$now"
  killswitch_addr_free_to was "$was"
  [[ -n "$was" && "$now" == "$was" ]] || return 0
  ALLOW_LAN="$GUARD_REC_LAN" killswitch_record "$GUARD_REC_MODE" "$rec_now"
}

# killswitch_addr_free_to VAR NORMAL: the guard's normal form NORMAL
# without the tunnel's address drops (nft's and the raw table's, tagged,
# and the rules of arptables' chain, which can carry no tag).
killswitch_addr_free_to() {
  local _line="" _out=""
  local -a _lines=()
  local - IFS=$'\n'
  set -f
  # shellcheck disable=SC2206 # split on newlines, globbing off
  _lines=(${2:-})
  for _line in "${_lines[@]}"; do
    [[ "$_line" == *tesmora-addr* || "$_line" == "-A TESMORAVPN_ARP "* ]] || _out+="$_line"$'\n'
  done
  printf -v "$1" '%s' "$_out"
}

install_killswitch_rules() {
  local mode="${1:-final}"
  local table="${KILLSWITCH_TABLE:-tesmoravpn_killswitch}" chain="${KILLSWITCH_CHAIN:-TESMORAVPN_KILLSWITCH}"
  local tun="$IFACE_NAME" port="${ROUTE_PORT:-}" proto=udp addr="" rules="" tool="" ch="" local_addr=""
  local lan="10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/3" mark=0 lan_ok=0 tun_ok=1 dhcp_uids="" dhcp_owner=""
  local out="oifname != \"$tun\" oifname != \"lo\""
  local listed=""
  local -a addrs=()
  case "$mode" in
    final) [[ "${ENGINE:-}" == kernel ]] && mark=1
      [[ "${ALLOW_LAN:-}" == 1 ]] && lan_ok=1 ;;
    hold) mark=1 ;;
    closed) tun_ok=0
      [[ "${ALLOW_LAN:-}" == 1 ]] && lan_ok=1 ;;
    *) return 1 ;;
  esac
  [[ -n "${STEALTH_REMOTE:-}" ]] && proto=tcp
  [[ "$table" =~ ^[A-Za-z0-9_]+$ && "$chain" =~ ^[A-Za-z0-9_]+$ ]] || return 1
  iface_name_ok "$tun" || return 1
  [[ "$mode" != closed ]] && killswitch_endpoints_to addrs
  for addr in "${addrs[@]}"; do
    is_ipv4 "$addr" || return 1
  done
  if ((${#addrs[@]} > 0)); then
    [[ "$port" =~ ^[0-9]{1,5}$ ]] && ((10#$port >= 1 && 10#$port <= 65535)) || return 1
    port="$((10#$port))"
  fi
  killswitch_tunnel_addr_to local_addr
  dhcp_client_uids_to dhcp_uids
  if command -v nft >/dev/null 2>&1; then
    # Added before it is deleted: the transaction holds whether or not a
    # table stands, and replaces it without a gap.
    rules="add table inet $table
delete table inet $table
add table arp $table
delete table arp $table
add table inet $table
add chain inet $table output { type filter hook output priority -5; policy accept; }
"
    # Closed, nothing of the transport's leaves: it needs no guard.
    ((tun_ok)) && rules+="add rule inet $table output oifname \"lo\" ip daddr 127.0.0.1 udp dport 41820 meta skuid != 0 drop comment \"tesmora-transport\"
"
    rules+="add rule inet $table output oifname \"lo\" accept
"
    # The engine's own packets to the server never go round through its
    # tunnel: with the server's host route gone (its uplink went down
    # before the session moved) they would find the tunnel's half routes,
    # be sealed again and again, and swell without end.
    if ((tun_ok)); then
      for addr in "${addrs[@]}"; do
        rules+="add rule inet $table output oifname \"$tun\" ip daddr $addr $proto dport $port meta skuid 0 drop comment \"tesmora-loop\"
"
      done
      rules+="add rule inet $table output oifname \"$tun\" accept
"
    fi
    for addr in "${addrs[@]}"; do
      rules+="add rule inet $table output $out ip daddr $addr $proto dport $port meta skuid 0 accept comment \"tesmora-outside\"
"
    done
    ((mark)) && rules+="add rule inet $table output $out meta mark $KILLSWITCH_FWMARK meta l4proto udp accept comment \"tesmora-engine\"
"
    # Local network access: the LAN ranges the tunnel leaves out may leave
    # on the physical link.
    ((lan_ok)) && rules+="add rule inet $table output $out $KILLSWITCH_DNS_NFT
add rule inet $table output $out $KILLSWITCH_DOT_NFT
add rule inet $table output $out ip daddr { $lan } accept comment \"tesmora-lan\"
"
    dhcp_owner="${dhcp_uids// /, }"
    [[ "$dhcp_owner" == *,* ]] && dhcp_owner="{ $dhcp_owner }"
    rules+="add rule inet $table output $out meta nfproto ipv4 udp sport 68 udp dport 67 meta skuid $dhcp_owner accept
add rule inet $table output $out drop
add rule inet $table output meta nfproto ipv6 oifname \"lo\" accept
"
    ((tun_ok)) && rules+="add rule inet $table output meta nfproto ipv6 oifname \"$tun\" accept
"
    rules+="add rule inet $table output meta nfproto ipv6 drop
add chain inet $table forward { type filter hook forward priority -5; policy accept; }
"
    ((tun_ok)) && rules+="add rule inet $table forward oifname \"$tun\" accept
add rule inet $table forward iifname \"$tun\" ct state established,related accept
"
    ((lan_ok)) && rules+="add rule inet $table forward $KILLSWITCH_DNS_NFT
add rule inet $table forward $KILLSWITCH_DOT_NFT
add rule inet $table forward ip daddr { $lan } accept comment \"tesmora-lan\"
"
    rules+="add rule inet $table forward drop
"
    if [[ -n "$local_addr" ]]; then
      rules+="add chain inet $table preraw { type filter hook prerouting priority raw; policy accept; }
"
      if [[ "$local_addr" == *:* ]]; then
        rules+="add rule inet $table preraw iifname != \"$tun\" ip6 daddr $local_addr fib saddr type != local drop comment \"tesmora-addr\"
"
      else
        rules+="add rule inet $table preraw iifname != \"$tun\" ip daddr $local_addr fib saddr type != local drop comment \"tesmora-addr\"
add table arp $table
add chain arp $table input { type filter hook input priority filter; policy accept; }
add rule arp $table input iifname != \"$tun\" arp operation request arp daddr ip $local_addr drop comment \"tesmora-addr\"
"
      fi
    fi
    # A chain left by the other firewall would still drop the new server;
    # one look per run is enough, taken while nft works.
    [[ -z "${KS_IPT_SEEN:-}" ]] && exec {listed}< <(killswitch_chain_listings)
    if ! nft -f - <<<"$rules" >/dev/null 2>&1; then
      [[ -n "$listed" ]] && exec {listed}<&-
      return 1
    fi
    [[ -n "$listed" ]] || return 0
    KS_IPT_SEEN=1
    drop_killswitch_chains "$listed"
    return 0
  fi
  command -v iptables >/dev/null 2>&1 || return 1
  for tool in iptables ip6tables; do
    command -v "$tool" >/dev/null 2>&1 || continue
    [[ "$tool" == ip6tables ]] && ! ipv6_enabled && continue
    ch="$chain"
    [[ "$tool" == ip6tables ]] && ch="${chain}_V6"
    install_iptables_chain "$tool" "$ch" "$tun" "$proto" "$port" "$mark" "$dhcp_uids" "$lan_ok" "$tun_ok" "$lan" "${addrs[@]}" ||
      return 1
  done
  # Only the tunnel's own kill switch: while a replacement holds or after
  # it failed, no tunnel address is up to be reached.
  [[ "$mode" == final ]] && install_iptables_addr_drops "$tun" "$local_addr"
  return 0
}

# killswitch_from_record META: the tunnel's kill switch in its tunnel form
# again, built from what the tunnel's record META says (the server, its
# transport, the engine, local network access) and the address the tunnel
# has now, in one step. Accepts added after the bring-up (a recovery's
# exception) are not in the record and go with it.
killswitch_from_record() {
  local meta="${1:-}" stealth="" ep=""
  local -a w=()
  [[ -f "$meta" && ! -L "$meta" ]] || return 1
  file_value_to ROUTE_IP "$meta" endpoint_ip
  is_ipv4 "$ROUTE_IP" || ROUTE_IP=""
  file_value_to stealth "$meta" stealth_remote
  file_value_to ep "$meta" endpoint
  STEALTH_REMOTE="$stealth"
  [[ -n "$stealth" ]] && ep="$stealth"
  port_to ROUTE_PORT "$ep" || ROUTE_PORT=""
  [[ -n "$ROUTE_IP" && -n "$ROUTE_PORT" ]] || ROUTE_IP=""
  file_value_to ep "$meta" endpoint_lan
  LAN_HOST="${ep%%:*}"
  is_ipv4 "$LAN_HOST" || LAN_HOST=""
  file_value_to ep "$meta" endpoint_wan
  WAN_HOST="${ep%%:*}"
  is_ipv4 "$WAN_HOST" || WAN_HOST=""
  [[ -n "$ROUTE_PORT" ]] || LAN_HOST="" WAN_HOST=""
  file_value_to ENGINE "$meta" engine
  # A record from before local access was written down keeps the local
  # network out: the safe side.
  file_value_to ALLOW_LAN "$meta" allow_lan
  [[ "$ALLOW_LAN" == 1 ]] || ALLOW_LAN=0
  read -r -a w <<<"$(ip -4 -o addr show dev "$IFACE_NAME" 2>/dev/null | head -n 1)"
  ADDR="${w[3]:-}"
  install_killswitch final
}

# A machine the kill switch protected stays blocked when its tunnel goes
# without the user asking (a failed replacement, the watcher's release):
# the closed kill switch in place of the one standing, in one step, and
# both blackhole routes. Only the user's Disconnect or Restore internet
# lifts it. Status 1 when the closed kill switch could not be installed
# (the one before it then still stands).
stay_blocked() {
  local batch="route replace blackhole default metric 1 proto $TESMORA_ROUTE_PROTO"$'\n'
  ipv6_enabled && batch+="route replace blackhole ::/0 metric 1 proto $TESMORA_ROUTE_PROTO"$'\n'
  ip -force -batch - <<<"$batch" >/dev/null 2>&1
  install_killswitch closed
}

# The iptables road: the chain's rules as iptables-restore text. Declaring
# the chain flushes it, and the table is committed whole, so the old rules
# give way to the new ones with no moment between, in one program start.
install_iptables_chain() {
  local tool="$1" ch="$2" tun="$3" proto="$4" port="$5" mark="$6" dhcp_uids="$7" lan_ok="$8" tun_ok="$9" lan="${10}"
  local addr="" uid="" text=""
  shift 10
  command -v "$tool-restore" >/dev/null 2>&1 || return 1
  text="*filter
:$ch - [0:0]
"
  # Every uid but root's: a range, since an inverted owner match would
  # also take the kernel engine's packets, whose socket has no owner.
  [[ "$tool" == iptables ]] && ((tun_ok)) && text+="-A $ch -o lo -d 127.0.0.1 -p udp --dport 41820 -m owner --uid-owner 1-4294967294 -m comment --comment tesmora-transport -j DROP
"
  text+="-A $ch -o lo -j ACCEPT
"
  if [[ "$tool" == iptables ]] && ((tun_ok)); then
    for addr in "$@"; do
      text+="-A $ch -o $tun -d $addr -p $proto --dport $port -m owner --uid-owner 0 -m comment --comment tesmora-loop -j DROP
"
    done
  fi
  ((tun_ok)) && text+="-A $ch -o $tun -j ACCEPT
"
  if [[ "$tool" == iptables ]]; then
    for addr in "$@"; do
      text+="-A $ch -d $addr -p $proto --dport $port -m owner --uid-owner 0 -m comment --comment tesmora-outside -j ACCEPT
"
    done
  fi
  ((mark)) && text+="-A $ch -p udp -m mark --mark $KILLSWITCH_FWMARK -m comment --comment tesmora-engine -j ACCEPT
"
  if [[ "$tool" == iptables ]]; then
    for uid in $dhcp_uids; do
      text+="-A $ch -p udp --sport 68 --dport 67 -m owner --uid-owner $uid -j ACCEPT
"
    done
    if ((lan_ok)); then
      for addr in "${KILLSWITCH_DNS_IPT[@]}"; do
        text+="-A $ch $addr -m comment --comment tesmora-dns -j DROP
"
      done
      for addr in ${lan//,/ }; do
        text+="-A $ch -d $addr -m comment --comment tesmora-lan -j ACCEPT
"
      done
    fi
  fi
  text+="-A $ch -j DROP
"
  text+="$(iptables_first_text "$tool" OUTPUT "$ch")"$'\n'
  text+="$(iptables_forward_text "$tool" "${ch}_FWD" "$tun" "$lan_ok" "$tun_ok" "$lan")"$'\n'
  printf '%sCOMMIT\n' "$text" | "$tool-restore" --noflush >/dev/null 2>&1
}

# The forward chain of the iptables road. What may pass returns to the
# FORWARD chain instead of accepting: a container engine's own FORWARD
# rules after our jump still decide on it.
iptables_forward_text() {
  local tool="$1" ch="$2" tun="$3" lan_ok="$4" tun_ok="$5" lan="$6" addr=""
  printf ':%s - [0:0]\n' "$ch"
  if ((tun_ok)); then
    printf -- '-A %s -o %s -j RETURN\n' "$ch" "$tun"
    printf -- '-A %s -i %s -m conntrack --ctstate RELATED,ESTABLISHED -j RETURN\n' "$ch" "$tun"
  fi
  if [[ "$tool" == iptables ]] && ((lan_ok)); then
    for addr in "${KILLSWITCH_DNS_IPT[@]}"; do
      printf -- '-A %s %s -m comment --comment tesmora-dns -j DROP\n' "$ch" "$addr"
    done
    for addr in ${lan//,/ }; do
      printf -- '-A %s -d %s -m comment --comment tesmora-lan -j RETURN\n' "$ch" "$addr"
    done
  fi
  printf -- '-A %s -j DROP\n' "$ch"
  iptables_first_text "$tool" FORWARD "$ch"
}

# iptables_first_text TOOL HOOK CH: restore lines that make the jump to CH
# the first rule of HOOK, once: a chain another firewall put before ours
# (a container engine's or a host firewall's restart inserts its own at
# the head) would let its accepts decide before the kill switch. Nothing
# when it already is; otherwise every jump goes and one comes back at the
# top, in the same commit.
iptables_first_text() {
  local tool="$1" hook="$2" ch="$3" line="" n=0 first=""
  while IFS= read -r line; do
    [[ "$line" == "-A $hook "* ]] || continue
    [[ -z "$first" ]] && first="$line"
    [[ "$line" == "-A $hook -j $ch" ]] && n=$((n + 1))
  done < <("$tool" -S "$hook" 2>/dev/null)
  [[ "$n" == 1 && "$first" == "-A $hook -j $ch" ]] && return 0
  for ((; n > 0; n--)); do
    printf -- '-D %s -j %s\n' "$hook" "$ch"
  done
  printf -- '-I %s 1 -j %s\n' "$hook" "$ch"
}

# The iptables road's drops for the tunnel's address: a raw rule, and an
# ARP rule where arptables exists.
install_iptables_addr_drops() {
  local tun="$1" addr="$2" tool=iptables
  clear_tunnel_addr_drops
  [[ -n "$addr" ]] || return 0
  [[ "$addr" == *:* ]] && tool=ip6tables
  command -v "$tool" >/dev/null 2>&1 &&
    "$tool" -t raw -I PREROUTING 1 ! -i "$tun" -d "$addr" -m addrtype ! --src-type LOCAL \
      -m comment --comment tesmora-addr -j DROP >/dev/null 2>&1
  [[ "$tool" == iptables ]] && command -v arptables >/dev/null 2>&1 || return 0
  arptables -N TESMORAVPN_ARP >/dev/null 2>&1 &&
    arptables -A TESMORAVPN_ARP ! -i "$tun" --opcode Request -d "$addr" -j DROP >/dev/null 2>&1 &&
    arptables -I INPUT 1 -j TESMORAVPN_ARP >/dev/null 2>&1
  return 0
}
