# The steps the two teardowns and the two kill-switch cleanups share: pid
# files that may name a root process of ours, values read back from the
# state files, and the removal of the kill switch, the tunnel and the
# installed helpers. Every step ignores its own failure.

# Teardowns: kills at once the root process a pid file names when it runs
# EXPECTED, then removes the file. A link is neither read nor removed.
safe_stop_pid_file() {
  local file="${1:-}" expected="${2:-}" pid=""
  [[ -n "$file" && -f "$file" && ! -L "$file" ]] || return 0
  pid="$(pid_file_owned_pid "$file" "$expected")" && kill -9 "$pid" 2>/dev/null
  rm -f -- "$file" 2>/dev/null
  return 0
}

# Package cleanup: stops the process politely first, and leaves a file
# that names anything else where it is.
stop_pid_file() {
  local file="${1:-}" expected="${2:-}" pid=""
  pid="$(pid_file_owned_pid "$file" "$expected")" || return 0
  kill -TERM "$pid" 2>/dev/null
  sleep 0.2
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  rm -f -- "$file" 2>/dev/null
  return 0
}

# The underlay link recorded in iface.meta, when it is a usable name.
meta_gw_if() {
  local gw=""
  file_value_to gw "${1:-}" gw_if
  iface_name_ok "$gw" && printf '%s\n' "$gw"
  return 0
}

# A recovery exception pins the API address's host route; the kill switch
# accept goes with the table, but the pin would outlive the tunnel. The
# recovery helper's own undo does the work where this script carries it.
undo_recovery_pin() {
  local file="${1:-}/recover.state"
  local -A rec=()
  [[ -f "$file" && ! -L "$file" ]] || return 0
  declare -F recovery_undo_pin >/dev/null 2>&1 || return 0
  read_values "$file" rec
  recovery_undo_pin "${rec[pin_action]:-}" "${rec[api_ip]:-}" "${rec[via]:-}" "${rec[dev]:-}" \
    "${rec[old_via]:-}" "${rec[old_dev]:-}" "${rec[old_src]:-}"
  rm -f -- "$file" 2>/dev/null
  return 0
}

# The IPv4 host routes carrying our route protocol: the fresh peer read's
# pin to the service when the read was killed before it could undo it.
# Only plain /32 routes go (another type prints its name first), each
# deleted by its exact address, gateway, device and tag.
remove_tagged_host_routes() {
  local line="" n=0 i=0 via="" dev=""
  local -a w=() spec=()
  [[ "${TESMORA_ROUTE_PROTO:-}" =~ ^[0-9]{1,3}$ ]] || return 0
  while IFS= read -r line && ((n++ < 256)); do
    read -ra w <<<"$line"
    is_ipv4 "${w[0]:-}" || continue
    via=""
    dev=""
    for ((i = 1; i + 1 < ${#w[@]}; i++)); do
      case "${w[i]}" in
        via) is_ipv4 "${w[i + 1]}" && via="${w[i + 1]}" ;;
        dev) iface_name_ok "${w[i + 1]}" && dev="${w[i + 1]}" ;;
      esac
    done
    spec=()
    [[ -n "$via" ]] && spec+=(via "$via")
    [[ -n "$dev" ]] && spec+=(dev "$dev")
    ip -4 route del "${w[0]}/32" "${spec[@]}" proto "$TESMORA_ROUTE_PROTO" table main 2>/dev/null
  done < <(ip -4 route show table main proto "$TESMORA_ROUTE_PROTO" 2>/dev/null)
  return 0
}

# Teardowns, before the tunnel goes: no path rebind may put anything back,
# then the accepts, the kill switch, the blackholes and tagged host routes
# of the state directory DIR's tunnel, the routes those replaced back in
# place, and a recovery pin it recorded.
remove_tunnel_firewall() {
  local dir="${1:-}"
  stop_path_adapt
  clear_tunnel_input
  remove_killswitch_firewall
  ip route del blackhole default metric 1 proto "$TESMORA_ROUTE_PROTO" 2>/dev/null
  ip -6 route del blackhole default metric 1 proto "$TESMORA_ROUTE_PROTO" 2>/dev/null
  remove_tagged_host_routes
  put_back_host_routes "$dir"
  undo_recovery_pin "$dir"
  return 0
}

# Every route the state directory DIR recorded as replaced by a pin of ours.
put_back_host_routes() {
  [[ -n "${1:-}" && -d "$1" && ! -L "$1" ]] || return 0
  HOST_ROUTES_FILE="$1/host-routes"
  restore_host_routes
}

# Teardowns: the tunnel's routes and link. Only routes on the tunnel's
# own device go: the same prefixes on another device are another VPN's.
remove_tunnel_link() {
  ip route del 10.0.0.0/24 dev "$IFACE_NAME" 2>/dev/null
  ip route del 0.0.0.0/1 dev "$IFACE_NAME" 2>/dev/null
  ip route del 128.0.0.0/1 dev "$IFACE_NAME" 2>/dev/null
  ip link set "$IFACE_NAME" down 2>/dev/null
  ip link delete "$IFACE_NAME" 2>/dev/null
  return 0
}

# Teardowns: the engine and the stealth transport their pid files name.
# Only our tunnel's socket goes: another WireGuard tool's tunnel stays up.
stop_tunnel_engines() {
  safe_stop_pid_file "${1:-}" wireguard-go
  rm -f -- "/var/run/wireguard/$IFACE_NAME.sock" 2>/dev/null
  safe_stop_pid_file "${2:-}" wstunnel
  return 0
}

# The drop-in and every installed helper of the root script directory DIR,
# then DIR itself when nothing else is left in it.
remove_helpers() {
  local dir="${1:-}"
  [[ -n "$dir" ]] || return 0
  rm -f -- /etc/sudoers.d/tesmoravpn-soft /etc/NetworkManager/dispatcher.d/50-tesmoravpn \
    "$dir/cleanup-killswitch.sh" "$dir/path-adapt.sh" "$dir/teardown.sh" \
    "$dir/peer-check.sh" "$dir/recover-swap.sh" "$dir/handshake.sh" \
    "$dir/reconnect.sh" "$dir/helpers.stamp" 2>/dev/null
  rmdir -- "$dir" 2>/dev/null
  return 0
}
