#!/bin/bash
set -uo pipefail
#@block root_env.sh
enter_root_env || exit 1
# The service's API host, from the deployment constants.
API_HOST='@deploy:api_host@'
WG_GO=@WG_GO@
UAPI=@UAPI@
WG_CONF=@WG_CONF@
IFACE_FILE=@IFACE_FILE@
PID_FILE=@PID_FILE@
STEALTH_PID_FILE=@STEALTH_PID_FILE@
WSTUNNEL=@WSTUNNEL@
STEALTH_REMOTE=@STEALTH_REMOTE@
STEALTH_PREFIX=@STEALTH_PREFIX@
META_FILE=@IFACE_FILE@.meta
DNS_BACKUP="${META_FILE}.dns"
ADDR=@ADDR@
DNS=@DNS@
ENDPOINT=@ENDPOINT@
ENDPOINT_LAN=@ENDPOINT_LAN@
ENDPOINT_WAN=@ENDPOINT_WAN@
# "1" when the user allows local network access beside the tunnel.
ALLOW_LAN=@ALLOW_LAN@
KILLSWITCH_TABLE="tesmoravpn_killswitch"
KILLSWITCH_CHAIN="TESMORAVPN_KILLSWITCH"
IFACE=""
ENGINE=""
RUNTIME_DIR="${IFACE_FILE%/*}"
HOST_ROUTES_FILE="$RUNTIME_DIR/host-routes"
# A prompt-less replay serves only the user it was rendered for: the sudo
# rule names the last user who connected, never the owner of this file.
if [[ -n "${SUDO_USER:-}" && "$SUDO_USER" != root &&
  "$RUNTIME_DIR" != "/var/lib/tesmoravpn/state/${SUDO_UID:-}" ]]; then
  printf '%s\n' "This reconnect helper belongs to another user; connect again." >&2
  exit 1
fi
[[ -d "$RUNTIME_DIR" && ! -L "$RUNTIME_DIR" ]] || install -d -m 0755 "$RUNTIME_DIR"
[[ -e "$RUNTIME_DIR/fresh-read" || -L "$RUNTIME_DIR/fresh-read" ]] && rm -f "$RUNTIME_DIR/fresh-read"
#@block basics.sh
#@block endpoint_choice.sh
#@block fresh_peer_read.sh
#@block stealth_transport.sh
#@block handshake_publisher.sh
#@block dns_restore.sh
#@block underlay_routes.sh
#@block killswitch.sh
#@block root_files.sh
#@block bringup_user.sh
#@block bringup_install.sh
#@block run_time.sh
#@block bringup_addresses.sh
#@block engine_config.sh
#@block engine_run.sh
#@block bringup_proofs.sh

SOFT_DIR=/var/lib/tesmoravpn
BIN_DIR="$SOFT_DIR/bin"
LOG_DIR="$SOFT_DIR/log"
STEALTH_LOCAL="127.0.0.1:41820"
WG_SOCK="/var/run/wireguard/$IFACE_NAME.sock"
# The names the DNS and egress proofs ask for, from the deployment constants.
DNS_TEST_NAME='@deploy:dns_test_name@'
IP_ECHO_HOST='@deploy:ip_echo_host@'
IP_ECHO_URL="https://$IP_ECHO_HOST/"
DESKTOP_USER=""
DESKTOP_UID=""
STATE_UID=""
STATE_GID=""
STATE_USER=""
# What this run has changed so far, as the functions that take it back,
# the newest last (undo_push); a failure or a signal unwinds it.
UNDO=()
BOUNDED_PID=""
WATCHDOG_PID=""
# 1 once this bring-up found a kill switch up: from then on the machine
# stays blocked whatever happens, until the new tunnel's kill switch is in.
KS_HELD=0
ROOT_UAPI=""
ROOT_WG_CONF=""
# 1 once the user's uapi.txt is gone (the copy removes it).
USER_UAPI_GONE=0
EGRESS_PID=""
DNS_PROBE_PID=""
ENGINE_COPY=""
# The endpoints the user's saved files name, as the copies found them.
SAVED_EPS=()
declare -A EARLY_FD=()
# The name looked up before it was asked for.
EARLY_HOST=""
# The whole run stays well inside the 45 s a prompt-less rebuild is given,
# so it is this script, not the caller's time-out, that undoes a slow run.
DEADLINE=$((SECONDS + 38))

# --- Undo: each step pushes the undo of what it changes; a failure or a
# signal unwinds them, the newest first. ---

# undo_push FN: FN takes back what the step changes next. Pushed before
# the change is made: a signal is handled only once the running tool has
# done its work, so an undo may find its change made, half made or not
# made at all, and takes back whatever is there.
undo_push() {
  UNDO+=("$1")
}

# Every undo pushed, the newest first.
unwind() {
  local i=0
  for ((i = ${#UNDO[@]} - 1; i >= 0; i--)); do
    "${UNDO[i]}"
  done
  UNDO=()
}

stop_transport() {
  stop_pid_file_gently "$STEALTH_PID_FILE" "wstunnel"
  rm -f -- "$STEALTH_PID_FILE"
}

# The server's host routes give way to what they replaced, and the
# tunnel's input accept goes.
unpin_server_routes() {
  local ip=""
  for ip in "$ROUTE_IP" "$LAN_HOST" "$WAN_HOST"; do
    release_host_route "$ip"
  done
  clear_tunnel_input
}

delete_link() {
  ip link delete "$IFACE_NAME" >/dev/null 2>&1
}

# The userspace engine, and its socket should it not have removed it.
stop_engine() {
  stop_pid_file_gently "$PID_FILE" "wireguard-go"
  rm -f -- "$PID_FILE" "$WG_SOCK"
}

lower_link() {
  ip link set "$IFACE_NAME" down >/dev/null 2>&1
  ip route del 10.0.0.0/24 dev "$IFACE_NAME" >/dev/null 2>&1
  rm -f -- "$IFACE_FILE"
}

remove_probe_routes() {
  ip route del 10.0.0.1/32 dev "$IFACE_NAME" >/dev/null 2>&1
  is_ipv4 "$DNS" && ip route del "$DNS/32" dev "$IFACE_NAME" >/dev/null 2>&1
  return 0
}

# The split routes into the tunnel, and both blackholes unless a kill
# switch held the machine before this run: it stays blocked.
remove_tunnel_routes() {
  ip route del 0.0.0.0/1 dev "$IFACE_NAME" >/dev/null 2>&1
  ip route del 128.0.0.0/1 dev "$IFACE_NAME" >/dev/null 2>&1
  ((KS_HELD)) && return 0
  ip route del blackhole default metric 1 proto "$TESMORA_ROUTE_PROTO" >/dev/null 2>&1
  ip -6 route del blackhole default metric 1 proto "$TESMORA_ROUTE_PROTO" >/dev/null 2>&1
}

remove_killswitch() {
  ((KS_HELD)) || cleanup_killswitch
}

restore_dns() {
  restore_tesmora_dns "${META_FILE}.links" "$DNS_BACKUP" "$META_FILE" "$GW_IF"
}

forget_record() {
  rm -f -- "$META_FILE"
}

# The message of a failed replacement says that the internet stays
# blocked; what the first connect's messages say of it would be false.
blocked_message() {
  local msg="$1"
  msg="${msg%; normal internet was left unchanged}"
  msg="${msg%; normal internet was restored}"
  msg="${msg%. Normal internet was left unchanged}"
  msg="${msg%. Try connecting again.}"
  msg="${msg%.}"
  printf '%s; the internet stays blocked until you connect again or restore it\n' "$msg"
}

# fail MESSAGE [LOG…]: undo, tell the caller (descriptor 3), exit 1.
fail() {
  local msg="$1" log=""
  shift
  trap '' TERM INT HUP
  # Nothing of the checks may still be under way once the kill switch goes.
  [[ -n "$EGRESS_PID" ]] && kill -KILL "$EGRESS_PID" 2>/dev/null
  [[ -n "$DNS_PROBE_PID" ]] && kill -KILL "$DNS_PROBE_PID" 2>/dev/null
  unwind
  if ((KS_HELD)); then
    # A signal may have broken into an install that held the lock.
    killswitch_unlock
    # Guarded while it holds the machine, as the tunnel's was; the
    # publisher starts with the signals this script now ignores back at
    # their defaults, or its own traps could never take them.
    stay_blocked && (
      trap - TERM INT HUP
      start_handshake_publisher "$RUNTIME_DIR" "$STATE_UID"
    ) 3>&-
    msg="$(blocked_message "$msg")"
  fi
  printf '%s\n' "$msg" >&3
  for log in "$@"; do
    [[ -f "$log" ]] && cat -- "$log" >&3
  done
  exit 1
}

# The killed step is reaped here, quietly: a signal may come while a step
# says its complaint on the caller's descriptor, and bash's note of the
# kill would go there too.
on_signal() {
  # No wait here: one inside a trap that broke into bounded's own wait can
  # block for every child, the engine included, and then never returns.
  if [[ "$BOUNDED_PID" =~ ^[0-9]+$ ]]; then
    kill -KILL "$BOUNDED_PID" 2>/dev/null
    # Out of the job table: reaped without a "Killed" line on stderr,
    # which carries the user's message.
    disown "$BOUNDED_PID" 2>/dev/null
    await_end "$BOUNDED_PID" 200
  fi
  fail "Could not start the tunnel. Try connecting again."
}

# uapi.txt holds the private key: it goes however the script ends, removed
# with the user's own rights.
on_exit() {
  local to="${ROOT_COPIES[1]:-}" pid="${ROOT_COPIES_PID:-}"
  [[ -n "$WATCHDOG_PID" ]] && kill -TERM "$WATCHDOG_PID" 2>/dev/null
  # The copies' program removes its copies once its input closes (after
  # configuring the engine, at once); they are gone before this script is.
  if [[ -n "$to" && -n "$pid" ]]; then
    exec {to}>&-
    [[ -n "$ROOT_UAPI" && ! -e "$ROOT_UAPI" && -n "$ROOT_WG_CONF" && ! -e "$ROOT_WG_CONF" ]] ||
      await_end "$pid" 100
  fi
  [[ -e "$ROOT_UAPI" || -e "$ROOT_WG_CONF" ]] && rm -f -- ${ROOT_UAPI:+"$ROOT_UAPI"} ${ROOT_WG_CONF:+"$ROOT_WG_CONF"}
  ((USER_UAPI_GONE)) || as_state_user rm -f -- "$UAPI" >/dev/null 2>&1
}

# --- The steps, in the order bringup_main takes them. ---

# The caller reads one message on standard error; it is kept as
# descriptor 3 for that alone. Everything else said there (a tool's
# complaint, bash's own "Terminated" for a tool killed by a signal sent
# to the whole group) goes to a root-only log. Processes that outlive
# the script never hold it, so the caller's pipe closes when it ends.
begin_bringup() {
  GW="" GW_IF="" UNDERLAY_SRC="" LAN_HOST="" WAN_HOST="" API_IP="" ROUTE_IP="" ROUTE_HOST="" ROUTE_PORT=""
  FRESH_EP="" FRESH_STEALTH="" CHOOSE_EP="" CHOOSE_IP="" STEALTH_DIAL="" WSTUNNEL_RUN="" ENGINE_EP=""
  find_state_uid
  find_desktop_user
  exec 3>&2
  trap on_exit EXIT
  trap on_signal TERM INT HUP
  # The naps' pipe, made once here rather than in each subshell that naps.
  nap 0
  start_watchdog
  # After the watchdog, whose subshell lasts the whole run: forked later,
  # it would hold the copies' input open.
  start_root_copies
  open_logs
  exec 2>>"$LOG_script"
}

# Whatever an earlier connection of this user left: only the tunnel's own
# socket and routes go, and its DNS is given back before new DNS is set.
# A machine a kill switch protects (as the firewall shows, or as root's
# record says where a reload took it a moment ago) stays blocked: the
# kill switch is replaced, in one step, by one that lets out only what
# this bring-up needs, and the blackhole routes stay.
remove_earlier_tunnel() {
  local dev="" old_gw_if="" line="" batch=""
  stop_handshake_publisher "$RUNTIME_DIR"
  # One listing of the filter table answers both: a kill switch of ours,
  # and the tunnel's input accepts.
  command -v iptables >/dev/null 2>&1 && iptables_listing iptables
  if killswitch_present listed || killswitch_recorded; then
    KS_HELD=1
    # The running tunnel's own kill switch still lets its engine out.
    learn_held_addresses
    install_killswitch hold || fail "Could not replace the firewall kill switch."
    clear_tunnel_input
  else
    clear_listed_tunnel_input
    batch+="route del blackhole default metric 1 proto $TESMORA_ROUTE_PROTO"$'\n'
    batch+="route del blackhole ::/0 metric 1 proto $TESMORA_ROUTE_PROTO"$'\n'
  fi
  tunnel_input_cleared
  stop_pid_file_gently "$PID_FILE" "wireguard-go"
  stop_pid_file_gently "$STEALTH_PID_FILE" "wstunnel"
  if [[ -f "$IFACE_FILE" && ! -L "$IFACE_FILE" ]]; then
    read -r dev <"$IFACE_FILE"
    if iface_name_ok "$dev"; then
      batch+="route del 0.0.0.0/1 dev $dev"$'\n'"route del 128.0.0.0/1 dev $dev"$'\n'"link set $dev down"$'\n'
    fi
  fi
  # One ip for all of them; each line's failure is ignored (-force).
  batch+="route del 0.0.0.0/1 dev $IFACE_NAME"$'\n'"route del 128.0.0.0/1 dev $IFACE_NAME"$'\n'
  ip -force -batch - <<<"$batch" >/dev/null 2>&1
  for line in "$IFACE_FILE" "$WG_SOCK"; do
    [[ -e "$line" || -L "$line" ]] && rm -f -- "$line"
  done
  if [[ -e "$META_FILE" || -e "${META_FILE}.links" || -e "$DNS_BACKUP" ]]; then
    file_value_to old_gw_if "$META_FILE" gw_if
    iface_name_ok "$old_gw_if" || old_gw_if=""
    restore_tesmora_dns "${META_FILE}.links" "$DNS_BACKUP" "$META_FILE" "$old_gw_if"
  fi
}

# The physical path: its gateway and link (the routes may still be
# settling after a network change), its address, and what the server and
# the service are known as on it.
find_underlay() {
  local i=0 pair=""
  # Name lookups wait on the network: they run while the links are looked
  # at. The server's name is most often the one dialled. A held run asks
  # no resolver (learn_held_addresses).
  if ((KS_HELD)); then
    early_start api resolve_ipv4 "$API_HOST"
  else
    early_start api within 2 getent ahostsv4 -- "$API_HOST"
  fi
  if [[ -z "$STEALTH_REMOTE" && -n "${ENDPOINT%%:*}" ]] && ! is_ipv4 "${ENDPOINT%%:*}"; then
    EARLY_HOST="${ENDPOINT%%:*}"
    early_start endpoint resolve_ipv4 "$EARLY_HOST"
  fi
  for ((i = 0; i < 4; i++)); do
    pick_underlay_to pair "$IFACE_NAME" && {
      GW="${pair%% *}"
      GW_IF="${pair#* }"
    }
    [[ -n "$GW" && -n "$GW_IF" ]] && break
    GW=""
    GW_IF=""
    nap 0.25
  done
  [[ -n "$GW" && -n "$GW_IF" ]] || fail "underlay not ready"
  first_ipv4_addr "$GW_IF"
  UNDERLAY_SRC="$FIRST_ADDR"
  is_ipv4 "$UNDERLAY_SRC" || UNDERLAY_SRC=""
  LAN_HOST="${ENDPOINT_LAN%%:*}"
  WAN_HOST="${ENDPOINT_WAN%%:*}"
  is_ipv4 "$LAN_HOST" || LAN_HOST=""
  is_ipv4 "$WAN_HOST" || WAN_HOST=""
  if [[ -z "$LAN_HOST" ]] && is_rfc1918 "${ENDPOINT%%:*}"; then
    LAN_HOST="${ENDPOINT%%:*}"
    [[ -n "$ENDPOINT_LAN" ]] || ENDPOINT_LAN="$ENDPOINT"
  fi
  early_take_to API_IP api
  API_IP="${API_IP%%[[:space:]]*}"
  is_ipv4 "$API_IP" || API_IP=""
}

# A fresh read of the peer, then the endpoint decision.
choose_endpoint() {
  local host="" status=""
  local -a fresh=()
  STATE_DIR="$RUNTIME_DIR" NEW_SRC="$UNDERLAY_SRC" NEW_GW="$GW" NEW_GW_IF="$GW_IF"
  # The read dials the address found above; it looks nothing up again.
  [[ -n "$API_IP" ]] && KNOWN_IPV4[$API_HOST]="$API_IP"
  # The read serves the user found at the start, whether sudo or polkit
  # named them; the read itself knows only sudo's name.
  mapfile -t fresh < <(SUDO_USER="$DESKTOP_USER" maybe_fresh_lines "$GW" "$GW_IF" "$UNDERLAY_SRC")
  status="${fresh[0]:-}"
  if [[ "$status" == 200 ]]; then
    FRESH_EP="${fresh[1]:-}"
    FRESH_STEALTH="${fresh[2]:-}"
    if ((KS_HELD)); then
      held_endpoint_known FRESH_EP
      held_endpoint_known FRESH_STEALTH
    fi
    apply_endpoint_choice
  elif [[ -n "$STEALTH_REMOTE" ]]; then
    host="${STEALTH_REMOTE%%:*}"
    if is_rfc1918 "$host" && [[ -n "$UNDERLAY_SRC" ]] && same_24 "$host" "$UNDERLAY_SRC"; then
      CHOOSE_IP="$(resolve_ipv4 "$host")"
      CHOOSE_EP="$STEALTH_LOCAL"
      STEALTH_DIAL=""
    else
      apply_endpoint_choice
    fi
  else
    host="${ENDPOINT%%:*}"
    if is_rfc1918 "$host" && [[ -n "$UNDERLAY_SRC" ]] && same_24 "$host" "$UNDERLAY_SRC"; then
      CHOOSE_EP="$ENDPOINT"
      CHOOSE_IP="$host"
    else
      apply_endpoint_choice
    fi
  fi
}

# The address the underlay must reach, and the endpoint the engine dials.
settle_route() {
  if [[ -n "$STEALTH_REMOTE" ]]; then
    [[ -n "$STEALTH_DIAL" ]] && STEALTH_REMOTE="$STEALTH_DIAL"
    ROUTE_HOST="${STEALTH_REMOTE%%:*}"
    ROUTE_PORT="${STEALTH_REMOTE##*:}"
    ROUTE_IP="$CHOOSE_IP"
    ENDPOINT="$STEALTH_LOCAL"
  else
    ENDPOINT="$CHOOSE_EP"
    ROUTE_HOST="${ENDPOINT%%:*}"
    ROUTE_PORT="${ENDPOINT##*:}"
    ROUTE_IP="$CHOOSE_IP"
  fi
  if ! is_ipv4 "$ROUTE_IP"; then
    # The early lookup answers for its own name, even when it found none.
    if [[ -n "$EARLY_HOST" && "$ROUTE_HOST" == "$EARLY_HOST" ]] && early_take_to ROUTE_IP endpoint; then
      :
    else
      ROUTE_IP="$(resolve_ipv4 "$ROUTE_HOST")"
    fi
  fi
  early_forget endpoint
  if ! is_ipv4 "$ROUTE_IP" || [[ "$ROUTE_IP" == 127.0.0.1 || ! "$ROUTE_PORT" =~ ^[0-9]{1,5}$ ]]; then
    fail "WireGuard handshake with the VPN server failed; normal internet was left unchanged"
  fi
  ENGINE_EP="$ROUTE_IP:$ROUTE_PORT"
  [[ -n "$STEALTH_REMOTE" ]] && ENGINE_EP="$STEALTH_LOCAL"
}

# The engine's root-only configuration; the user's saved files learn the
# endpoint chosen here. Replacing a running tunnel: the new server's
# accept goes in before anything dials it.
prepare_engine() {
  prepare_engine_config "$ENGINE_EP"
  # Most connects dial the endpoint both files already name: they are then
  # left as they are.
  if [[ -z "$STEALTH_REMOTE" ]] && ! [[ "${#SAVED_EPS[@]}" == 2 && "${SAVED_EPS[0]}" == "$ENDPOINT" &&
    "${SAVED_EPS[1]}" == "$ENDPOINT" ]]; then
    rewrite_saved_endpoint "$ENDPOINT" "$WG_CONF" "$UAPI"
  fi
  if ((KS_HELD)); then
    install_killswitch hold || fail "Could not replace the firewall kill switch."
  fi
}

# The stealth transport, from a copy only root can replace.
start_transport() {
  local let_out=""
  if [[ -n "$STEALTH_REMOTE" ]]; then
    install_engine "$WSTUNNEL" wstunnel || fail "stealth engine missing: $WSTUNNEL"
    WSTUNNEL_RUN="$ENGINE_COPY"
    stealth_paths_ok "$WSTUNNEL_RUN" "$STEALTH_PREFIX" || fail "failed to start stealth transport"
    let_out="$ROUTE_IP"
    undo_push stop_transport
    start_stealth "$WSTUNNEL_RUN" || fail "failed to start stealth transport"
    # The transport dialled another address than the one let out.
    if ((KS_HELD)) && [[ "$ROUTE_IP" != "$let_out" ]]; then
      install_killswitch hold || fail "Could not replace the firewall kill switch."
    fi
  elif [[ -n "$WSTUNNEL" ]]; then
    # A plain tunnel keeps root's copy of the transport at hand as well, so
    # that a switch to Stealth repairs the running session without a prompt.
    WSTUNNEL_RUN=""
    install_engine "$WSTUNNEL" wstunnel && WSTUNNEL_RUN="$ENGINE_COPY"
  fi
}

# The server's host routes go on the underlay before any handshake.
pin_server_routes() {
  undo_push unpin_server_routes
  prepare_repath "$GW_IF" ""
  follow_underlay_route "$ROUTE_IP" "$GW" "$GW_IF" "$UNDERLAY_SRC" || fail "endpoint route missing"
  if [[ -n "$WAN_HOST" && "$WAN_HOST" != "$ROUTE_IP" && "$WAN_HOST" != 127.0.0.1 ]]; then
    follow_underlay_route "$WAN_HOST" "$GW" "$GW_IF" "$UNDERLAY_SRC"
  fi
}

# Kernel WireGuard where there is one, else the userspace engine.
start_engine() {
  # A link left by an earlier engine goes; most connects find none (where
  # sysfs is missing, the delete is simply tried).
  if [[ -e "/sys/class/net/$IFACE_NAME" || ! -d /sys/class/net ]]; then
    ip link delete "$IFACE_NAME" >/dev/null 2>&1
  fi
  undo_push delete_link
  if command -v wg >/dev/null 2>&1 && ip link add "$IFACE_NAME" type wireguard 2>"$LOG_kernel"; then
    ENGINE=kernel
    IFACE="$IFACE_NAME"
    # The kernel's packets have no socket owner: the kill switch knows
    # them by this mark.
    if ! [[ -s "$ROOT_WG_CONF" ]] || ! wg setconf "$IFACE_NAME" "$ROOT_WG_CONF" 2>>"$LOG_kernel" ||
      ! wg set "$IFACE_NAME" fwmark "$KILLSWITCH_FWMARK" 2>>"$LOG_kernel"; then
      fail "failed to configure kernel WireGuard" "$LOG_kernel"
    fi
  else
    ENGINE=userspace
    ENGINE_COPY=""
    install_engine "$WG_GO" wireguard-go
    undo_push stop_engine
    start_userspace_engine "$ENGINE_COPY" ||
      fail "failed to start WireGuard engine" "$LOG_go" "$LOG_kernel"
    configure_userspace || fail "failed to configure userspace WireGuard"
  fi
}

raise_link() {
  undo_push lower_link
  printf '%s\n' "$IFACE_NAME" >"$IFACE_FILE"
  # One ip for the address, the link and the probe's route. It stops at the
  # first refusal: the address alone is then tried again, as only its
  # failure fails the step, and the rest goes on regardless. The route is
  # added, never replaced: a network of the same range keeps its own.
  local batch="" rest=""
  printf -v rest 'link set %s up\nlink set %s mtu 1280\nroute add 10.0.0.0/24 dev %s\n' "$IFACE_NAME" \
    "$IFACE_NAME" "$IFACE_NAME"
  printf -v batch 'address replace %s dev %s\n%s' "$ADDR" "$IFACE_NAME" "$rest"
  if ! ip -batch - <<<"$batch" >"$LOG_addr" 2>&1; then
    ip addr replace "$ADDR" dev "$IFACE_NAME" >"$LOG_addr" 2>&1 ||
      fail "Could not start the tunnel. Try connecting again."
    ip -force -batch - <<<"$rest" >/dev/null 2>&1
  fi
  # The underlay's side was prepared before the link existed.
  loosen_rp_filter "$IFACE_NAME"
}

# A reply through the tunnel itself proves the handshake; the first one is
# enough.
prove_handshake() {
  # With local network access a LAN in the private ranges has a connected
  # route at least as specific as the one above, and the kill switch lets
  # it out: the probe and DNS addresses keep host routes into the tunnel,
  # or the DNS would leave on the LAN.
  if [[ "$ALLOW_LAN" == 1 ]]; then
    undo_push remove_probe_routes
    ip route replace 10.0.0.1/32 dev "$IFACE_NAME" >/dev/null 2>&1 || fail "Could not start the tunnel. Try connecting again."
    if is_ipv4 "$DNS" && [[ "$DNS" != 10.0.0.1 ]]; then
      ip route replace "$DNS/32" dev "$IFACE_NAME" >/dev/null 2>&1 || fail "Could not start the tunnel. Try connecting again."
    fi
  fi
  bounded ping -n -q -c 1 -w 3 -i 0.2 -I "$IFACE_NAME" 10.0.0.1 >"$LOG_handshake" 2>&1 ||
    fail "WireGuard handshake with the VPN server failed; normal internet was left unchanged"
}

# Routes into the tunnel, then both kill-switch layers.
block_outside_tunnel() {
  endpoint_route_ok "$ROUTE_IP" "$GW_IF" || fail "endpoint route missing"
  undo_push remove_tunnel_routes
  if ! block_routes_at_once; then
    block_routes_one_by_one
  fi
  undo_push remove_killswitch
  install_killswitch ||
    fail "Could not install the firewall kill switch; install nftables or iptables and try again. Normal internet was left unchanged"
}

# The link is new, so none of the split routes can exist yet: one ip adds
# them and both blackholes. It stops at the first refusal (another
# program's route in the way); each step is then taken on its own.
block_routes_at_once() {
  local batch=""
  printf -v batch 'route add %s dev %s\n' 0.0.0.0/1 "$IFACE_NAME" 128.0.0.0/1 "$IFACE_NAME"
  batch+="route replace blackhole default metric 1 proto $TESMORA_ROUTE_PROTO"$'\n'
  ipv6_enabled && batch+="route replace blackhole ::/0 metric 1 proto $TESMORA_ROUTE_PROTO"$'\n'
  ip -batch - <<<"$batch" >/dev/null 2>&1
}

# What the batch left is undone with the rest (remove_tunnel_routes).
block_routes_one_by_one() {
  local batch=""
  printf -v batch 'route %s %s dev %s\n' del 0.0.0.0/1 "$IFACE_NAME" del 128.0.0.0/1 "$IFACE_NAME" \
    add 0.0.0.0/1 "$IFACE_NAME" add 128.0.0.0/1 "$IFACE_NAME"
  ip -force -batch - <<<"$batch" >/dev/null 2>&1
  ip route replace blackhole default metric 1 proto "$TESMORA_ROUTE_PROTO" 2>"$LOG_killswitch_error" >/dev/null ||
    fail "Could not install the VPN kill switch; normal internet was left unchanged" "$LOG_killswitch_error"
  # With IPv6 off at boot nothing can leave over it: there is no route to
  # add.
  if ipv6_enabled; then
    ip -6 route replace blackhole default metric 1 proto "$TESMORA_ROUTE_PROTO" 2>"$LOG_killswitch_v6_error" >/dev/null ||
      fail "Could not install the IPv6 VPN kill switch; normal internet was left unchanged" "$LOG_killswitch_v6_error"
  fi
}

# DNS into the tunnel, the record, and proof that both work.
point_dns_and_prove() {
  LINKS_FILE="${META_FILE}.links"
  dns_probe_start
  undo_push restore_dns
  apply_tunnel_dns "$DNS" "$GW_IF" "$LINKS_FILE" || resolver_fallback "$DNS" "$DNS_BACKUP"
  # The egress check starts beside the DNS check and the record. It names
  # the host, so it may fail while the tunnel's DNS is not answering yet:
  # it is then run once more after the DNS check.
  egress_start
  undo_push forget_record
  write_iface_meta
  dns_check || fail "VPN DNS validation failed; normal internet was restored"
  egress_wait || egress_check || fail "VPN internet egress validation failed; normal internet was restored"
}

install_helpers() {
  local old="" stamp="" whole=1
  root_dir "$SOFT_DIR" 755
  # Found at the start of a bring-up; looked up here when run on its own.
  [[ -n "$DESKTOP_USER" ]] || find_desktop_user
  # Most connects find the helpers this build installed last, untouched.
  if helpers_stamp_to stamp && root_file_holds "$HELPERS_STAMP" 600 "$stamp"; then
    [[ -z "$DESKTOP_USER" ]] || install_sudoers_dropin
    return 0
  fi
  install_root_file "$SOFT_DIR/cleanup-killswitch.sh" 755 <<'SOFT_CLEANUP' || whole=0
#@script cleanup-killswitch.sh
SOFT_CLEANUP
  install_root_file "$SOFT_DIR/path-adapt.sh" 755 <<'SOFT_PATH' || whole=0
#@script path-adapt.sh
SOFT_PATH
  install_root_file "$SOFT_DIR/recover-swap.sh" 755 <<'RECOVER_SWAP' || whole=0
#@script recover-swap.sh
RECOVER_SWAP
  # Left by older versions.
  for old in "$SOFT_DIR/peer-check.sh" /etc/NetworkManager/dispatcher.d/50-tesmoravpn; do
    [[ -e "$old" || -L "$old" ]] && rm -f -- "$old"
  done
  if [[ -n "$DESKTOP_USER" ]]; then
    install_root_file "$SOFT_DIR/teardown.sh" 755 <<'SOFT_TEARDOWN' || whole=0
#@script teardown.sh
SOFT_TEARDOWN
    install_sudoers_dropin
  fi
  # The stamp follows the helpers as they now stand, once each is this
  # build's.
  look_at_root_files "${HELPERS[@]}" "$HELPERS_STAMP" /etc/sudoers.d/tesmoravpn-soft "$SOFT_DIR/handshake.sh"
  if ((whole)) && helpers_stamp_to stamp; then
    install_root_text "$HELPERS_STAMP" 600 "$stamp" || rm -f -- "$HELPERS_STAMP"
  else
    rm -f -- "$HELPERS_STAMP"
  fi
  return 0
}

# The helpers this script installs, and root's stamp of their last
# install: this build's digest (HELPERS_DIGEST, of this script with every
# helper in it) and each helper's owner, mode, size and identity (device,
# inode, change time). While the stamp holds, the helpers are the ones
# this build wrote and nothing replaced them since, and a bring-up need
# not read them again (bash takes tens of milliseconds to compare a few
# hundred kilobytes).
#@digest
HELPERS=("$SOFT_DIR/cleanup-killswitch.sh" "$SOFT_DIR/path-adapt.sh" "$SOFT_DIR/recover-swap.sh" "$SOFT_DIR/teardown.sh")
HELPERS_STAMP="$SOFT_DIR/helpers.stamp"

# helpers_stamp_to VAR: the stamp's text for the helpers as looked at
# (look_at_root_files), the teardown's only for a desktop user; status 1
# when one of them is not root's, 755.
helpers_stamp_to() {
  local _text="digest=$HELPERS_DIGEST"$'\n' _file="" _n=3
  [[ "$HELPERS_DIGEST" =~ ^[0-9a-f]{64}$ ]] || return 1
  [[ -z "$DESKTOP_USER" ]] || _n=4
  for _file in "${HELPERS[@]:0:_n}"; do
    [[ "${ROOT_FILE_META[$_file]:-}" == "0 0 755" && "${ROOT_FILE_SIZE[$_file]:-}" =~ ^[0-9]+$ &&
      "${ROOT_FILE_ID[$_file]:-}" =~ ^[0-9]+:[0-9]+:[0-9]+(\.[0-9]+)?$ ]] || return 1
    _text+="$_file|${ROOT_FILE_SIZE[$_file]}|${ROOT_FILE_ID[$_file]}"$'\n'
  done
  printf -v "$1" '%s' "$_text"
}

# Nothing from here on can fail the bring-up. A signal is let pass, not
# ignored: an ignored signal would stay ignored in the handshake publisher
# started below, which could then only be killed.
finish_bringup() {
  trap ':' TERM INT HUP
  [[ -n "$WATCHDOG_PID" ]] && kill -TERM "$WATCHDOG_PID" 2>/dev/null
  WATCHDOG_PID=""
  exec 3>&-
  # NetworkManager's answer and the first handshake publication are
  # waited for beside the helpers' install.
  hold_nm_connectivity &
  local nm=$! first=""
  publish_watcher_once "$RUNTIME_DIR" "$STATE_UID" &
  first=$!
  install_helpers
  # This run's record stands: a release's kept addresses served their turn.
  forget_held_addresses "$META_FILE"
  wait "$first"
  start_handshake_publisher "$RUNTIME_DIR" "$STATE_UID" published
  wait "$nm"
  printf 'ok iface=%s engine=%s\n' "$IFACE_NAME" "$ENGINE"
  exit 0
}

bringup_main() {
  begin_bringup
  remove_earlier_tunnel
  find_underlay
  choose_endpoint
  settle_route
  prepare_engine
  start_transport
  pin_server_routes
  start_engine
  raise_link
  prove_handshake
  block_outside_tunnel
  point_dns_and_prove
  finish_bringup
}

bringup_main
