# Addresses the bring-up needs before it dials: the underlay's own, and,
# while a kill switch holds the machine, the names it must reach without
# asking any resolver outside the tunnel.

# FIRST_ADDR = the first IPv4 address of a link, prefix length removed.
first_ipv4_addr() {
  local -a words=()
  read -ra words <<<"$(ip -4 -o addr show dev "$1" 2>/dev/null)"
  FIRST_ADDR="${words[3]:-}"
  FIRST_ADDR="${FIRST_ADDR%%/*}"
}

# While the kill switch holds, no name lookup may leave outside the
# tunnel. The names this bring-up needs (the API's, the server's or its
# Stealth server's) are answered by what the last connect recorded, by the
# hosts file, or else by the running tunnel's resolver, asked through that
# tunnel before it goes. From then on the run asks no resolver: a name none
# of these answered does not resolve. Run while the kill switch that
# stands is still the running tunnel's: it carries the engine's packets.
learn_held_addresses() {
  local ip="" remote="" ep="" api="" dns="" name="" addr="" record=""
  local -A asked=() held=()
  # After the watcher's release only the kept addresses are left.
  record="$META_FILE"
  [[ -f "$record" && ! -L "$record" ]] || record="$META_FILE.held"
  read_values "$record" held
  ip="${held[endpoint_ip]:-}" remote="${held[stealth_remote]:-}" ep="${held[endpoint]:-}"
  api="${held[api_ip]:-}" dns="${held[dns]:-}"
  # The address dialled belongs to the Stealth server when there was one.
  remote="${remote:-$ep}"
  remote="${remote%%:*}"
  if is_ipv4 "$ip" && [[ "$ip" != 127.* ]] && held_name_ok "$remote"; then
    KNOWN_IPV4[$remote]="$ip"
  fi
  is_ipv4 "$api" && held_name_ok "$API_HOST" && KNOWN_IPV4[$API_HOST]="$api"
  [[ "$dns" =~ ^[0-9A-Fa-f:.]+$ ]] || dns="$DNS"
  [[ "$dns" =~ ^[0-9A-Fa-f:.]+$ ]] || dns=""
  # Only while the old tunnel's link is there to carry the question.
  [[ -e "/sys/class/net/$IFACE_NAME" || ! -d /sys/class/net ]] || dns=""
  for name in "$API_HOST" "${ENDPOINT%%:*}" "${STEALTH_REMOTE%%:*}"; do
    held_name_ok "$name" || continue
    [[ -z "${KNOWN_IPV4[$name]:-}" && -z "${asked[$name]:-}" ]] || continue
    asked[$name]=1
    early_start "held-$name" lookup_through_tunnel "$name" "$dns"
  done
  for name in "${!asked[@]}"; do
    addr=""
    early_take_to addr "held-$name" && is_ipv4 "$addr" && KNOWN_IPV4[$name]="$addr"
  done
  RESOLVE_ASK_DNS=files
  return 0
}

# A host name, not an address, that a lookup may be asked for.
held_name_ok() {
  [[ "${1:-}" =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$ ]] && ! is_ipv4 "$1"
}

# lookup_through_tunnel NAME DNS: NAME's first IPv4 address from the hosts
# file, else from DNS (the running tunnel's resolver) through the tunnel.
lookup_through_tunnel() {
  local out="" line=""
  read -r out _ < <(within 2 getent -s files ahostsv4 -- "$1" 2>/dev/null)
  if ! is_ipv4 "$out" && [[ -n "$2" ]] && command -v dig >/dev/null 2>&1; then
    while IFS= read -r line; do
      is_ipv4 "$line" && { out="$line"; break; }
    done < <(within 2 dig +time=1 +tries=1 +short "@$2" -t A -q "$1" 2>/dev/null)
  fi
  is_ipv4 "$out" && printf '%s\n' "$out"
  return 0
}

# held_endpoint_known VAR: a held run cannot dial an endpoint whose name it
# could not look up without asking outside the tunnel; such an endpoint of
# the fresh read counts as not given, and the configured one is dialled.
held_endpoint_known() {
  local -n _hek="$1"
  local _host="${_hek%%:*}" _ip=""
  held_name_ok "$_host" || return 0
  _ip="$(resolve_ipv4 "$_host")"
  if is_ipv4 "$_ip"; then
    KNOWN_IPV4[$_host]="$_ip"
  else
    _hek=""
  fi
}
