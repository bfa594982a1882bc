# Underlay detection and route hygiene: the physical path under the tunnel
# and the endpoint's host route on it.
iface_oper_up() {
  local state=""
  [[ "${1:-}" =~ ^[A-Za-z0-9_.:-]{1,15}$ ]] || return 1
  state="$(cat "/sys/class/net/$1/operstate" 2>/dev/null)"
  [[ "$state" == "up" || "$state" == "unknown" ]]
}
