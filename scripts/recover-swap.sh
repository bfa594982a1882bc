#!/bin/bash
set -uo pipefail
#@block root_env.sh
enter_root_env || exit 1
#@block basics.sh
#@block endpoint_choice.sh
#@block fresh_peer_read.sh
#@block stealth_transport.sh
#@block handshake_publisher.sh
#@block root_files.sh
#@block dns_restore.sh
#@block underlay_routes.sh
#@block killswitch.sh
#@block recovery_pin.sh
#@block meta_rewrite.sh

# Repairs a running tunnel without lifting its kill switch: "open" lets
# the desktop user's HTTPS reach the service API outside the tunnel for at
# most 60 seconds, "apply" swaps the tunnel's peer in place, "close" ends
# the exception. Run by the desktop user through `sudo -n`, and by its own
# expiry as root.
RECOVERY_SOFT_DIR=/var/lib/tesmoravpn
RECOVERY_COMMENT=tesmora-recovery
RECOVERY_API_HOST='@deploy:api_host@'
# A repair runs while the tunnel carries nothing, and the resolver the
# machine is set to sits behind it: asking it directly only waits out
# dig's timeout.
RESOLVE_ASK_DNS=0
RECOVERY_TOKEN_RE='^[0-9a-f]{16,64}$'
RECOVERY_EP_RE='^[A-Za-z0-9.-]+:[0-9]{1,5}$'
RECOVERY_DNS_RE='^[0-9A-Fa-f:.]+$'
# The user an expiry acts for comes from its own arguments only: nothing a
# caller puts in the environment can point a close at another user's state.
RECOVERY_FORCED_UID=""
# Who and where, resolved by recovery_identity.
R_USER="" R_UID="" R_GID="" R_HOME="" R_STATE_DIR="" R_STATE_FILE="" R_META=""

# The desktop user sudo names; never root.
recovery_user() {
  [[ -n "${SUDO_USER:-}" && "$SUDO_USER" != root && "$SUDO_USER" =~ ^[A-Za-z_][A-Za-z0-9_.-]{0,31}$ ]] || return 1
  printf '%s\n' "$SUDO_USER"
}

recovery_uid() {
  local uid="" user=""
  if [[ -n "$RECOVERY_FORCED_UID" ]]; then
    [[ "$RECOVERY_FORCED_UID" =~ ^[0-9]{1,10}$ && "$RECOVERY_FORCED_UID" != 0 ]] || return 1
    printf '%s\n' "$RECOVERY_FORCED_UID"
    return 0
  fi
  user="$(recovery_user)" || return 1
  uid="$(id -u -- "$user" 2>/dev/null)"
  [[ "$uid" =~ ^[0-9]{1,10}$ && "$uid" != 0 ]] || return 1
  printf '%s\n' "$uid"
}

# Sets the R_ values; those that cannot be found stay empty.
recovery_identity() {
  local -a pw=()
  R_USER="" R_UID="" R_GID="" R_HOME="" R_STATE_DIR="" R_STATE_FILE="" R_META=""
  R_UID="$(recovery_uid)" || R_UID=""
  if [[ -n "$R_UID" ]]; then
    R_STATE_DIR="$RECOVERY_SOFT_DIR/state/$R_UID"
    R_STATE_FILE="$R_STATE_DIR/recover.state"
    R_META="$R_STATE_DIR/iface.meta"
    HOST_ROUTES_FILE="$R_STATE_DIR/host-routes"
  fi
  read_values "$R_META" R_META_V
  [[ -z "$RECOVERY_FORCED_UID" ]] || return 0
  R_USER="$(recovery_user)" || return 0
  IFS=: read -ra pw <<<"$(getent passwd -- "$R_USER" 2>/dev/null | head -n 1)"
  if [[ "${pw[5]:-}" == /* && "${pw[5]}" != *..* && "${pw[3]:-}" =~ ^[0-9]{1,10}$ ]]; then
    R_HOME="${pw[5]}"
    R_GID="${pw[3]}"
  fi
  return 0
}

# iface.meta and recover.state as last read.
declare -gA R_META_V=() R_STATE_V=()

# A session is up when the user's tunnel is recorded and its link exists:
# without one there is nothing to repair and no exception to make.
recovery_session_up() {
  [[ -n "$R_STATE_DIR" && -d "$R_STATE_DIR" && ! -L "$R_STATE_DIR" && -f "$R_META" && ! -L "$R_META" ]] || return 1
  ip link show "$IFACE_NAME" >/dev/null 2>&1
}

# TCP 443 to the API address, for the desktop user's sockets only (the
# interface registers the new peer); nothing else, and no other local
# user's traffic leaves beside the tunnel. Any earlier accept goes first,
# so there is only ever one.
insert_recovery_accept() {
  local api="${1:-}" uid="${2:-}"
  is_ipv4 "$api" && [[ "$uid" =~ ^[0-9]{1,10}$ && "$uid" != 0 ]] || return 0
  delete_tagged_rules "$RECOVERY_COMMENT"
  if command -v nft >/dev/null 2>&1 && nft list table inet tesmoravpn_killswitch >/dev/null 2>&1; then
    nft insert rule inet tesmoravpn_killswitch output ip daddr "$api" tcp dport 443 meta skuid "$uid" accept \
      comment "\"$RECOVERY_COMMENT\"" >/dev/null 2>&1
  fi
  if command -v iptables >/dev/null 2>&1 && iptables -L TESMORAVPN_KILLSWITCH -n >/dev/null 2>&1; then
    iptables -I TESMORAVPN_KILLSWITCH 1 -d "$api" -p tcp --dport 443 -m owner --uid-owner "$uid" \
      -m comment --comment "$RECOVERY_COMMENT" -j ACCEPT >/dev/null 2>&1
  fi
  return 0
}

# recover.state, whole, through a root-only temporary file.
write_recovery_state() {
  local tmp=""
  [[ -n "$R_STATE_DIR" && -d "$R_STATE_DIR" && ! -L "$R_STATE_DIR" && -O "$R_STATE_DIR" ]] || return 1
  tmp="$(mktemp "$R_STATE_DIR/.recover.state.XXXXXX" 2>/dev/null)" || return 1
  if printf 'pin_action=%s\napi_ip=%s\nvia=%s\ndev=%s\nold_via=%s\nold_dev=%s\nold_src=%s\ntoken=%s\n' \
    "$@" >"$tmp" && chmod 600 "$tmp" && mv -f -- "$tmp" "$R_STATE_FILE" && chmod 600 "$R_STATE_FILE"; then
    return 0
  fi
  rm -f -- "$tmp"
  return 1
}

recovery_close_body() {
  local pin="" api="" via="" dev="" old_via="" old_dev="" old_src=""
  if [[ -n "$R_STATE_FILE" ]]; then
    read_values "$R_STATE_FILE" R_STATE_V
    pin="${R_STATE_V[pin_action]:-}"
    api="${R_STATE_V[api_ip]:-}"
    via="${R_STATE_V[via]:-}"
    dev="${R_STATE_V[dev]:-}"
    old_via="${R_STATE_V[old_via]:-}"
    old_dev="${R_STATE_V[old_dev]:-}"
    old_src="${R_STATE_V[old_src]:-}"
  fi
  delete_tagged_rules "$RECOVERY_COMMENT"
  recovery_undo_pin "$pin" "$api" "$via" "$dev" "$old_via" "$old_dev" "$old_src"
  [[ -n "$R_STATE_FILE" ]] && rm -f -- "$R_STATE_FILE"
  return 0
}

recovery_new_token() {
  local token=""
  command -v od >/dev/null 2>&1 && token="$(od -An -N8 -tx1 /dev/urandom 2>/dev/null | tr -d ' \n')"
  if [[ ! "$token" =~ ^[0-9a-f]{16}$ ]] && command -v python3 >/dev/null 2>&1; then
    token="$(python3 -I -c 'import os; print(os.urandom(8).hex())' 2>/dev/null)"
  fi
  [[ "$token" =~ $RECOVERY_TOKEN_RE ]] || return 1
  printf '%s\n' "$token"
}

# The expiry runs this same file again, by bash, so that it needs no
# executable bit and no caller's PATH; no descriptor of ours stays open in it.
schedule_recovery_expiry() {
  local uid="${1:-}" token="${2:-}" self="${RECOVERY_SELF:-}"
  [[ "$uid" =~ ^[0-9]{1,10}$ && "$token" =~ $RECOVERY_TOKEN_RE ]] || return 1
  [[ "$self" == /* && "$self" != *..* && "$self" =~ ^/[A-Za-z0-9/._-]+$ && -f "$self" ]] || return 1
  if command -v systemd-run >/dev/null 2>&1; then
    systemd-run --quiet --collect --unit="tesmoravpn-recover-$token" --on-active=60s \
      /bin/bash "$self" expire "$uid" "$token" >/dev/null 2>&1 </dev/null && return 0
    systemd-run --quiet --unit="tesmoravpn-recover-$token" --on-active=60s \
      /bin/bash "$self" expire "$uid" "$token" >/dev/null 2>&1 </dev/null && return 0
  fi
  command -v setsid >/dev/null 2>&1 || return 1
  setsid nohup /bin/bash "$self" expire-after "$uid" "$token" >/dev/null 2>&1 </dev/null &
  [[ -n "${!:-}" ]]
}

recovery_open() {
  local api="" endpoint_ip="" pair="" gw="" gif="" token="" cur="" i=0
  local pin=none old_via="" old_dev="" old_src=""
  local -a w=()
  recovery_close_body
  api="${R_META_V[api_ip]:-}"
  is_ipv4 "$api" || return 1
  endpoint_ip="${R_META_V[endpoint_ip]:-}"
  pick_underlay_to pair "$IFACE_NAME" || return 1
  gw="${pair%% *}"
  gif="${pair#* }"
  is_ipv4 "$gw" && iface_name_ok "$gif" || return 1
  [[ -n "$R_UID" ]] || return 1
  token="$(recovery_new_token)" || return 1
  if [[ "$api" != "$endpoint_ip" ]]; then
    cur="$(ip -4 route show "$api/32" 2>/dev/null | head -n 1)"
    read -ra w <<<"$cur"
    for ((i = 0; i + 1 < ${#w[@]}; i++)); do
      case "${w[i]}" in
        via) is_ipv4 "${w[i + 1]}" && old_via="${w[i + 1]}" ;;
        dev) iface_name_ok "${w[i + 1]}" && old_dev="${w[i + 1]}" ;;
        src) is_ipv4 "${w[i + 1]}" && old_src="${w[i + 1]}" ;;
      esac
    done
    if [[ -z "$old_dev" && -z "$old_via" ]]; then
      ip route add "$api/32" via "$gw" dev "$gif" >/dev/null 2>&1 || return 1
      pin=added
    elif [[ "$old_via" == "$gw" && "$old_dev" == "$gif" ]]; then
      pin=kept
    else
      ip route replace "$api/32" via "$gw" dev "$gif" >/dev/null 2>&1 || return 1
      pin=replaced
    fi
  fi
  if ! write_recovery_state "$pin" "$api" "$gw" "$gif" "$old_via" "$old_dev" "$old_src" "$token"; then
    recovery_undo_pin "$pin" "$api" "$gw" "$gif" "$old_via" "$old_dev" "$old_src"
    return 1
  fi
  insert_recovery_accept "$api" "$R_UID"
  if ! schedule_recovery_expiry "$R_UID" "$token"; then
    recovery_close_body
    return 1
  fi
  printf 'ok\n'
  return 0
}

# A token that is not the current one changes nothing: a late timer of an
# older exception never closes a newer one.
recovery_close() {
  local token="${1:-}"
  if [[ -n "$token" ]]; then
    read_values "$R_STATE_FILE" R_STATE_V
    if [[ ! "$token" =~ $RECOVERY_TOKEN_RE || "${R_STATE_V[token]:-}" != "$token" ]]; then
      printf 'ok\n'
      return 0
    fi
  fi
  recovery_close_body
  printf 'ok\n'
  return 0
}

recovery_expire() {
  local uid="${1:-}" token="${2:-}"
  if [[ ! "$uid" =~ ^[0-9]{1,10}$ || "$uid" == 0 || ! "$token" =~ $RECOVERY_TOKEN_RE ]]; then
    printf 'ok\n'
    return 0
  fi
  RECOVERY_FORCED_UID="$uid"
  recovery_identity
  recovery_close "$token"
}

# The request the native side wrote: every line is KEY=VALUE with a known
# key, at most once, its value of that key's shape and free of control
# characters. A bad line refuses the whole file before anything changes,
# and is named on standard error. Sets REQ[key].
declare -gA REQ=()
recovery_parse_request() {
  local text="${1-}" line="" key="" value="" n=0 why=""
  REQ=()
  while IFS= read -r line || [[ -n "$line" ]]; do
    n=$((n + 1))
    why=""
    key="${line%%=*}"
    value="${line#*=}"
    if [[ "$line" != *=* ]]; then
      why="not KEY=VALUE"
    elif [[ "$line" == *[[:cntrl:]]* || "$line" == *[^[:print:]]* ]]; then
      why="control character"
    else
      case "$key" in
        # Canonical from here on: every later comparison with what the
        # tools list is made in this form.
        address) canonical_prefix_to value "$value" host || why="bad value" ;;
        endpoint) [[ "$value" =~ $RECOVERY_EP_RE ]] || why="bad value" ;;
        endpoint_wan | endpoint_lan | stealth_remote | fresh_ep | fresh_stealth)
          [[ -z "$value" || "$value" =~ $RECOVERY_EP_RE ]] || why="bad value" ;;
        stealth_prefix)
          [[ -z "$value" || ("$value" == /* && "$value" != *..* && "$value" =~ ^[A-Za-z0-9/._~-]+$) ]] ||
            why="bad value" ;;
        dns) [[ "$value" =~ $RECOVERY_DNS_RE ]] || why="bad value" ;;
        allowed) recovery_allowed_routes "$value" || why="bad value" ;;
        allow_lan) [[ "$value" == 0 || "$value" == 1 ]] || why="bad value" ;;
        *) why="unknown key" ;;
      esac
      [[ -z "$why" && -n "${REQ[$key]+x}" ]] && why="repeated key"
    fi
    if [[ -n "$why" ]]; then
      printf 'recover-request line %d: %s\n' "$n" "$why" >&2
      return 1
    fi
    REQ[$key]="$value"
  done <<<"$text"
  for key in address endpoint dns; do
    if [[ -z "${REQ[$key]+x}" ]]; then
      printf 'recover-request: no %s line\n' "$key" >&2
      return 1
    fi
  done
  if [[ -n "${REQ[stealth_remote]:-}" && -z "${REQ[stealth_prefix]:-}" ]]; then
    printf 'recover-request: stealth_remote without stealth_prefix\n' >&2
    return 1
  fi
  return 0
}

# The user's wg.conf as `wg setconf` takes it, limited to the lines the
# native side writes.
recovery_conf_ok() {
  local text="${1-}" line=""
  [[ -n "$text" ]] || return 1
  while IFS= read -r line || [[ -n "$line" ]]; do
    [[ -z "$line" || "$line" == "[Interface]" || "$line" == "[Peer]" ]] && continue
    [[ "$line" =~ ^(PrivateKey|PublicKey|PresharedKey|Endpoint|AllowedIPs|PersistentKeepalive)\ =\ [A-Za-z0-9+/=.:,\ -]+$ ]] ||
      return 1
  done <<<"$text"
  return 0
}

# The tunnel routes from the request's allowed ranges; both default routes
# go in as halves, so the kill switch's blackholes stay underneath.
# The new peer may come with an address of its own. The old one would stay
# on the interface and, added first, remain the source of the tunnel's
# traffic, which the server routes to the new key no longer: it goes. A new
# address in the old one's subnet is its secondary, which the kernel would
# delete along with it unless promoted.
recovery_drop_old_addresses() { # CIDR
  local keep="$1" family=-4 line="" have=""
  local -a w=()
  [[ "$keep" == *:* ]] && family=-6
  sysctl -qw "net.ipv4.conf.$IFACE_NAME.promote_secondaries=1" >/dev/null 2>&1
  while IFS= read -r line; do
    read -ra w <<<"$line"
    canonical_prefix_to have "${w[3]:-}" host || continue
    [[ "$have" != "$keep" && "$have" != fe80:* ]] || continue
    ip addr del "${w[3]}" dev "$IFACE_NAME" >/dev/null 2>&1
  done < <(ip "$family" -o addr show dev "$IFACE_NAME" 2>/dev/null)
  ip addr replace "$keep" dev "$IFACE_NAME" >/dev/null 2>&1
}

# canonical_prefix_to VAR PIECE [host]: PIECE as ADDRESS/LENGTH, the
# address masked to its plain decimal length (with "host", an interface
# address, kept whole): IPv4 as four octets (fewer are padded with zeros,
# as ip reads them), IPv6 as eight lower-case groups without leading
# zeros. Octets with a leading zero are refused, since ip would read them
# as octal; so is anything else that is not a prefix. Status 1 and VAR
# empty then. Every spelling of one address comes out the same, so
# addresses are compared only in this form.
canonical_prefix_to() {
  local _piece="${2:-}" _host="${3:-}" _addr="" _len="" _n=0 _i=0 _v=0 _mask=0 _head="" _tail=""
  local -a _parts=() _groups=() _tailg=()
  printf -v "$1" '%s' ""
  [[ "$_piece" =~ ^([0-9A-Fa-f:.]{1,45})/([0-9]{1,3})$ ]] || return 1
  _addr="${BASH_REMATCH[1]}" _len=$((10#${BASH_REMATCH[2]}))
  if [[ "$_addr" =~ ^(0|[1-9][0-9]{0,2})(\.(0|[1-9][0-9]{0,2})){0,3}$ ]]; then
    ((_len <= 32)) || return 1
    IFS=. read -ra _parts <<<"$_addr"
    for ((_i = 0; _i < 4; _i++)); do
      _n="${_parts[_i]:-0}"
      ((_n <= 255)) || return 1
      _v=$(((_v << 8) | _n))
    done
    ((_len == 0)) || _mask=$(((0xFFFFFFFF << (32 - _len)) & 0xFFFFFFFF))
    [[ "$_host" == host ]] || _v=$((_v & _mask))
    printf -v "$1" '%d.%d.%d.%d/%d' $((_v >> 24)) $(((_v >> 16) & 255)) $(((_v >> 8) & 255)) $((_v & 255)) "$_len"
    return 0
  fi
  [[ "$_addr" == *:* && "$_addr" != *.* && "$_addr" != *:::* ]] || return 1
  ((_len <= 128)) || return 1
  if [[ "$_addr" == *::* ]]; then
    _head="${_addr%%::*}" _tail="${_addr#*::}"
    [[ "$_tail" != *::* ]] || return 1
    [[ -z "$_head" ]] || IFS=: read -ra _groups <<<"$_head"
    [[ -z "$_tail" ]] || IFS=: read -ra _tailg <<<"$_tail"
    ((${#_groups[@]} + ${#_tailg[@]} <= 7)) || return 1
    while ((${#_groups[@]} + ${#_tailg[@]} < 8)); do _groups+=(0); done
    _groups+=("${_tailg[@]}")
  else
    IFS=: read -ra _groups <<<"$_addr"
    [[ "$_addr" != :* && "$_addr" != *: ]] || return 1
  fi
  ((${#_groups[@]} == 8)) || return 1
  _head=""
  for ((_i = 0; _i < 8; _i++)); do
    [[ "${_groups[_i]}" =~ ^[0-9A-Fa-f]{1,4}$ ]] || return 1
    _v=$((16#${_groups[_i]}))
    _n=$((_len - _i * 16))
    if [[ "$_host" == host ]]; then
      :
    elif ((_n <= 0)); then
      _v=0
    elif ((_n < 16)); then
      _v=$((_v & ((0xFFFF << (16 - _n)) & 0xFFFF)))
    fi
    printf -v _head '%s%s%x' "$_head" "${_head:+:}" "$_v"
  done
  printf -v "$1" '%s/%d' "$_head" "$_len"
}

# canonical_host_to VAR ADDR: ADDR (an interface address, with or without
# its length) as canonical_prefix_to writes it, without the length; empty
# when it is none.
canonical_host_to() {
  local _one="${2:-}" _out=""
  [[ "$_one" == */* ]] || { [[ "$_one" == *:* ]] && _one+=/128 || _one+=/32; }
  canonical_prefix_to _out "$_one" host
  printf -v "$1" '%s' "${_out%/*}"
  [[ -n "$_out" ]]
}

# The request's allowed ranges as the tunnel's routes, in ALLOWED_ROUTES:
# each piece canonical, a default route of any spelling as its two
# halves, so the kill switch's blackholes stay underneath and the
# machine's own default route stays. Status 1 for a piece that is no
# prefix.
declare -ga ALLOWED_ROUTES=()
recovery_allowed_routes() {
  local allowed="${1:-}" piece="" prefix=""
  local -a pieces=()
  ALLOWED_ROUTES=()
  [[ "$allowed" =~ ^[A-Za-z0-9.:/,]*$ ]] || return 1
  IFS=, read -ra pieces <<<"$allowed"
  for piece in "${pieces[@]}"; do
    [[ -n "$piece" ]] || continue
    canonical_prefix_to prefix "$piece" || return 1
    case "$prefix" in
      0.0.0.0/0) ALLOWED_ROUTES+=(0.0.0.0/1 128.0.0.0/1) ;;
      0:0:0:0:0:0:0:0/0) ALLOWED_ROUTES+=(0:0:0:0:0:0:0:0/1 8000:0:0:0:0:0:0:0/1) ;;
      *) ALLOWED_ROUTES+=("$prefix") ;;
    esac
  done
  return 0
}

# A prefix the machine already routes on another link stays its own (the
# local network's link route, another VPN's): the tunnel's route would
# replace it, and the tunnel's removal would take it along. The tunnel's
# routes carry our route protocol.
recovery_install_routes() {
  local prefix="" family=-4 line="" taken=0
  recovery_allowed_routes "${1:-}" || return 0
  for prefix in "${ALLOWED_ROUTES[@]}"; do
    family=-4
    [[ "$prefix" == *:* ]] && family=-6
    taken=0
    while IFS= read -r line; do
      [[ -n "${line// /}" && " $line " != *" dev $IFACE_NAME "* ]] && taken=1
    done < <(ip "$family" route show table main exact "$prefix" 2>/dev/null)
    ((taken)) && continue
    ip "$family" route replace "$prefix" dev "$IFACE_NAME" proto "$TESMORA_ROUTE_PROTO" >/dev/null 2>&1
  done
  return 0
}

# iface.meta follows the new peer; root's file, readable by the desktop
# user's process.
recovery_update_meta() {
  local dns="${1:-}"
  # shellcheck disable=SC2034 # read through a name reference
  local -a order=(endpoint_ip endpoint stealth_remote stealth_prefix stealth_bound dns)
  local -A value=([endpoint_ip]="$CHOOSE_IP" [endpoint]="$CHOOSE_EP" [stealth_remote]="$STEALTH_REMOTE"
    [stealth_prefix]="$STEALTH_PREFIX" [stealth_bound]="$STEALTH_BOUND_NOW")
  [[ "$dns" =~ $RECOVERY_DNS_RE ]] && value[dns]="$dns"
  [[ -f "$R_META" && ! -L "$R_META" ]] || return 0
  rewrite_meta_keys "$R_META" "$R_STATE_DIR" stealth_bound order value
}

# A change of local network access, asked with the swap, reaches the kill
# switch: it is built again in its tunnel form from the record, which now
# names the new server and the new choice. Where it cannot be built, the
# record goes back to the choice the standing kill switch holds.
recovery_local_access() {
  local want="${1:-}" had=""
  # shellcheck disable=SC2034 # read through a name reference
  local -a order=(allow_lan)
  local -A value=()
  [[ "$want" == 0 || "$want" == 1 ]] || return 0
  had="${R_META_V[allow_lan]:-0}"
  [[ "$had" == 1 ]] || had=0
  [[ "$want" != "$had" && -f "$R_META" && ! -L "$R_META" ]] || return 0
  value[allow_lan]="$want"
  rewrite_meta_keys "$R_META" "$R_STATE_DIR" "" order value || return 0
  killswitch_from_record "$R_META" && return 0
  echo "Could not change local network access in the kill switch; it stays as it was" >&2
  value[allow_lan]="$had"
  rewrite_meta_keys "$R_META" "$R_STATE_DIR" "" order value
  return 0
}

# When the new endpoint is the API address itself, the exception's pin
# becomes the server's: tagged as ours before the server's pin is made, so
# that it is taken over rather than recorded as someone else's, with the
# route the open replaced recorded instead; closing the exception then
# leaves it.
recovery_adopt_pin() {
  local pin="" via="" dev="" old_via="" old_dev="" old_src=""
  local -a words=()
  read_values "$R_STATE_FILE" R_STATE_V
  pin="${R_STATE_V[pin_action]:-}"
  [[ "$pin" == added || "$pin" == replaced ]] || return 0
  [[ "${R_STATE_V[api_ip]:-}" == "$CHOOSE_IP" ]] || return 0
  via="${R_STATE_V[via]:-}" dev="${R_STATE_V[dev]:-}"
  is_ipv4 "$via" && iface_name_ok "$dev" || return 0
  if [[ "$pin" == replaced ]]; then
    old_via="${R_STATE_V[old_via]:-}" old_dev="${R_STATE_V[old_dev]:-}" old_src="${R_STATE_V[old_src]:-}"
    is_ipv4 "$old_via" && words+=(via "$old_via")
    iface_name_ok "$old_dev" && words+=(dev "$old_dev")
    is_ipv4 "$old_src" && words+=(src "$old_src")
    host_routes_lines "$CHOOSE_IP"
    if ((${#words[@]} && ${#HR_LINES[@]} == 0)); then
      save_host_route "$CHOOSE_IP" "$CHOOSE_IP/32" "${words[@]}" || return 0
    fi
  fi
  ip route replace "$CHOOSE_IP/32" via "$via" dev "$dev" proto "$TESMORA_ROUTE_PROTO" >/dev/null 2>&1 || return 0
  write_recovery_state kept "$CHOOSE_IP" "$via" "$dev" "${R_STATE_V[old_via]:-}" "${R_STATE_V[old_dev]:-}" \
    "${R_STATE_V[old_src]:-}" "${R_STATE_V[token]:-}"
}

# The names this session's connect already looked up, with the addresses
# it found: the server the tunnel dials (or its Stealth server) and the
# API. A swap to the same server, or a switch to Stealth on the API's
# host, then needs no lookup through the tunnel it is repairing.
recovery_known_addresses() {
  local ip="" remote="" api=""
  ip="${R_META_V[endpoint_ip]:-}"
  remote="${R_META_V[stealth_remote]:-}"
  [[ -n "$remote" ]] || remote="${R_META_V[endpoint]:-}"
  remote="${remote%%:*}"
  if is_ipv4 "$ip" && [[ "$ip" != 127.* && "$remote" =~ ^[A-Za-z0-9.-]+$ ]]; then
    KNOWN_IPV4[$remote]="$ip"
  fi
  api="${R_META_V[api_ip]:-}"
  is_ipv4 "$api" && KNOWN_IPV4[$RECOVERY_API_HOST]="$api"
  return 0
}

# What a swap may have root's stealth transport dial: what a connect
# dials, a public address, or a private one of this network's own /24 (a
# stealth server on the LAN). The request is the desktop user's own text:
# its fresh_ep must not let it point root's transport at another private
# network, a local service or a link-local host.
recovery_stealth_dial_ok() { # ADDR SRC
  local addr="${1:-}" src="${2:-}" a=0 b=0
  is_ipv4 "$addr" || return 1
  IFS=. read -r a b _ _ <<<"$addr"
  ((10#$a != 0 && 10#$a != 127 && 10#$a < 224)) || return 1
  ((10#$a != 169 || 10#$b != 254)) || return 1
  is_rfc1918 "$addr" || return 0
  [[ -n "$src" ]] && same_24 "$addr" "$src"
}

# The kill switch's drops for the tunnel's address (packets for it from
# other links, ARP for it there) follow the address a swap puts on the
# tunnel: "add" puts them in for ADDR before the address goes up, "only"
# then leaves them for ADDR alone, once the old address is gone. Each
# firewall that holds our kill switch is changed; nft in one transaction.
# The guard's record follows, under its lock.
recovery_addr_drops() { # add|only CIDR
  local mine=0
  [[ -z "${KS_LOCK_FD:-}" ]] && mine=1
  killswitch_lock
  recovery_addr_drops_now "$@"
  killswitch_changed
  ((mine)) && killswitch_unlock
  return 0
}

recovery_addr_drops_now() { # add|only CIDR
  local mode="${1:-}" addr="${2:-}" table=tesmoravpn_killswitch line="" handle="" have_ip=0 have_arp=0 i=0
  local tun="$IFACE_NAME" family=ip tool=iptables rules="" drops_now="" listed=""
  local -a words=() old=()
  [[ "$mode" == add || "$mode" == only ]] || return 0
  canonical_host_to addr "$addr" || return 0
  if [[ "$addr" == *:* ]]; then
    family=ip6 tool=ip6tables
  else
    is_ipv4 "$addr" || return 0
  fi
  if command -v nft >/dev/null 2>&1 && drops_now="$(nft -a list table inet "$table" 2>/dev/null)"; then
    drops_now+=$'\n'"$(nft -a list table arp "$table" 2>/dev/null)"
    while IFS= read -r line; do
      line=" ${line//$'\t'/ } "
      [[ "$line" == *' comment "tesmora-addr" '* ]] || continue
      handle="${line##*# handle }"
      handle="${handle%% *}"
      [[ "$handle" =~ ^[0-9]+$ ]] || continue
      # The other family's address stays on the tunnel, and its drops.
      # nft lists an address in its own spelling: compared canonical.
      listed=""
      if [[ "$line" == *" arp daddr ip "* ]]; then
        listed="${line#* arp daddr ip }"
      elif [[ "$line" == *" $family daddr "* ]]; then
        listed="${line#* "$family" daddr }"
      fi
      canonical_host_to listed "${listed%% *}" || listed=""
      if [[ "$line" == *" arp daddr ip "* && "$listed" == "$addr" ]]; then
        have_arp=1
      elif [[ "$line" == *" $family daddr "* && "$listed" == "$addr" ]]; then
        have_ip=1
      elif [[ "$mode" != only ]]; then
        continue
      elif [[ "$family" == ip && "$line" == *" arp daddr "* ]]; then
        old+=("arp $table input handle $handle")
      elif [[ "$line" == *" $family daddr "* ]]; then
        old+=("inet $table preraw handle $handle")
      fi
    done <<<"$drops_now"
    if [[ "$mode" == add ]]; then
      ((have_ip)) || rules+="add chain inet $table preraw { type filter hook prerouting priority raw; policy accept; }
add rule inet $table preraw iifname != \"$tun\" $family daddr $addr fib saddr type != local drop comment \"tesmora-addr\"
"
      ((have_arp)) || [[ "$family" == ip6 ]] || rules+="add table arp $table
add chain arp $table input { type filter hook input priority filter; policy accept; }
add rule arp $table input iifname != \"$tun\" arp operation request arp daddr ip $addr drop comment \"tesmora-addr\"
"
    fi
    for line in "${old[@]}"; do
      rules+="delete rule $line"$'\n'
    done
    [[ -z "$rules" ]] || nft -f - <<<"$rules" >/dev/null 2>&1
  fi
  # The iptables road: a raw rule per address, the ARP chain of arptables.
  command -v iptables >/dev/null 2>&1 && iptables -S TESMORAVPN_KILLSWITCH >/dev/null 2>&1 || return 0
  if command -v "$tool" >/dev/null 2>&1; then
    old=()
    have_ip=0
    while IFS= read -r line; do
      [[ " $line " == *" --comment tesmora-addr "* ]] || continue
      listed=""
      [[ " $line " == *" -d "* ]] && listed="${line#* -d }"
      canonical_host_to listed "${listed%% *}" || listed=""
      if [[ "$listed" == "$addr" ]]; then
        have_ip=1
      else
        old+=("$line")
      fi
    done < <("$tool" -t raw -S PREROUTING 2>/dev/null)
    if [[ "$mode" == add ]]; then
      ((have_ip)) || "$tool" -t raw -I PREROUTING 1 ! -i "$tun" -d "$addr" -m addrtype ! --src-type LOCAL \
        -m comment --comment tesmora-addr -j DROP >/dev/null 2>&1
    else
      for line in "${old[@]}"; do
        read -ra words <<<"${line#"-A PREROUTING "}"
        "$tool" -t raw -D PREROUTING "${words[@]}" >/dev/null 2>&1
      done
    fi
  fi
  [[ "$family" == ip ]] && command -v arptables >/dev/null 2>&1 || return 0
  if [[ "$mode" == add ]]; then
    if ! arptables -L TESMORAVPN_ARP >/dev/null 2>&1; then
      arptables -N TESMORAVPN_ARP >/dev/null 2>&1 && arptables -I INPUT 1 -j TESMORAVPN_ARP >/dev/null 2>&1
    fi
    arptables -C TESMORAVPN_ARP ! -i "$tun" --opcode Request -d "$addr" -j DROP >/dev/null 2>&1 ||
      arptables -A TESMORAVPN_ARP ! -i "$tun" --opcode Request -d "$addr" -j DROP >/dev/null 2>&1
    return 0
  fi
  while IFS= read -r line; do
    read -ra words <<<"$line"
    for ((i = 0; i + 1 < ${#words[@]}; i++)); do
      [[ "${words[i]}" == -d ]] || continue
      line="${words[i + 1]%/32}"
      is_ipv4 "$line" && [[ "$line" != "$addr" ]] &&
        arptables -D TESMORAVPN_ARP ! -i "$tun" --opcode Request -d "$line" -j DROP >/dev/null 2>&1
      break
    done
  done < <(arptables -S TESMORAVPN_ARP 2>/dev/null)
  return 0
}

# The new configuration goes to wg from a root-only copy: root never opens
# the user's file itself. `wg setconf` gives every interface value the file
# leaves out its default, the firewall mark among them, and the kernel
# engine's packets are let out by that mark alone: the running mark goes
# into the copy, so that the swap never sends one packet without it.
recovery_load_conf() {
  local text="${1-}" mark="" line="" out="" put=0
  command -v wg >/dev/null 2>&1 || return 1
  mark="$(wg show "$IFACE_NAME" fwmark 2>/dev/null)"
  [[ "$mark" =~ ^0x[0-9a-f]{1,8}$ ]] || mark=""
  if [[ -n "$mark" ]]; then
    while IFS= read -r line || [[ -n "$line" ]]; do
      out+="$line"$'\n'
      if [[ "$line" == "[Interface]" ]] && ((!put)); then
        out+="FwMark = $mark"$'\n'
        put=1
      fi
    done <<<"$text"
    ((put)) || out="[Interface]"$'\n'"FwMark = $mark"$'\n\n'"$out"
    text="$out"
  fi
  recovery_setconf "$text" || return
  [[ -z "$mark" || "$(wg show "$IFACE_NAME" fwmark 2>/dev/null)" == "$mark" ]] ||
    wg set "$IFACE_NAME" fwmark "$mark" >/dev/null 2>&1
}

# TEXT as the engine's whole configuration, through a root-only copy that
# goes again at once.
recovery_setconf() {
  local text="${1-}" tmp="" status=1
  tmp="$(mktemp "$R_STATE_DIR/.wg.conf.XXXXXX" 2>/dev/null)" || return 1
  if chmod 600 "$tmp" && printf '%s\n' "$text" >"$tmp"; then
    wg setconf "$IFACE_NAME" "$tmp" >/dev/null 2>&1
    status=$?
  fi
  rm -f -- "$tmp"
  return "$status"
}

# A swap either completes or leaves the tunnel as it found it: its caller
# keeps the old peer's name and configuration whenever the helper fails,
# and is ended, by its own time limit, only as a failure. So what the swap
# is about to change is noted first (the engine's configuration, its
# private key among it, held in memory only; the tunnel's addresses and
# routes; the record), and each later step marks that it began, for
# recovery_rollback to undo.
SWAP_STARTED=0 SWAP_OLD_CONF="" SWAP_OLD_META="" SWAP_DNS=0 SWAP_PATH=0 SWAP_TRANSPORT=0 SWAP_META=0
declare -ga SWAP_OLD_ADDRS=()
declare -gA SWAP_OLD_ROUTES=()
recovery_swap_begin() {
  local line="" have="" family=""
  local -a w=()
  command -v wg >/dev/null 2>&1 || return 1
  SWAP_OLD_CONF="$(wg showconf "$IFACE_NAME" 2>/dev/null)" || return 1
  [[ "$SWAP_OLD_CONF" == *"[Interface]"* ]] || return 1
  [[ -f "$R_META" && ! -L "$R_META" ]] || return 1
  SWAP_OLD_META="$(cat -- "$R_META" 2>/dev/null && printf x)" || return 1
  SWAP_OLD_META="${SWAP_OLD_META%x}"
  SWAP_OLD_ADDRS=()
  while IFS= read -r line; do
    read -ra w <<<"$line"
    canonical_prefix_to have "${w[3]:-}" host || continue
    [[ "$have" == fe80:* ]] || SWAP_OLD_ADDRS+=("$have")
  done < <(ip -o addr show dev "$IFACE_NAME" 2>/dev/null)
  SWAP_OLD_ROUTES=()
  for family in -4 -6; do
    while IFS= read -r line; do
      read -ra w <<<"$line"
      [[ -n "${w[0]:-}" ]] && SWAP_OLD_ROUTES["$family ${w[0]}"]="$line"
    done < <(ip "$family" route show table main dev "$IFACE_NAME" 2>/dev/null)
  done
  SWAP_DNS=0 SWAP_PATH=0 SWAP_TRANSPORT=0 SWAP_META=0
  SWAP_STARTED=1
}

# The record as it was, whole, through a temporary file beside it.
recovery_put_meta_back() {
  local tmp=""
  [[ -n "$R_STATE_DIR" && -d "$R_STATE_DIR" && ! -L "$R_META" ]] || return 1
  tmp="$(mktemp "$R_STATE_DIR/.iface.meta.XXXXXX" 2>/dev/null)" || return 1
  if printf '%s' "$SWAP_OLD_META" >"$tmp" && chown root:root "$tmp" && chmod 0644 "$tmp" &&
    mv -f -- "$tmp" "$R_META"; then
    return 0
  fi
  rm -f -- "$tmp"
  return 1
}

# Undoes what the swap began, last step first: the tunnel again runs the
# peer its record and its caller's files name, reached the way the record
# says. The kill switch stands throughout; nothing here lifts it.
recovery_rollback() {
  local line="" have="" family="" old_ip="" remote="" port="" old_if="" gif="${NEW_GW_IF:-}"
  local -a w=() args=()
  local -A seen=()
  ((SWAP_STARTED)) || return 0
  SWAP_STARTED=0
  echo "The swap did not complete; the tunnel goes back to the peer it ran" >&2
  old_ip="${R_META_V[endpoint_ip]:-}"
  is_ipv4 "$old_ip" || old_ip=""
  remote="${R_META_V[stealth_remote]:-}"
  # The way out to the old server: its pin, and on Stealth its
  # transport; the new server's pin goes.
  if ((SWAP_PATH)) && [[ -n "$old_ip" ]]; then
    follow_underlay_route "$old_ip" "${NEW_GW:-}" "$gif" "${NEW_SRC:-}" >/dev/null 2>&1
    is_ipv4 "${CHOOSE_IP:-}" && [[ "$CHOOSE_IP" != "$old_ip" ]] && release_host_route "$CHOOSE_IP"
  fi
  if ((SWAP_TRANSPORT)); then
    if [[ -n "$remote" && -n "$old_ip" ]]; then
      # shellcheck disable=SC2034 # read by start_wstunnel_pinned
      STEALTH_DIAL="" STEALTH_REMOTE="$remote" STEALTH_PREFIX="${R_META_V[stealth_prefix]:-}"
      # shellcheck disable=SC2034 # read by start_wstunnel_pinned
      RESOLVED_STEALTH_IP="$old_ip" CHOOSE_IP="$old_ip"
      start_wstunnel_pinned || echo "Could not start the transport to the old server again" >&2
    else
      stop_wstunnel_pid
    fi
  fi
  # The resolver settings of the old server, on the link it used.
  if ((SWAP_DNS)) && [[ "${R_META_V[dns]:-}" =~ $RECOVERY_DNS_RE ]]; then
    old_if="${R_META_V[gw_if]:-}"
    iface_name_ok "$old_if" || old_if="$gif"
    if ! apply_tunnel_dns "${R_META_V[dns]}" "$old_if" "$R_META.links"; then
      resolver_fallback "${R_META_V[dns]}" "$R_META.dns" >/dev/null 2>&1
    fi
    [[ -n "$gif" && "$gif" != "$old_if" ]] && give_link_route_back "$R_META.links" "$gif"
  fi
  # The engine, then its addresses (each with the drops for it from other
  # links) and routes.
  recovery_setconf "$SWAP_OLD_CONF" || echo "Could not put the engine's configuration back" >&2
  SWAP_OLD_CONF=""
  for have in "${SWAP_OLD_ADDRS[@]}"; do
    recovery_addr_drops add "$have"
    ip addr replace "$have" dev "$IFACE_NAME" >/dev/null 2>&1
  done
  while IFS= read -r line; do
    read -ra w <<<"$line"
    canonical_prefix_to have "${w[3]:-}" host || continue
    [[ "$have" == fe80:* || " ${SWAP_OLD_ADDRS[*]} " == *" $have "* ]] && continue
    ip addr del "${w[3]}" dev "$IFACE_NAME" >/dev/null 2>&1
  done < <(ip -o addr show dev "$IFACE_NAME" 2>/dev/null)
  for have in "${SWAP_OLD_ADDRS[@]}"; do
    family=4
    [[ "$have" == *:* ]] && family=6
    [[ -z "${seen[$family]:-}" ]] || continue
    seen[$family]=1
    recovery_addr_drops only "$have"
  done
  # The tunnel's routes as they were listed: those the swap added go,
  # those it replaced come back whole (the kernel's own stay its own).
  for family in -4 -6; do
    while IFS= read -r line; do
      read -ra w <<<"$line"
      [[ -n "${w[0]:-}" && -z "${SWAP_OLD_ROUTES["$family ${w[0]}"]:-}" ]] || continue
      ip "$family" route del "${w[0]}" dev "$IFACE_NAME" table main >/dev/null 2>&1
    done < <(ip "$family" route show table main dev "$IFACE_NAME" 2>/dev/null)
  done
  for line in "${!SWAP_OLD_ROUTES[@]}"; do
    family="${line%% *}"
    read -ra w <<<"${SWAP_OLD_ROUTES[$line]}"
    [[ " ${w[*]} " != *" proto kernel "* ]] || continue
    args=()
    # The state flags ip lists are no arguments.
    for have in "${w[@]}"; do
      [[ "$have" == linkdown || "$have" == dead ]] || args+=("$have")
    done
    ip "$family" route replace "${args[@]}" dev "$IFACE_NAME" table main >/dev/null 2>&1
  done
  # The record, and the kill switch built again from it: the old server's
  # accept, its transport's rules, the local network access it names.
  if ((SWAP_META)) && ! recovery_put_meta_back; then
    echo "Could not put the tunnel's record back" >&2
  fi
  if ! killswitch_from_record "$R_META"; then
    echo "Could not build the kill switch again from the record" >&2
    if [[ -n "$old_ip" && -n "$remote" ]]; then
      port="$(port_of "$remote")" && allow_outside_ip "$old_ip" "$port" tcp
    elif [[ -n "$old_ip" ]]; then
      port="$(port_of "${R_META_V[endpoint]:-}")" && allow_outside_ip "$old_ip" "$port" udp
    fi
  fi
  return 0
}

# Every failed or ended apply: the swap undone, the exception closed.
recovery_apply_failed() {
  trap '' TERM INT HUP
  recovery_rollback
  STATE_DIR="$R_STATE_DIR"
  clear_fresh_state
  recovery_close "" >/dev/null
}

recovery_apply() {
  local request="" conf="" pair="" gw="" gif="" src="" peer="" old_if="" old_ip="" port="" now=""
  local -a w=()
  [[ -n "$R_HOME" && -n "$R_UID" && -n "$R_GID" ]] || return 1
  # Both files are read with the user's own rights, size-capped.
  request="$(fresh_user_file "$R_UID" "$R_GID" "$R_HOME" recover-request)" || return 1
  conf="$(fresh_user_file "$R_UID" "$R_GID" "$R_HOME" wg.conf)" || return 1
  recovery_parse_request "$request" || return 1
  recovery_conf_ok "$conf" || return 1
  STATE_DIR="$R_STATE_DIR"
  clear_fresh_state
  pick_underlay_to pair "$IFACE_NAME" || return 1
  gw="${pair%% *}"
  gif="${pair#* }"
  is_ipv4 "$gw" && iface_name_ok "$gif" || return 1
  read -ra w <<<"$(ip -4 -o addr show dev "$gif" 2>/dev/null | head -n 1)"
  src="${w[3]:-}"
  src="${src%%/*}"
  is_ipv4 "$src" || src=""

  NEW_GW="$gw" NEW_GW_IF="$gif" NEW_SRC="$src"
  ENDPOINT="${REQ[endpoint]}" ENDPOINT_WAN="${REQ[endpoint_wan]:-}"
  FRESH_EP="${REQ[fresh_ep]:-}" FRESH_STEALTH="${REQ[fresh_stealth]:-}"
  STEALTH_REMOTE="${REQ[stealth_remote]:-}" STEALTH_PREFIX="${REQ[stealth_prefix]:-}"
  [[ -n "$STEALTH_REMOTE" ]] || STEALTH_PREFIX=""
  WSTUNNEL_BIN="${R_META_V[wstunnel_bin]:-}"
  [[ "$WSTUNNEL_BIN" == /* && "$WSTUNNEL_BIN" != *..* && "$WSTUNNEL_BIN" =~ ^[A-Za-z0-9/._~+-]+$ ]] || WSTUNNEL_BIN=""
  STEALTH_BOUND_NOW=""
  recovery_known_addresses
  apply_endpoint_choice
  # The service may name its server rather than give its address; the
  # routes and the kill switch need the address.
  is_ipv4 "$CHOOSE_IP" || CHOOSE_IP="$(resolve_ipv4 "$CHOOSE_IP")"
  is_ipv4 "$CHOOSE_IP" || return 1
  if [[ -n "$STEALTH_DIAL" ]]; then
    recovery_stealth_dial_ok "$CHOOSE_IP" "$src" || return 1
    [[ -z "$RESOLVED_STEALTH_IP" || "$RESOLVED_STEALTH_IP" == "$CHOOSE_IP" ]] || return 1
  fi

  recovery_swap_begin || return 1
  # The local network never reaches the new address: its drops go in
  # before it is up, the old address's go with it.
  recovery_addr_drops add "${REQ[address]}"
  ip addr replace "${REQ[address]}" dev "$IFACE_NAME" >/dev/null 2>&1 || return 1
  recovery_drop_old_addresses "${REQ[address]}" || return 1
  recovery_addr_drops only "${REQ[address]}"
  ip link set "$IFACE_NAME" up >/dev/null 2>&1 || return 1
  ip link set "$IFACE_NAME" mtu 1280 >/dev/null 2>&1
  recovery_load_conf "$conf" || return 1
  if [[ -z "$STEALTH_DIAL" && "$CHOOSE_EP" != 127.0.0.1:* ]] && port="$(port_of "$CHOOSE_EP")"; then
    peer="$(wg show "$IFACE_NAME" peers 2>/dev/null | head -n 1)"
    [[ "$peer" =~ ^[A-Za-z0-9+/]{42,43}=?$ ]] &&
      wg set "$IFACE_NAME" peer "$peer" endpoint "$CHOOSE_IP:$port" >/dev/null 2>&1
  fi
  recovery_install_routes "${REQ[allowed]:-}"

  old_if="${R_META_V[gw_if]:-}"
  # The swap keeps the interface, and with it the resolver settings it
  # carries: they are set again only when the server or the link changed.
  if [[ "${REQ[dns]}" != "${R_META_V[dns]:-}" || "$gif" != "$old_if" ]]; then
    SWAP_DNS=1
    [[ -n "$old_if" && "$old_if" != "$gif" ]] && give_link_route_back "$R_META.links" "$old_if"
    if ! apply_tunnel_dns "${REQ[dns]}" "$gif" "$R_META.links"; then
      resolver_fallback "${REQ[dns]}" "$R_META.dns" >/dev/null 2>&1
    fi
  fi

  # Only our pin of the old server goes, and a route it replaced comes
  # back; the new server's pin records the route it replaces.
  old_ip="${R_META_V[endpoint_ip]:-}"
  SWAP_PATH=1
  if is_ipv4 "$old_ip" && [[ "$old_ip" != "$CHOOSE_IP" ]]; then
    release_host_route "$old_ip"
  fi
  recovery_adopt_pin
  follow_underlay_route "$CHOOSE_IP" "$gw" "$gif" "$src" >/dev/null 2>&1

  SWAP_TRANSPORT=1
  if [[ -n "$STEALTH_DIAL" ]]; then
    port="$(port_of "$STEALTH_DIAL")" && allow_outside_ip "$CHOOSE_IP" "$port" tcp
    STEALTH_BOUND_NOW="$gw|$gif"
    start_wstunnel_pinned || return 1
    now="$(date +%s 2>/dev/null)"
    [[ "$now" =~ ^[0-9]+$ ]] || now=0
    save_stealth_state "$gw|$gif" "$now" 0 1
  else
    stop_wstunnel_pid
    port="$(port_of "$CHOOSE_EP")" && allow_outside_ip "$CHOOSE_IP" "$port" udp
    STEALTH_BOUND_NOW=""
    STEALTH_REMOTE=""
    rm -f -- "$R_STATE_DIR/wstunnel.pid"
  fi
  SWAP_META=1
  recovery_update_meta "${REQ[dns]}"
  recovery_local_access "${REQ[allow_lan]:-}"
  clear_fresh_state
  start_handshake_publisher "$R_STATE_DIR" || :
  recovery_close "" >/dev/null
  printf 'ok\n'
  return 0
}

recovery_main() {
  local op="${1:-}"
  RECOVERY_SELF="$0"
  case "$op" in
    open | apply)
      recovery_identity
      # Nothing to repair without a running tunnel: the firewall stays as it is.
      recovery_session_up || return 1
      if [[ "$op" == open ]]; then
        recovery_open
        return
      fi
      # Until this helper has exited, its caller's time limit (TERM through
      # sudo) makes the apply a failure to the caller, which then keeps
      # the old peer's files: the swap is undone, however far it got.
      trap 'recovery_apply_failed; exit 1' TERM INT HUP
      recovery_apply && return 0
      recovery_apply_failed
      return 1
      ;;
    close)
      recovery_identity
      recovery_close "${2:-}"
      ;;
    expire)
      recovery_expire "${2:-}" "${3:-}"
      ;;
    expire-after)
      sleep 60
      recovery_expire "${2:-}" "${3:-}"
      ;;
    *) return 1 ;;
  esac
}

recovery_main "$@"
