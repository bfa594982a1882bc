#!/bin/bash
# Follows a change of the physical network under a running tunnel; with
# "guard", puts back what was removed of its protection from outside.
set -uo pipefail
#@block root_env.sh
enter_root_env || exit 1
ADAPT_DEADLINE=$((SECONDS + 8))
# The service's API host, from the deployment constants.
API_HOST='@deploy:api_host@'
#@block basics.sh
#@block endpoint_choice.sh
#@block fresh_peer_read.sh
#@block stealth_transport.sh
#@block handshake_publisher.sh
#@block root_files.sh
#@block dns_restore.sh
#@block underlay_routes.sh
#@block killswitch.sh
#@block meta_rewrite.sh

# The value of KEY in iface.meta, or nothing: the Stealth steps ask it
# through this name.
meta_value() {
  local value=""
  file_value_to value "${META_FILE:-}" "${1:-}" && printf '%s\n' "$value"
  return 0
}

# The running tunnel's peer sends to EP from now on, from the address the
# routes give (setting an endpoint drops the engine's remembered source).
redial_engine() {
  local ep="${1:-}" peer=""
  [[ -n "$ep" && "$ep" != 127.0.0.1:* ]] || return 0
  command -v wg >/dev/null 2>&1 && ip link show "$IFACE_NAME" >/dev/null 2>&1 || return 0
  peer="$(wg show "$IFACE_NAME" peers 2>/dev/null | head -n 1)"
  [[ "$peer" =~ ^[A-Za-z0-9+/]{42,43}=?$ ]] || return 0
  wg set "$IFACE_NAME" peer "$peer" endpoint "$ep" >/dev/null 2>&1
  return 0
}

# The server's packets that still arrive where the tunnel no longer sends
# are not taken in: the userspace engine answers through the link, and to
# the address, a packet came from. The server keeps sending to our old
# address (and from its old one) until it hears from us on the new path;
# each such packet would draw the engine back to a link the route left, or
# to an address the kill switch no longer lets out, and the tunnel would
# carry nothing. So: nothing of the server's on the link left behind, and
# nothing from the address left behind on any link. The next run that
# stays, or moves back, lifts it. Only in nft's table of the kill switch.
ignore_left_path() { # LEFT_IF NEW_ADDRESS OLD_ADDRESS
  local left="${1:-}" new="${2:-}" old="${3:-}" table=tesmoravpn_killswitch rules="" set=""
  command -v nft >/dev/null 2>&1 && nft list table inet "$table" >/dev/null 2>&1 || return 0
  is_ipv4 "$new" && [[ "$new" != 127.0.0.1 ]] || new=""
  is_ipv4 "$old" && [[ "$old" != 127.0.0.1 && "$old" != "$new" ]] || old=""
  set="$new${new:+${old:+,}}$old"
  rules="add chain inet $table left { type filter hook prerouting priority raw; policy accept; }
flush chain inet $table left
"
  if iface_name_ok "$left" && [[ "$left" != "$IFACE_NAME" && -n "$set" ]]; then
    rules+="add rule inet $table left iifname \"$left\" ip saddr { $set } meta l4proto udp drop comment \"tesmora-left\"
"
  fi
  if [[ -n "$old" ]]; then
    rules+="add rule inet $table left iifname != \"$IFACE_NAME\" ip saddr $old meta l4proto udp drop comment \"tesmora-left\"
"
  fi
  printf '%s' "$rules" | nft -f - >/dev/null 2>&1
  return 0
}

fail() {
  printf '%s\n' "$1" >&2
  exit 1
}

# The slowest steps (DNS, the peer read) start only while time is left: the
# caller's timeout cannot always end a root process, so this run ends itself.
check_deadline() {
  ((SECONDS < ADAPT_DEADLINE)) || fail "path-adapt deadline"
}

# A host route for the endpoint's public address too, whatever its failures.
pin_wan_host() {
  pin_host_route "$WAN_HOST" "$NEW_GW" "$NEW_GW_IF"
  return 0
}

# NetworkManager's view, for a network whose default route is not (yet)
# in the table: the first connected physical device that is up and has a
# gateway.
nm_underlay() {
  local dev="" type="" state="" gw=""
  local -a limit=()
  command -v nmcli >/dev/null 2>&1 || return 1
  command -v timeout >/dev/null 2>&1 && limit=(timeout 2)
  while IFS=: read -r dev type state _; do
    [[ "$state" == connected ]] || continue
    case "$type" in
      wifi | ethernet | 802-11-wireless | 802-3-ethernet) ;;
      *) continue ;;
    esac
    [[ -n "$dev" && "$dev" != "$IFACE_NAME" && "$dev" != lo ]] || continue
    iface_oper_up "$dev" || continue
    gw="$("${limit[@]}" nmcli -g IP4.GATEWAY device show "$dev" 2>/dev/null | head -n 1)"
    [[ -n "$gw" ]] || continue
    NEW_GW="$gw"
    NEW_GW_IF="$dev"
    return 0
  done < <("${limit[@]}" nmcli -t -f DEVICE,TYPE,STATE device 2>/dev/null)
  return 1
}

# Rewrites iface.meta with the new underlay (and, with "endpoint", the new
# endpoint). An empty source address is written only over a line that has
# one.
rewrite_meta() {
  local with_endpoint="${1:-}"
  # shellcheck disable=SC2034 # read through a name reference
  local -a order=(gateway gw_if underlay_src endpoint_ip endpoint stealth_bound)
  local -A value=([gateway]="$NEW_GW" [gw_if]="$NEW_GW_IF" [underlay_src]="$NEW_SRC")
  if [[ "$with_endpoint" == endpoint ]]; then
    value[endpoint_ip]="$CHOOSE_IP"
    value[endpoint]="$CHOOSE_EP"
  fi
  [[ -n "${STEALTH_BOUND_NOW:-}" ]] && value[stealth_bound]="$STEALTH_BOUND_NOW"
  rewrite_meta_keys "$META_FILE" "$STATE_DIR" underlay_src order value
}

# Whose tunnel, and whether there is one: nothing to follow without one
# (status STATUS, 0 unless given). With "held" only whose: the tunnel is
# gone and its closed kill switch holds the machine.
find_tunnel_owner() {
  [[ -n "${SUDO_USER:-}" && "$SUDO_USER" != root && "$SUDO_USER" =~ ^[A-Za-z_][A-Za-z0-9_.-]{0,31}$ ]] || exit 1
  DESKTOP_UID="$(id -u -- "$SUDO_USER" 2>/dev/null)"
  [[ "$DESKTOP_UID" =~ ^[0-9]{1,10}$ && "$DESKTOP_UID" != 0 ]] || exit 1
  STATE_DIR="/var/lib/tesmoravpn/state/$DESKTOP_UID"
  META_FILE="$STATE_DIR/iface.meta"
  LINKS_FILE="$META_FILE.links"
  HOST_ROUTES_FILE="$STATE_DIR/host-routes"
  [[ "${2:-}" == held ]] && return 0
  [[ -d "$STATE_DIR" && ! -L "$STATE_DIR" && -f "$META_FILE" && ! -L "$META_FILE" ]] || exit "${1:-0}"
}

# A publisher that died comes back.
revive_publisher() {
  start_handshake_publisher "$STATE_DIR" || :
}

read_recorded_tunnel() {
  ENDPOINT_IP="" DNS="" ENDPOINT="" ENDPOINT_WAN="" OLD_IF=""
  file_value_to ENDPOINT_IP "$META_FILE" endpoint_ip
  [[ "$ENDPOINT_IP" =~ ^[0-9A-Fa-f:.]+$ ]] || exit 0
  file_value_to DNS "$META_FILE" dns
  [[ "$DNS" =~ ^[0-9A-Fa-f:.]+$ ]] || DNS=""
  # Letters, digits and ".:[]-" (the "]" leads the bracket to be one of its members).
  ENDPOINT_RE='^[]A-Za-z0-9.:[-]+$'
  file_value_to ENDPOINT "$META_FILE" endpoint
  [[ "$ENDPOINT" =~ $ENDPOINT_RE ]] || ENDPOINT=""
  file_value_to ENDPOINT_WAN "$META_FILE" endpoint_wan
  [[ "$ENDPOINT_WAN" =~ $ENDPOINT_RE ]] || ENDPOINT_WAN=""
  file_value_to OLD_IF "$META_FILE" gw_if
  iface_name_ok "$OLD_IF" || OLD_IF=""
  WAN_HOST="${ENDPOINT_WAN%%:*}"
  is_ipv4 "$WAN_HOST" || WAN_HOST=""
}

# The new underlay. A not-ready one is a failure, never a success.
find_new_underlay() {
  NEW_GW=""
  NEW_GW_IF=""
  NEW_SRC=""
  for ((try = 0; try < 4; try++)); do
    read -r NEW_GW NEW_GW_IF _ <<<"$(pick_underlay "$IFACE_NAME")"
    [[ -n "$NEW_GW" && -n "$NEW_GW_IF" ]] && break
    NEW_GW=""
    NEW_GW_IF=""
    sleep 0.25
  done
  [[ -n "$NEW_GW" && -n "$NEW_GW_IF" ]] || nm_underlay || :
  if [[ -n "$NEW_GW_IF" ]]; then
    read -r _ _ _ NEW_SRC _ <<<"$(ip -4 -o addr show dev "$NEW_GW_IF" 2>/dev/null | head -n 1)"
    NEW_SRC="${NEW_SRC%%/*}"
    is_ipv4 "$NEW_SRC" || NEW_SRC=""
  fi
  [[ -n "$NEW_GW" && -n "$NEW_GW_IF" ]] || fail "underlay not ready"
}

# Return packets of the new path are let in before the route moves; the
# current endpoint moves first, as the peer read needs this path.
move_current_endpoint() {
  prepare_repath "$NEW_GW_IF" "$OLD_IF"
  follow_underlay_route "$ENDPOINT_IP" "$NEW_GW" "$NEW_GW_IF" "$NEW_SRC" || fail "endpoint route missing"
  if [[ -n "$WAN_HOST" && "$WAN_HOST" != "$ENDPOINT_IP" && "$WAN_HOST" != 127.0.0.1 ]]; then
    pin_wan_host
  fi
}

# Stealth, and the tunnel let out on the new underlay before the read (a
# later step may narrow it).
let_tunnel_out() {
  STEALTH_REMOTE="" STEALTH_PREFIX="" WSTUNNEL_BIN=""
  file_value_to STEALTH_REMOTE "$META_FILE" stealth_remote
  [[ -z "$STEALTH_REMOTE" || "$STEALTH_REMOTE" =~ ^[A-Za-z0-9.:-]+$ ]] || exit 0
  file_value_to STEALTH_PREFIX "$META_FILE" stealth_prefix
  [[ "$STEALTH_PREFIX" == /* && "$STEALTH_PREFIX" != *..* && "$STEALTH_PREFIX" =~ ^[A-Za-z0-9/._~-]+$ ]] || STEALTH_PREFIX=""
  file_value_to WSTUNNEL_BIN "$META_FILE" wstunnel_bin
  [[ "$WSTUNNEL_BIN" == /* && "$WSTUNNEL_BIN" != *..* && "$WSTUNNEL_BIN" =~ ^[A-Za-z0-9/._~+-]+$ ]] || WSTUNNEL_BIN=""
  FRESH_EP=""
  FRESH_STEALTH=""
  STEALTH_BOUND_NOW=""
  PORT=""
  if [[ -z "$STEALTH_REMOTE" ]] && port_to PORT "$ENDPOINT"; then
    allow_outside_ip "$ENDPOINT_IP" "$PORT" udp
  fi
}

# DNS onto the new link.
move_dns() {
  check_deadline
  if [[ -n "$DNS" && "$NEW_GW_IF" != "$OLD_IF" ]]; then
    [[ -n "$OLD_IF" ]] && give_link_route_back "$LINKS_FILE" "$OLD_IF"
    apply_tunnel_dns "$DNS" "$NEW_GW_IF" "$LINKS_FILE" || :
  fi
  check_deadline
}

# The service's current peer, when its back-off allows, then the endpoint
# for this network.
choose_endpoint_here() {
  mapfile -t FRESH < <(maybe_fresh_lines "$NEW_GW" "$NEW_GW_IF" "$NEW_SRC")
  if [[ "${FRESH[0]:-}" == 200 ]]; then
    FRESH_EP="${FRESH[1]:-}"
    FRESH_STEALTH="${FRESH[2]:-}"
  fi
  apply_endpoint_choice
  # A new lookup of a round-robin stealth host may answer another address
  # than the one the running transport is connected to: the pin and the
  # accept stay with the connection.
  [[ -n "$STEALTH" ]] && stealth_keep_running_ip
  return 0
}

# Status 0 when the choice leaves nothing to move.
endpoint_stays() {
  ! is_ipv4 "$CHOOSE_IP" || [[ "$CHOOSE_IP" == 127.0.0.1 ]]
}

# Nothing to move; the underlay is recorded anyway, so that the next
# change is seen as one. The engine is still told its endpoint again: the
# userspace engine keeps sending from the address and link it last heard
# from, and with the route moved those packets would never leave.
stay_on_endpoint() {
  # The address the route and the accept above were moved for.
  if [[ -z "$STEALTH" ]] && is_ipv4 "$ENDPOINT_IP" && port_to PORT "$ENDPOINT"; then
    ignore_left_path "$([[ "$OLD_IF" != "$NEW_GW_IF" ]] && printf '%s' "$OLD_IF")" "$ENDPOINT_IP" ""
    redial_engine "$ENDPOINT_IP:$PORT"
  fi
  maybe_restart_stealth
  rewrite_meta || :
}

# The chosen endpoint on the new underlay.
move_chosen_endpoint() {
  OLD_EP_IP="$ENDPOINT_IP"
  follow_underlay_route "$CHOOSE_IP" "$NEW_GW" "$NEW_GW_IF" "$NEW_SRC" || fail "endpoint route missing"
  if [[ -n "$NEW_SRC" && "$(same_ipv4_24 "$CHOOSE_IP" "$NEW_SRC")" == yes ]]; then
    # Only this neighbour: the whole table is never flushed.
    ip neigh del "$CHOOSE_IP" dev "$NEW_GW_IF" >/dev/null 2>&1
    ping -c 1 -W 1 -I "$NEW_GW_IF" "$CHOOSE_IP" >/dev/null 2>&1
  fi
  if [[ -n "$WAN_HOST" && "$WAN_HOST" != "$CHOOSE_IP" ]]; then
    pin_wan_host
  fi
  if command -v conntrack >/dev/null 2>&1; then
    LIMIT=()
    command -v timeout >/dev/null 2>&1 && LIMIT=(timeout 2)
    for ADDRESS in "$OLD_EP_IP" "$CHOOSE_IP"; do
      for PROTO in udp tcp; do
        "${LIMIT[@]}" conntrack -D -p "$PROTO" --dst "$ADDRESS" >/dev/null 2>&1
      done
    done
  fi
}

# The running tunnel dials the new endpoint (Stealth dials the local
# transport, which stays).
redial_chosen_endpoint() {
  if [[ -z "$STEALTH" && "$CHOOSE_EP" != 127.0.0.1:* ]]; then
    ignore_left_path "$([[ "$OLD_IF" != "$NEW_GW_IF" ]] && printf '%s' "$OLD_IF")" "$CHOOSE_IP" "$OLD_EP_IP"
    redial_engine "$CHOOSE_EP"
  fi
}

# The kill switch's accept follows; its drop rule stays throughout.
move_killswitch_accept() {
  if [[ -n "$STEALTH" ]]; then
    port_to PORT "${STEALTH_DIAL:-$STEALTH}" && allow_outside_ip "$CHOOSE_IP" "$PORT" tcp
  else
    port_to PORT "$CHOOSE_EP" && allow_outside_ip "$CHOOSE_IP" "$PORT" udp
  fi
}

# The transport, DNS (again also on the same link), the check, the record.
settle_new_path() {
  maybe_restart_stealth
  if [[ -n "$DNS" ]]; then
    [[ -n "$OLD_IF" && "$OLD_IF" != "$NEW_GW_IF" ]] && give_link_route_back "$LINKS_FILE" "$OLD_IF"
    apply_tunnel_dns "$DNS" "$NEW_GW_IF" "$LINKS_FILE" || :
  fi
  endpoint_route_ok "$CHOOSE_IP" "$NEW_GW_IF" || fail "endpoint route missing"
  rewrite_meta endpoint || :
}

# The tunnel's kill switch and routes, put back from its record where a
# firewall reload or a route flush took them: the kill switch in its
# tunnel form, in one step, and the halves into the tunnel and both
# blackholes. Without the tunnel, while the closed kill switch of a
# release or a give-up holds the machine, that closed form and the
# blackholes. Status 0 once they stand (also when nothing was missing).
guard_main() {
  local firewall=0 routes=0 batch="" held=""
  if [[ ! -e "/sys/class/net/$IFACE_NAME" ]] && guard_held; then
    held=held
    find_tunnel_owner 1 held
  else
    find_tunnel_owner 1
    [[ -e "/sys/class/net/$IFACE_NAME" ]] || fail "no tunnel"
  fi
  guard_firewall_ok && firewall=1
  guard_routes_ok "$held" && routes=1
  if ((firewall && routes)); then
    printf 'ok guard intact\n'
    exit 0
  fi
  if ((!firewall)); then
    if [[ -n "$held" ]]; then
      ALLOW_LAN="$GUARD_REC_LAN" install_killswitch closed && guard_firewall_ok && firewall=1
    else
      killswitch_from_record "$META_FILE" && guard_firewall_ok && firewall=1
    fi
  fi
  if ((!routes)); then
    [[ -z "$held" ]] && printf -v batch 'route replace %s dev %s\n' 0.0.0.0/1 "$IFACE_NAME" 128.0.0.0/1 "$IFACE_NAME"
    batch+="route replace blackhole default metric 1 proto $TESMORA_ROUTE_PROTO"$'\n'
    ipv6_enabled && batch+="route replace blackhole ::/0 metric 1 proto $TESMORA_ROUTE_PROTO"$'\n'
    ip -force -batch - <<<"$batch" >/dev/null 2>&1
    guard_routes_ok "$held" && routes=1
  fi
  ((firewall && routes)) || fail "guard lost"
  printf 'ok guard restored\n'
  exit 0
}

path_adapt_main() {
  [[ "${1:-}" == guard ]] && guard_main
  find_tunnel_owner
  revive_publisher
  read_recorded_tunnel
  find_new_underlay
  move_current_endpoint
  let_tunnel_out
  move_dns
  choose_endpoint_here
  if endpoint_stays; then
    stay_on_endpoint
  else
    move_chosen_endpoint
    redial_chosen_endpoint
    move_killswitch_accept
    settle_new_path
  fi
  printf 'ok path-adapt\n'
  exit 0
}

path_adapt_main "$@"
