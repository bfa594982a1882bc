# Firewall kill switch of the bring-up: while a tunnel is up nothing leaves
# except through loopback, the tunnel, or to the tunnel's own server. nft
# builds the whole table in one transaction, so a failure leaves no half
# kill switch; iptables is the fallback where nft is missing.
#
# DHCPv4 client traffic (udp 68 -> 67) may leave on the physical links:
# clients renew a lease over an ordinary UDP socket, and without the
# renewal the lease, and the tunnel's path with it, lapses on a long
# session.
cleanup_killswitch() {
  clear_tunnel_input
  remove_killswitch_firewall
  return 0
}

# The firewall layer alone: the tunnel input accepts stay.
remove_killswitch_firewall() {
  local table="${KILLSWITCH_TABLE:-tesmoravpn_killswitch}" chain="${KILLSWITCH_CHAIN:-TESMORAVPN_KILLSWITCH}"
  local tool="" ch="" n=0
  command -v nft >/dev/null 2>&1 && nft delete table inet "$table" >/dev/null 2>&1
  for tool in iptables ip6tables; do
    command -v "$tool" >/dev/null 2>&1 || continue
    ch="$chain"
    [[ "$tool" == ip6tables ]] && ch="${chain}_V6"
    # No chain, no jump to it either: one look instead of three refusals.
    "$tool" -S "$ch" >/dev/null 2>&1 || continue
    for ((n = 0; n < 64; n++)); do
      "$tool" -C OUTPUT -j "$ch" >/dev/null 2>&1 || break
      "$tool" -D OUTPUT -j "$ch" >/dev/null 2>&1 || break
    done
    "$tool" -F "$ch" >/dev/null 2>&1
    "$tool" -X "$ch" >/dev/null 2>&1
  done
  return 0
}

# IPv6 switched off at boot leaves no IPv6 stack to filter or route: its
# steps are skipped, and nothing can leave over a family that is not there.
ipv6_enabled() {
  [[ -e /proc/sys/net/ipv6/conf/all ]]
}

# Prints the endpoint addresses that get an outside accept: the route, LAN
# and WAN hosts, each once, never the stealth transport's local end.
killswitch_endpoints() {
  local word="" seen=" "
  local -a words=()
  read -ra words <<<"${ROUTE_IP:-} ${LAN_HOST:-} ${WAN_HOST:-}"
  for word in "${words[@]}"; do
    [[ -n "$word" && "$word" != 127.0.0.1 && "$seen" != *" $word "* ]] || continue
    seen+="$word "
    printf '%s\n' "$word"
  done
}

install_killswitch() {
  local table="${KILLSWITCH_TABLE:-tesmoravpn_killswitch}" chain="${KILLSWITCH_CHAIN:-TESMORAVPN_KILLSWITCH}"
  local tun="${IFACE_NAME:-tesmora0}" port="${ROUTE_PORT:-}" proto=udp addr="" rules="" tool="" ch=""
  local lan="10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/3"
  local -a addrs=()
  # From nothing, but the tunnel input accepts the re-path preparation
  # has just made stay: a tunnel that is up keeps them.
  remove_killswitch_firewall
  [[ -n "${STEALTH_REMOTE:-}" ]] && proto=tcp
  [[ "$table" =~ ^[A-Za-z0-9_]+$ && "$chain" =~ ^[A-Za-z0-9_]+$ ]] || return 1
  [[ "$tun" =~ ^[A-Za-z0-9_.:-]{1,15}$ ]] || return 1
  mapfile -t addrs < <(killswitch_endpoints)
  for addr in "${addrs[@]}"; do
    [[ "$addr" =~ ^([0-9]{1,3}\.){3}[0-9]{1,3}$ ]] || return 1
  done
  if ((${#addrs[@]} > 0)); then
    [[ "$port" =~ ^[0-9]{1,5}$ ]] && ((10#$port >= 1 && 10#$port <= 65535)) || return 1
    port="$((10#$port))"
  fi
  if command -v nft >/dev/null 2>&1; then
    rules="add table inet $table
add chain inet $table output { type filter hook output priority -5; policy accept; }
add rule inet $table output oifname \"lo\" accept
add rule inet $table output oifname \"$tun\" accept
"
    for addr in "${addrs[@]}"; do
      rules+="add rule inet $table output oifname != \"$tun\" oifname != \"lo\" ip daddr $addr $proto dport $port accept comment \"tesmora-outside\"
"
    done
    # Local network access: the LAN ranges the tunnel leaves out may leave
    # on the physical link.
    [[ "${ALLOW_LAN:-}" == 1 ]] &&
      rules+="add rule inet $table output oifname != \"$tun\" oifname != \"lo\" ip daddr { $lan } accept comment \"tesmora-lan\"
"
    rules+="add rule inet $table output oifname != \"$tun\" oifname != \"lo\" meta nfproto ipv4 udp sport 68 udp dport 67 accept
add rule inet $table output oifname != \"$tun\" oifname != \"lo\" drop
add rule inet $table output meta nfproto ipv6 oifname \"lo\" accept
add rule inet $table output meta nfproto ipv6 oifname \"$tun\" accept
add rule inet $table output meta nfproto ipv6 drop
"
    printf '%s' "$rules" | nft -f - >/dev/null 2>&1 || return 1
    return 0
  fi
  command -v iptables >/dev/null 2>&1 || return 1
  for tool in iptables ip6tables; do
    command -v "$tool" >/dev/null 2>&1 || continue
    [[ "$tool" == ip6tables ]] && ! ipv6_enabled && continue
    ch="$chain"
    [[ "$tool" == ip6tables ]] && ch="${chain}_V6"
    "$tool" -N "$ch" >/dev/null 2>&1
    "$tool" -F "$ch" >/dev/null 2>&1 || return 1
    if ! "$tool" -C OUTPUT -j "$ch" >/dev/null 2>&1; then
      "$tool" -I OUTPUT 1 -j "$ch" >/dev/null 2>&1 || return 1
    fi
    "$tool" -A "$ch" -o lo -j ACCEPT >/dev/null 2>&1 || return 1
    "$tool" -A "$ch" -o "$tun" -j ACCEPT >/dev/null 2>&1 || return 1
    if [[ "$tool" == iptables ]]; then
      for addr in "${addrs[@]}"; do
        "$tool" -A "$ch" -d "$addr" -p "$proto" --dport "$port" \
          -m comment --comment tesmora-outside -j ACCEPT >/dev/null 2>&1 || return 1
      done
      "$tool" -A "$ch" -p udp --sport 68 --dport 67 -j ACCEPT >/dev/null 2>&1 || return 1
      if [[ "${ALLOW_LAN:-}" == 1 ]]; then
        for addr in ${lan//,/ }; do
          "$tool" -A "$ch" -d "$addr" -m comment --comment tesmora-lan -j ACCEPT >/dev/null 2>&1 || return 1
        done
      fi
    fi
    "$tool" -A "$ch" -j DROP >/dev/null 2>&1 || return 1
  done
  return 0
}
