# Underlay detection and route hygiene: the physical path under the tunnel
# and the endpoint's host route on it; NetworkManager's connectivity check
# held off while connected; the tunnel's input accepts, and the removal of
# the kill switch's iptables chains that bring-ups and teardowns share.

# The route protocol that marks the blackhole routes of our kill switch:
# a teardown removes only these, never another VPN's.
# shellcheck disable=SC2034 # not every carrier of this block removes routes
TESMORA_ROUTE_PROTO=117

iface_name_ok() {
  [[ "${1:-}" =~ ^[A-Za-z0-9_.:-]{1,15}$ ]]
}

# A missing state file counts as up: minimal hosts and some drivers have
# none, and their routes must not be ignored. A VLAN or macvlan whose lower
# link lost its carrier reads lowerlayerdown, not down.
iface_oper_up() {
  local path="" state=""
  iface_name_ok "${1:-}" || return 1
  path="${TESMORA_SYS_ROOT:-/sys}/class/net/$1/operstate"
  [[ -r "$path" ]] || return 0
  IFS= read -r state 2>/dev/null <"$path"
  case "$state" in
    down | lowerlayerdown | notpresent) return 1 ;;
  esac
  return 0
}

pick_underlay() {
  pick_underlay_to UNDERLAY_PAIR "$@" || return 1
  printf '%s\n' "$UNDERLAY_PAIR"
}

# pick_underlay_to VAR [TUNNEL]: pick_underlay's "GW DEV", set in place;
# status 1 and VAR empty without one.
pick_underlay_to() {
  local _tunnel="${2:-tesmora0}" line="" gw="" dev="" i=0
  local -a words=()
  printf -v "$1" '%s' ""
  while IFS= read -r line; do
    [[ "$line" == *blackhole* ]] && continue
    [[ "$line" == *" via "* ]] || continue
    # The kernel's own word that the link under this route has no carrier.
    [[ " $line " == *" linkdown "* ]] && continue
    read -ra words <<<"$line"
    gw=""
    dev=""
    for ((i = 0; i + 1 < ${#words[@]}; i++)); do
      [[ -z "$gw" && "${words[i]}" == via ]] && gw="${words[i + 1]}"
      [[ -z "$dev" && "${words[i]}" == dev ]] && dev="${words[i + 1]}"
    done
    [[ "$gw" =~ ^([0-9]{1,3}\.){3}[0-9]{1,3}$ ]] || continue
    iface_name_ok "$dev" || continue
    [[ "$dev" != "$_tunnel" && "$dev" != lo ]] || continue
    iface_oper_up "$dev" || continue
    printf -v "$1" '%s %s' "$gw" "$dev"
    return 0
  done < <(ip -4 route show default 2>/dev/null)
  return 1
}

endpoint_route_ok() {
  local ip="${1:-}" iface="${2:-}" i=0
  local -a words=()
  [[ "$ip" =~ ^([0-9]{1,3}\.){3}[0-9]{1,3}$ ]] || return 1
  [[ "$ip" == 127.0.0.1 ]] && return 0
  iface_name_ok "$iface" || return 1
  [[ "$iface" != tesmora0 ]] || return 1
  read -ra words <<<"$(ip -4 route get "$ip" 2>/dev/null)"
  for ((i = 0; i + 1 < ${#words[@]}; i++)); do
    if [[ "${words[i]}" == dev ]]; then
      [[ "${words[i + 1]}" == "$iface" ]]
      return
    fi
  done
  return 1
}

# Replaced in place, never deleted first: a delete followed by a failed add
# would leave the encrypted packets to fall into the tunnel's own routes.
follow_underlay_route() {
  local ip="${1:-}" gw="${2:-}" iface="${3:-}" src="${4:-}"
  [[ "$gw" =~ ^([0-9]{1,3}\.){3}[0-9]{1,3}$ ]] || return 1
  iface_name_ok "$iface" || return 1
  [[ "$ip" =~ ^([0-9]{1,3}\.){3}[0-9]{1,3}$ ]] || return 0
  [[ "$ip" == 127.0.0.1 ]] && return 0
  if [[ -n "$src" ]] && same_24 "$ip" "$src"; then
    ip route replace "$ip/32" dev "$iface" src "$src" 2>/dev/null ||
      ip route replace "$ip" dev "$iface" src "$src" 2>/dev/null ||
      ip route replace "$ip/32" dev "$iface" 2>/dev/null
  else
    ip route replace "$ip/32" via "$gw" dev "$iface" 2>/dev/null ||
      ip route replace "$ip" via "$gw" dev "$iface" 2>/dev/null
  fi
  endpoint_route_ok "$ip" "$iface"
}

loosen_rp_filter() {
  local path=""
  iface_name_ok "${1:-}" || return 0
  path="${TESMORA_SYSCTL_ROOT:-/proc/sys}/net/ipv4/conf/$1/rp_filter"
  if [[ -n "${TESMORA_SYSCTL_ROOT:-}" ]]; then
    mkdir -p -- "$(dirname -- "$path")" 2>/dev/null
  elif [[ ! -w "$path" ]]; then
    return 0
  fi
  { printf '2\n' >"$path"; } 2>/dev/null
  return 0
}

# The filter table's rules as iptables -S prints them, between newlines, so
# that one listing answers every question about a chain or a rule.
iptables_listing() {
  IPT_LISTING=$'\n'"$("${1:-iptables}" -S 2>/dev/null)"$'\n'
}

# The tunnel's input accept takes what is not a new connection: return
# traffic, and what connection tracking marks invalid after a re-path.
# A host firewall's default deny still decides on new connections that
# arrive through the tunnel, as on any other link.
TUN_INPUT_RULE='-i tesmora0 -m conntrack --ctstate INVALID,RELATED,ESTABLISHED -m comment --comment tesmora-tun-in -j ACCEPT'
# The accept of earlier versions, which took every connection: cleared too.
TUN_INPUT_RULE_OLD='-i tesmora0 -m comment --comment tesmora-tun-in -j ACCEPT'

accept_tunnel_input() {
  local chain="" known="${TUN_INPUT_CLEARED:-}"
  local -a accept=()
  read -ra accept <<<"$TUN_INPUT_RULE"
  command -v iptables >/dev/null 2>&1 || return 0
  TUN_INPUT_CLEARED=""
  [[ -n "$known" ]] || iptables_listing iptables
  for chain in ufw-before-input INPUT; do
    if [[ -n "$known" ]]; then
      [[ " $known " == *" $chain "* ]] || continue
    else
      if [[ "$chain" != INPUT ]]; then
        [[ "$IPT_LISTING" == *$'\n'"-N $chain"$'\n'* ]] || continue
      fi
      [[ "$IPT_LISTING" == *$'\n'"-A $chain $TUN_INPUT_RULE"$'\n'* ]] && continue
    fi
    iptables -I "$chain" 1 "${accept[@]}" >/dev/null 2>&1
  done
  return 0
}

# Called right after the listing's tunnel input accepts were removed: the
# next accept_tunnel_input then knows that none is left and which chains
# take one, and lists nothing.
tunnel_input_cleared() {
  TUN_INPUT_CLEARED=""
  command -v iptables >/dev/null 2>&1 || return 0
  TUN_INPUT_CLEARED="INPUT"
  [[ "$IPT_LISTING" == *$'\n'"-N ufw-before-input"$'\n'* ]] && TUN_INPUT_CLEARED="ufw-before-input INPUT"
  return 0
}

clear_tunnel_input() {
  command -v iptables >/dev/null 2>&1 || return 0
  iptables_listing iptables
  clear_listed_tunnel_input
}

# clear_tunnel_input by the listing just taken.
clear_listed_tunnel_input() {
  local chain="" rest="" round=0 rule=""
  local -a words=()
  command -v iptables >/dev/null 2>&1 || return 0
  for rule in "$TUN_INPUT_RULE" "$TUN_INPUT_RULE_OLD"; do
    read -ra words <<<"$rule"
    for chain in ufw-before-input INPUT; do
      rest="$IPT_LISTING"
      for ((round = 0; round < 8; round++)); do
        [[ "$rest" == *$'\n'"-A $chain $rule"$'\n'* ]] || break
        rest="${rest#*$'\n'"-A $chain $rule"}"
        iptables -D "$chain" "${words[@]}" >/dev/null 2>&1 || break
      done
    done
  done
  return 0
}

# TOOL's chain CH and every jump to it from HOOK (OUTPUT unless named).
drop_killswitch_chain() {
  local tool="$1" ch="$2" hook="${3:-OUTPUT}" n=0
  for ((n = 0; n < 64; n++)); do
    "$tool" -C "$hook" -j "$ch" >/dev/null 2>&1 || break
    "$tool" -D "$hook" -j "$ch" >/dev/null 2>&1 || break
  done
  "$tool" -F "$ch" >/dev/null 2>&1
  "$tool" -X "$ch" >/dev/null 2>&1
  return 0
}

# The iptables road's drops for the tunnel's addresses: the raw rules by
# their tag, the ARP chain whole.
clear_tunnel_addr_drops() {
  local tool="" line="" n=0
  local -a words=()
  for tool in iptables ip6tables; do
    command -v "$tool" >/dev/null 2>&1 || continue
    while IFS= read -r line; do
      [[ " $line " == *" --comment tesmora-addr "* ]] || continue
      read -ra words <<<"${line#"-A PREROUTING "}"
      "$tool" -t raw -D PREROUTING "${words[@]}" >/dev/null 2>&1
    done < <("$tool" -t raw -S PREROUTING 2>/dev/null)
  done
  command -v arptables >/dev/null 2>&1 || return 0
  arptables -L TESMORAVPN_ARP >/dev/null 2>&1 || return 0
  for ((n = 0; n < 64; n++)); do
    arptables -D INPUT -j TESMORAVPN_ARP >/dev/null 2>&1 || break
  done
  arptables -F TESMORAVPN_ARP >/dev/null 2>&1
  arptables -X TESMORAVPN_ARP >/dev/null 2>&1
  return 0
}

# Both filter tables, one after the other (the two tools may share a lock),
# each after a line naming its tool.
killswitch_chain_listings() {
  local tool=""
  for tool in iptables ip6tables; do
    command -v "$tool" >/dev/null 2>&1 || continue
    printf '#%s\n' "$tool"
    "$tool" -S 2>/dev/null
  done
  return 0
}

# Our iptables chains with every jump to them, the forward chains first:
# the output chains, the last to go, keep the machine blocked meanwhile.
# drop_killswitch_chains FD: FD, when not empty, holds killswitch_chain_listings
# taken a moment before.
drop_killswitch_chains() {
  local chain="${KILLSWITCH_CHAIN:-TESMORAVPN_KILLSWITCH}" tool="" hook="" ch="" from="${1:-}" line=""
  local -A listing=()
  if [[ "$from" =~ ^[0-9]+$ ]]; then
    while IFS= read -r line; do
      if [[ "$line" == "#iptables" || "$line" == "#ip6tables" ]]; then
        tool="${line#\#}"
        listing[$tool]=$'\n'
      elif [[ -n "$tool" ]]; then
        listing[$tool]+="$line"$'\n'
      fi
    done <&"$from"
    exec {from}<&-
  else
    for tool in iptables ip6tables; do
      command -v "$tool" >/dev/null 2>&1 || continue
      # No chain, no jump to it either: one listing instead of refusals.
      iptables_listing "$tool"
      listing[$tool]="$IPT_LISTING"
    done
  fi
  for hook in FORWARD OUTPUT; do
    for tool in iptables ip6tables; do
      ch="$chain"
      [[ "$tool" == ip6tables ]] && ch+=_V6
      [[ "$hook" == FORWARD ]] && ch+=_FWD
      [[ "${listing[$tool]:-}" == *$'\n'"-N $ch"$'\n'* ]] || continue
      drop_killswitch_chain "$tool" "$ch" "$hook"
    done
  done
  return 0
}

# The kill switch's firewall in both firewalls, its address drops first;
# the tunnel input accepts stay. The nft text adds each table before
# deleting it, so a missing one fails nothing.
remove_killswitch_firewall() {
  local table="${KILLSWITCH_TABLE:-tesmoravpn_killswitch}" chain="${KILLSWITCH_CHAIN:-TESMORAVPN_KILLSWITCH}"
  command -v nft >/dev/null 2>&1 &&
    printf 'add table inet %s\ndelete table inet %s\nadd table arp %s\ndelete table arp %s\n' \
      "$table" "$table" "$table" "$table" | nft -f - >/dev/null 2>&1
  command -v iptables >/dev/null 2>&1 && iptables -S "$chain" >/dev/null 2>&1 && clear_tunnel_addr_drops
  drop_killswitch_chains ""
}

# conntrack cannot select by interface, so the old path's entries are found
# by the addresses the old link still holds; a link that already lost its
# address has nothing left to match.
forget_iface_conntrack() {
  local old="${1:-}" addr=""
  local -a limit=()
  iface_name_ok "$old" || return 0
  [[ "$old" != tesmora0 ]] || return 0
  command -v conntrack >/dev/null 2>&1 || return 0
  command -v timeout >/dev/null 2>&1 && limit=(timeout 3)
  while read -r addr; do
    addr="${addr%%/*}"
    [[ "$addr" =~ ^([0-9]{1,3}\.){3}[0-9]{1,3}$ ]] || continue
    "${limit[@]}" conntrack -D --orig-src "$addr" >/dev/null 2>&1
    "${limit[@]}" conntrack -D --reply-dst "$addr" >/dev/null 2>&1
  done < <(ip -4 -o addr show dev "$old" 2>/dev/null | awk '{print $4}')
  return 0
}

prepare_repath() {
  local new="${1:-}" old="${2:-}"
  loosen_rp_filter tesmora0
  iface_name_ok "$new" && loosen_rp_filter "$new"
  accept_tunnel_input
  [[ -n "$old" && "$old" != "$new" ]] && forget_iface_conntrack "$old"
  return 0
}

# NetworkManager adds 20000 to a device route's metric when its connectivity
# probe fails; the kill switch drops that probe, so the check is held off
# while connected. The stamp is written before the property changes, so a
# crash in between still leaves the value to give back.
hold_nm_connectivity() {
  local stamp=/var/lib/tesmoravpn/nm-connectivity.held answer="" old="" tmp=""
  command -v busctl >/dev/null 2>&1 || return 0
  [[ -e "$stamp" || -L "$stamp" ]] && return 0
  answer="$(busctl get-property org.freedesktop.NetworkManager /org/freedesktop/NetworkManager \
    org.freedesktop.NetworkManager ConnectivityCheckEnabled 2>/dev/null)"
  case "$answer" in
    "b true") old=true ;;
    "b false") old=false ;;
    *) return 0 ;;
  esac
  [[ -d /var/lib/tesmoravpn ]] || install -d -m 755 /var/lib/tesmoravpn 2>/dev/null || return 0
  tmp="$(mktemp "$stamp.XXXXXX" 2>/dev/null)" || return 0
  if ! { printf '%s\n' "$old" >"$tmp" && chmod 644 "$tmp" && mv -f -- "$tmp" "$stamp"; } 2>/dev/null; then
    rm -f -- "$tmp"
    return 0
  fi
  busctl set-property org.freedesktop.NetworkManager /org/freedesktop/NetworkManager \
    org.freedesktop.NetworkManager ConnectivityCheckEnabled b false >/dev/null 2>&1 || rm -f -- "$stamp"
  return 0
}

# The stamp goes only once its value was given back (or when it holds junk),
# so a release that failed can be retried by the next cleanup.
release_nm_connectivity() {
  local stamp=/var/lib/tesmoravpn/nm-connectivity.held value=""
  [[ -e "$stamp" || -L "$stamp" ]] || return 0
  if [[ -f "$stamp" && ! -L "$stamp" ]]; then
    IFS= read -r value <"$stamp" 2>/dev/null
  fi
  case "$value" in
    true | false)
      command -v busctl >/dev/null 2>&1 || return 0
      busctl set-property org.freedesktop.NetworkManager /org/freedesktop/NetworkManager \
        org.freedesktop.NetworkManager ConnectivityCheckEnabled b "$value" >/dev/null 2>&1 || return 0
      rm -f -- "$stamp"
      ;;
    *) rm -f -- "$stamp" ;;
  esac
  return 0
}

# Only root's processes that run exactly the installed helper; never this
# script or one of its own subshells, which share its command line.
stop_path_adapt() {
  local pid="" up="" hops=0 own=0
  local re='^(/usr/bin/bash |/bin/bash |bash )?/var/lib/tesmoravpn/path-adapt\.sh$'
  command -v pgrep >/dev/null 2>&1 || return 0
  while read -r pid; do
    [[ "$pid" =~ ^[0-9]+$ ]] || continue
    [[ "$pid" == "$$" || "$pid" == "${BASHPID:-$$}" ]] && continue
    up="$pid"
    own=0
    for ((hops = 0; hops < 64; hops++)); do
      up="$(awk '/^PPid:/ {print $2}' "/proc/$up/status" 2>/dev/null)"
      [[ "$up" =~ ^[0-9]+$ && "$up" != 0 ]] || break
      if [[ "$up" == "$$" ]]; then
        own=1
        break
      fi
    done
    ((own)) && continue
    kill -9 "$pid" 2>/dev/null
  done < <(pgrep -u 0 -f -- "$re" 2>/dev/null)
  return 0
}
