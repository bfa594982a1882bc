# The recovery exception's host route for the service API: the helper that
# opens it records how it pinned the route in recover.state, and the
# helper's close and every teardown undo it from that record.

# recovery_undo_pin PIN API VIA DEV OLD_VIA OLD_DEV OLD_SRC: a pin that
# added a route removes exactly that route; one that replaced a route puts
# the recorded one back. Values that fail their test count as empty.
recovery_undo_pin() {
  local pin="${1:-}" api="${2:-}" via="${3:-}" dev="${4:-}" old_via="${5:-}" old_dev="${6:-}" old_src="${7:-}"
  local -a spec=()
  is_ipv4 "$api" || return 0
  is_ipv4 "$via" || via=""
  iface_name_ok "$dev" || dev=""
  is_ipv4 "$old_via" || old_via=""
  iface_name_ok "$old_dev" || old_dev=""
  is_ipv4 "$old_src" || old_src=""
  case "$pin" in
    added)
      [[ -n "$via" && -n "$dev" ]] && ip route del "$api/32" via "$via" dev "$dev" >/dev/null 2>&1
      ;;
    replaced)
      [[ -n "$old_via" ]] && spec+=(via "$old_via")
      [[ -n "$old_dev" ]] && spec+=(dev "$old_dev")
      [[ -n "$old_src" ]] && spec+=(src "$old_src")
      ip route replace "$api/32" "${spec[@]}" >/dev/null 2>&1
      ;;
  esac
  return 0
}
