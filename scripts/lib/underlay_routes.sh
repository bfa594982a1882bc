# Underlay detection and route hygiene: the physical path under the tunnel
# and the endpoint's host route on it; NetworkManager's connectivity check
# held off while connected; the tunnel's input accepts, and the removal of
# the kill switch's iptables chains that bring-ups and teardowns share.

# The route protocol that marks our blackhole and host routes: a teardown
# removes only these, never another VPN's or an administrator's.
# shellcheck disable=SC2034 # not every carrier of this block removes routes
TESMORA_ROUTE_PROTO=117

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
  local _tunnel="${2:-$IFACE_NAME}" line="" gw="" dev="" i=0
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
    is_ipv4 "$gw" || continue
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
  is_ipv4 "$ip" || return 1
  [[ "$ip" == 127.0.0.1 ]] && return 0
  iface_name_ok "$iface" || return 1
  [[ "$iface" != "$IFACE_NAME" ]] || return 1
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
  is_ipv4 "$gw" || return 1
  iface_name_ok "$iface" || return 1
  is_ipv4 "$ip" || return 0
  [[ "$ip" == 127.0.0.1 ]] && return 0
  if [[ -n "$src" ]] && same_24 "$ip" "$src"; then
    pin_host_route "$ip" "" "$iface" "$src"
  else
    pin_host_route "$ip" "$gw" "$iface"
  fi
  endpoint_route_ok "$ip" "$iface"
}

# Host routes pinned for the server's addresses carry our route protocol,
# so that a teardown, which any desktop user may run, deletes only what we
# added. A route of the same address that was there before ours (an
# administrator's) is written to HOST_ROUTES_FILE, in the state directory
# (each carrier sets it), before ours replaces it, and put back when ours
# goes.
HR_KIND=""
declare -ga HR_WORDS=()

# host_route_line IP LINE: one line of `ip -4 route show exact IP/32` as
# HR_KIND (ours, foreign, other for another metric, odd for what we could
# not put back exactly) and, for foreign, HR_WORDS as `ip route replace`
# takes them.
host_route_line() {
  local ip="${1:-}" i=0 n=0 v=""
  local -a w=()
  read -ra w <<<"${2:-}"
  HR_KIND=foreign HR_WORDS=()
  n="${#w[@]}"
  case "${w[0]:-}" in
    blackhole | unreachable | prohibit | throw) HR_WORDS+=("${w[0]}") i=1 ;;
  esac
  if [[ "${w[i]:-}" != "$ip" && "${w[i]:-}" != "$ip/32" ]]; then
    HR_KIND=odd
    return 0
  fi
  HR_WORDS+=("$ip/32")
  for ((i = i + 1; i < n; i++)); do
    v="${w[i + 1]:-}"
    case "${w[i]}" in
      onlink) HR_WORDS+=(onlink) ;;
      # What the kernel says of the route's state, not part of it.
      linkdown | dead | pervasive | offload | trap | rt_offload | rt_trap | rt_offload_failed) ;;
      via | src)
        is_ipv4 "$v" || { HR_KIND=odd; return 0; }
        HR_WORDS+=("${w[i]}" "$v") i=$((i + 1)) ;;
      dev)
        iface_name_ok "$v" || { HR_KIND=odd; return 0; }
        # Only we route on the tunnel's link, and it goes with the tunnel.
        [[ "$v" == "$IFACE_NAME" ]] && HR_KIND=ours
        HR_WORDS+=(dev "$v") i=$((i + 1)) ;;
      proto | scope)
        [[ "$v" =~ ^[A-Za-z0-9_]{1,32}$ ]] || { HR_KIND=odd; return 0; }
        [[ "${w[i]}" == proto && "$v" == "$TESMORA_ROUTE_PROTO" ]] && HR_KIND=ours
        HR_WORDS+=("${w[i]}" "$v") i=$((i + 1)) ;;
      metric)
        [[ "$v" =~ ^[0-9]{1,10}$ ]] || { HR_KIND=odd; return 0; }
        ((10#$v == 0)) || HR_KIND=other
        i=$((i + 1)) ;;
      mtu | advmss | realm | initcwnd | initrwnd)
        [[ "$v" =~ ^[0-9]{1,10}$ ]] || { HR_KIND=odd; return 0; }
        HR_WORDS+=("${w[i]}" "$v") i=$((i + 1)) ;;
      *) HR_KIND=odd; return 0 ;;
    esac
  done
  return 0
}

# read_host_route IP: HR_KIND none, ours, foreign or odd for the main
# table's route of IP/32 that ours would replace (metric 0).
read_host_route() {
  local ip="${1:-}" line=""
  while IFS= read -r line; do
    [[ -n "${line// /}" ]] || continue
    host_route_line "$ip" "$line"
    [[ "$HR_KIND" == other ]] || return 0
  done < <(ip -4 route show table main exact "$ip/32" 2>/dev/null)
  HR_KIND=none HR_WORDS=()
  return 0
}

# The lines of HOST_ROUTES_FILE, for IP only (or all without one), as
# HR_LINES; the other lines as HR_REST.
host_routes_lines() {
  local ip="${1:-}" line="" n=0
  HR_LINES=() HR_REST=()
  [[ -n "${HOST_ROUTES_FILE:-}" && -f "${HOST_ROUTES_FILE:-}" && ! -L "${HOST_ROUTES_FILE:-}" ]] || return 0
  while IFS= read -r line && ((n++ < 256)); do
    [[ -n "$line" ]] || continue
    if [[ -z "$ip" || "${line%% *}" == "$ip" ]]; then HR_LINES+=("$line"); else HR_REST+=("$line"); fi
  done <"${HOST_ROUTES_FILE:-}"
  return 0
}
declare -ga HR_LINES=() HR_REST=()

# HOST_ROUTES_FILE holds the lines given, root's alone, or is gone.
write_host_routes() {
  local file="${HOST_ROUTES_FILE:-}" tmp="" dir=""
  dir="${file%/*}"
  [[ "$file" == /*/* && -d "$dir" && ! -L "$dir" ]] || return 1
  if (($# == 0)); then
    rm -f -- "$file"
    return 0
  fi
  tmp="$(mktemp "$dir/.host-routes.XXXXXX" 2>/dev/null)" || return 1
  if printf '%s\n' "$@" >"$tmp" && chmod 600 "$tmp" && mv -f -- "$tmp" "$file"; then
    return 0
  fi
  rm -f -- "$tmp"
  return 1
}

# save_host_route IP WORDS…: the route ours is about to replace, the
# latest one for the address.
save_host_route() {
  local ip="${1:-}"
  shift
  host_routes_lines "$ip"
  write_host_routes "${HR_REST[@]}" "$ip $*"
}

# pin_host_route IP GW DEV [SRC]: IP's host route through GW on DEV, or
# without GW straight on DEV from SRC, carrying our route protocol; a route
# of someone else's is recorded first, even one going the same way, so
# that every later move replaces only ours. One that cannot be put back
# exactly, or not recorded, is left alone (status 1).
pin_host_route() {
  local ip="${1:-}" gw="${2:-}" dev="${3:-}" src="${4:-}"
  local -a spec=()
  is_ipv4 "$ip" && [[ "$ip" != 127.* ]] && iface_name_ok "$dev" || return 1
  { [[ -z "$gw" ]] || is_ipv4 "$gw"; } && { [[ -z "$src" ]] || is_ipv4 "$src"; } || return 1
  [[ -n "$gw" ]] && spec=(via "$gw")
  spec+=(dev "$dev")
  [[ -z "$gw" && -n "$src" ]] && spec+=(src "$src")
  read_host_route "$ip"
  case "$HR_KIND" in
    odd) return 1 ;;
    foreign) save_host_route "$ip" "${HR_WORDS[@]}" || return 1 ;;
  esac
  ip route replace "$ip/32" "${spec[@]}" proto "$TESMORA_ROUTE_PROTO" >/dev/null 2>&1 && return 0
  [[ -n "$src" ]] && ip route replace "$ip/32" dev "$dev" proto "$TESMORA_ROUTE_PROTO" >/dev/null 2>&1
}

# restore_host_routes [IP]: the recorded routes (of IP, or all) back in
# place; a line whose route could not be put back stays for the next try.
restore_host_routes() {
  local ip="${1:-}" line="" addr=""
  local -a unrestored=()
  host_routes_lines "$ip"
  ((${#HR_LINES[@]})) || return 0
  unrestored=("${HR_REST[@]}")
  for line in "${HR_LINES[@]}"; do
    addr="${line%% *}"
    is_ipv4 "$addr" || continue
    host_route_line "$addr" "${line#* }"
    [[ "$HR_KIND" == foreign ]] || continue
    ip route replace "${HR_WORDS[@]}" >/dev/null 2>&1 || unrestored+=("$line")
  done
  write_host_routes "${unrestored[@]}"
  return 0
}

# release_host_route IP: our pin of IP goes, the route it replaced comes
# back; a route of anyone else stays.
release_host_route() {
  local ip="${1:-}"
  is_ipv4 "$ip" && [[ "$ip" != 127.* ]] || return 0
  ip -4 route del "$ip/32" proto "$TESMORA_ROUTE_PROTO" table main >/dev/null 2>&1
  restore_host_routes "$ip"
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
TUN_INPUT_RULE="-i $IFACE_NAME -m conntrack --ctstate INVALID,RELATED,ESTABLISHED -m comment --comment tesmora-tun-in -j ACCEPT"
# The accept of earlier versions, which took every connection: cleared too.
TUN_INPUT_RULE_OLD="-i $IFACE_NAME -m comment --comment tesmora-tun-in -j ACCEPT"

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
  # On the iptables road the address drops are looked for even without the
  # chain: a firewall reload may have deleted the chain and left them.
  if command -v iptables >/dev/null 2>&1; then
    { ! command -v nft >/dev/null 2>&1 || iptables -S "$chain" >/dev/null 2>&1; } && clear_tunnel_addr_drops
  fi
  drop_killswitch_chains ""
  # Nothing is held by a kill switch any more: the guard's record goes.
  rm -f -- /var/lib/tesmoravpn/killswitch.record 2>/dev/null
}

# conntrack cannot select by interface, so the old path's entries are found
# by the addresses the old link still holds; a link that already lost its
# address has nothing left to match.
forget_iface_conntrack() {
  local old="${1:-}" addr=""
  local -a limit=()
  iface_name_ok "$old" || return 0
  [[ "$old" != "$IFACE_NAME" ]] || return 0
  command -v conntrack >/dev/null 2>&1 || return 0
  command -v timeout >/dev/null 2>&1 && limit=(timeout 3)
  while read -r addr; do
    addr="${addr%%/*}"
    is_ipv4 "$addr" || continue
    "${limit[@]}" conntrack -D --orig-src "$addr" >/dev/null 2>&1
    "${limit[@]}" conntrack -D --reply-dst "$addr" >/dev/null 2>&1
  done < <(ip -4 -o addr show dev "$old" 2>/dev/null | awk '{print $4}')
  return 0
}

prepare_repath() {
  local new="${1:-}" old="${2:-}"
  loosen_rp_filter "$IFACE_NAME"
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

# Status 0 when PID is this script, or runs below it (its own subshells
# share its command line).
path_adapt_is_own() {
  local up="${1:-}" hops=0
  [[ "$up" == "$$" || "$up" == "${BASHPID:-$$}" ]] && return 0
  for ((hops = 0; hops < 64; hops++)); do
    up="$(awk '/^PPid:/ {print $2}' "/proc/$up/status" 2>/dev/null)"
    [[ "$up" =~ ^[0-9]+$ && "$up" != 0 ]] || return 1
    [[ "$up" == "$$" ]] && return 0
  done
  return 1
}

# Stops root's runs of the installed helper in this network namespace:
# the follower's, and the guard's put-back, which root's publisher starts
# as `timeout … path-adapt.sh guard` (whole words). A teardown calls this
# once the publisher is gone: a put-back still running would land after
# the teardown and block the machine again. timeout leads a process group
# of its own, so the group goes whole, the firewall or route tool the
# helper waits on included. A helper of another network namespace guards
# another firewall; never this script or one of its own subshells.
# Returns once what it signalled has ended.
stop_path_adapt() {
  local pid="" net="" line="" target="" n=0 own_group=""
  local -a stopped=() w=()
  local re='^(timeout( -k [0-9]+)? [0-9]+ /bin/bash /var/lib/tesmoravpn/path-adapt\.sh guard|(/usr/bin/bash |/bin/bash |bash )?/var/lib/tesmoravpn/path-adapt\.sh( guard)?)$'
  command -v pgrep >/dev/null 2>&1 || return 0
  net="$(readlink "/proc/$$/ns/net" 2>/dev/null)"
  { read -r line <"/proc/$$/stat"; } 2>/dev/null && read -r -a w <<<"${line##*) }" && own_group="${w[2]:-}"
  while read -r pid; do
    [[ "$pid" =~ ^[0-9]+$ ]] || continue
    path_adapt_is_own "$pid" && continue
    [[ -z "$net" || "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" == "$net" ]] || continue
    line=""
    { read -r line <"/proc/$pid/stat"; } 2>/dev/null || continue
    read -r -a w <<<"${line##*) }"
    target="$pid"
    # The third word after the name is the process group.
    if [[ "${w[2]:-}" == "$pid" && "$pid" != "$own_group" && "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" == timeout\ * ]]; then
      target="-$pid"
    fi
    kill -KILL -- "$target" 2>/dev/null
    stopped+=("$target")
  done < <(pgrep -u 0 -f -- "$re" 2>/dev/null)
  # A tool inside a kernel call finishes that call before it ends: what it
  # writes must be in place before the teardown removes it.
  for target in "${stopped[@]}"; do
    for ((n = 0; n < 200; n++)); do
      if [[ "$target" == -* ]]; then
        path_adapt_group_runs "${target#-}" || break
      else
        running "$target" || break
      fi
      sleep 0.01
    done
  done
  return 0
}

# Status 0 while a member of process group GROUP runs (not a zombie).
path_adapt_group_runs() {
  local pid=""
  for pid in $(pgrep -g "${1:-x}" 2>/dev/null); do
    running "$pid" && return 0
  done
  return 1
}
