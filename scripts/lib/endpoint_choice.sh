# Endpoint and stealth decisions: which address the tunnel dials on the
# current network, and whether Stealth reaches it. A stored LAN address is
# never chosen just because the underlay shares its /24: a private server
# address is used only when a fresh read on this underlay returned it.
is_rfc1918() {
  [[ "${1:-}" =~ ^10\.([0-9]{1,3}\.){2}[0-9]{1,3}$ ]] && return 0
  [[ "${1:-}" =~ ^192\.168\.([0-9]{1,3}\.)[0-9]{1,3}$ ]] && return 0
  [[ "${1:-}" =~ ^172\.(1[6-9]|2[0-9]|3[0-1])\.([0-9]{1,3}\.)[0-9]{1,3}$ ]] && return 0
  return 1
}

host_of() {
  printf '%s' "${1%%:*}"
}

port_of() {
  local port=""
  port_to port "${1:-}" || return 1
  printf '%s' "$port"
}

# port_to VAR EP: port_of's answer, set in place; VAR is left alone when
# EP names no port.
port_to() {
  local _ep="${2:-}" _port=""
  [[ "$_ep" == *:* ]] || return 1
  _port="${_ep##*:}"
  [[ "$_port" =~ ^[0-9]{1,18}$ ]] || return 1
  ((10#$_port >= 1 && 10#$_port <= 65535)) || return 1
  printf -v "$1" '%s' "$((10#$_port))"
}

# Status 0 when both are IPv4 addresses of one /24.
same_24() {
  local a="${1:-}" b="${2:-}"
  is_ipv4 "$a" && is_ipv4 "$b" && [[ "${a%.*}" == "${b%.*}" ]]
}

same_ipv4_24() {
  if same_24 "$@"; then
    printf 'yes'
  else
    printf 'no'
  fi
}

# The helpers below that name a variable set it in place: the decisions run
# on every connect and path change, and a subshell for each small answer
# costs more than the decision itself.
# trim_to VAR TEXT: TEXT without its leading and trailing blanks.
trim_to() {
  local _trim="${2:-}"
  _trim="${_trim#"${_trim%%[![:space:]]*}"}"
  _trim="${_trim%"${_trim##*[![:space:]]}"}"
  printf -v "$1" '%s' "$_trim"
}

# Port 0 is not a port: nothing can be dialled or let through the kill
# switch there.
valid_endpoint() {
  [[ "${1:-}" =~ ^[A-Za-z0-9.-]+:([0-9]{1,5})$ ]] || return 1
  ((10#${BASH_REMATCH[1]} >= 1 && 10#${BASH_REMATCH[1]} <= 65535))
}

# public_endpoint_to VAR EP: EP when it is a valid endpoint outside the
# private ranges, else nothing.
public_endpoint_to() {
  local _pub=""
  trim_to _pub "${2:-}"
  if ! valid_endpoint "$_pub" || is_rfc1918 "${_pub%%:*}"; then
    _pub=""
  fi
  printf -v "$1" '%s' "$_pub"
}

# choose_underlay_to VAR ADV WAN SRC: "EP lan" for the advertised LAN
# endpoint on the underlay's own /24, else "EP public" for the public one,
# else " none".
choose_underlay_to() {
  local _cu_adv="" _cu_wan="" _cu_src="" _cu_pub="" _cu_host=""
  trim_to _cu_adv "${2:-}"
  trim_to _cu_wan "${3:-}"
  trim_to _cu_src "${4:-}"
  valid_endpoint "$_cu_adv" || _cu_adv=""
  public_endpoint_to _cu_pub "$_cu_wan"
  [[ -n "$_cu_pub" ]] || public_endpoint_to _cu_pub "$_cu_adv"
  if [[ -n "$_cu_adv" && -n "$_cu_src" ]]; then
    _cu_host="${_cu_adv%%:*}"
    if is_rfc1918 "$_cu_host" && same_24 "$_cu_host" "$_cu_src"; then
      printf -v "$1" '%s lan' "$_cu_adv"
      return 0
    fi
  fi
  if [[ -n "$_cu_pub" ]]; then
    printf -v "$1" '%s public' "$_cu_pub"
  else
    printf -v "$1" ' none'
  fi
}

# choose_stealth_to VAR ADV FRESH STORED WAN SRC: the stealth endpoint to
# dial, or nothing.
choose_stealth_to() {
  local _cs_adv="" _cs_fresh="" _cs_stored="" _cs_wan="" _cs_src="" _cs_base="" _cs_port="" _cs_host=""
  trim_to _cs_adv "${2:-}"
  trim_to _cs_fresh "${3:-}"
  trim_to _cs_stored "${4:-}"
  trim_to _cs_wan "${5:-}"
  trim_to _cs_src "${6:-}"
  printf -v "$1" '%s' ""
  valid_endpoint "$_cs_adv" || _cs_adv=""
  valid_endpoint "$_cs_fresh" || _cs_fresh=""
  valid_endpoint "$_cs_stored" || _cs_stored=""
  _cs_base="${_cs_fresh:-$_cs_stored}"
  [[ -n "$_cs_base" ]] || return 0
  if [[ -n "$_cs_adv" && -n "$_cs_src" ]]; then
    _cs_host="${_cs_adv%%:*}"
    if is_rfc1918 "$_cs_host" && same_24 "$_cs_host" "$_cs_src" &&
      { port_to _cs_port "$_cs_base" || port_to _cs_port "$_cs_stored"; }; then
      printf -v "$1" '%s:%s' "$_cs_host" "$_cs_port"
      return 0
    fi
  fi
  if ! is_rfc1918 "${_cs_base%%:*}"; then
    printf -v "$1" '%s' "$_cs_base"
    return 0
  fi
  if valid_endpoint "$_cs_wan" && ! is_rfc1918 "${_cs_wan%%:*}" && port_to _cs_port "$_cs_base"; then
    printf -v "$1" '%s:%s' "${_cs_wan%%:*}" "$_cs_port"
  fi
  return 0
}

wstunnel_prepare_line() {
  local remote="" addr="" host="" port=""
  trim_to remote "${1:-}"
  trim_to addr "${2:-}"
  host="${remote%%:*}"
  if ! port_to port "$remote"; then
    printf 'url wss://%s\nsni \n' "$remote"
    return 0
  fi
  if is_ipv4 "$addr" && [[ "$addr" != "$host" ]]; then
    printf 'url wss://%s:%s\nsni %s\n' "$addr" "$port" "$host"
    return 0
  fi
  printf 'url wss://%s\nsni \n' "$remote"
}

actual_wstunnel_ip() {
  local peer="" rest=""
  local -a cols=()
  wstunnel_socket_to cols "${1:-}" || return 0
  peer="${cols[4]:-}"
  if [[ "$peer" =~ :[0-9]+$ ]]; then
    peer="${peer%:*}"
  fi
  if [[ "$peer" == *%* ]]; then
    rest="${peer##*%}"
    [[ "$rest" == *:* ]] || peer="${peer%\%*}"
  fi
  is_ipv4 "$peer" && printf '%s\n' "$peer"
  return 0
}

# wstunnel_socket_to ARRAY PID: the columns of the first TCP socket of
# process PID as `ss -tnp` lists it (state, queues, local, peer, process);
# status 1 and no columns when it has none or there is no ss.
wstunnel_socket_to() {
  local -n _ws_cols="$1"
  local _ws_pid="${2:-}" _ws_line=""
  _ws_cols=()
  [[ "$_ws_pid" =~ ^[0-9]+$ ]] && command -v ss >/dev/null 2>&1 || return 1
  while IFS= read -r _ws_line; do
    # Whole token: pid=12 must not pick the sockets of pid 123.
    [[ "$_ws_line" == *"pid=$_ws_pid,"* || "$_ws_line" == *"pid=$_ws_pid)"* ]] || continue
    read -ra _ws_cols <<<"$_ws_line"
    return 0
  done < <(ss -H -tnp 2>/dev/null)
  return 1
}

stealth_decide() {
  local live="${1:-}" bound="${2:-}" open="${3:-}" dialing="${4:-}" rx="${5:-}"
  local hs="${7:-}" now="${8:-}" issued="${9:-}" issued_at="${10:-}" base="${11:-}" dials="${12:-}"
  local on_net=0 here=0 received=0 fresh=0 since=999999 v=""
  # TX (6) and FORCE (13) are accepted for the callers' sake and not used.
  for v in rx base hs now issued_at dials; do
    [[ "${!v}" =~ ^[0-9]{1,18}$ ]] || printf -v "$v" '0'
    printf -v "$v" '%s' "$((10#${!v}))"
  done
  ((dials > 2)) && dials=2
  if [[ -z "$live" ]]; then
    printf 'WAIT\t%s\t%s\t%s\t%s\n' "$issued" "$issued_at" "$base" "$dials"
    return 0
  fi
  [[ -n "$bound" && "$bound" == "$live" ]] && on_net=1
  [[ "$issued" == "$live" ]] && here="$dials"
  ((rx > base)) && received=1
  ((hs > 0 && now - hs >= 0 && now - hs <= 180)) && fresh=1
  if ((on_net)) && [[ "$open" == 1 && "$dialing" != 1 ]] && ((received || fresh)); then
    printf 'HEALTHY\t%s\t%s\t%s\t%s\n' "$live" "$now" "$rx" "$((here > 1 ? here : 1))"
    return 0
  fi
  [[ -n "$issued" && "$issued" == "$live" ]] && ((issued_at > 0)) && since=$((now - issued_at))
  if [[ -n "$issued" && "$issued" == "$live" ]] && ((since < 30)); then
    printf 'WAIT\t%s\t%s\t%s\t%s\n' "$issued" "$issued_at" "$base" "$here"
    return 0
  fi
  if ((here >= 2)); then
    printf 'WAIT\t%s\t%s\t%s\t%s\n' "$issued" "$issued_at" "$base" "$here"
    return 0
  fi
  if [[ -n "$bound" && "$bound" != "$live" ]] || [[ -z "$bound" && "$dialing" != 1 ]]; then
    printf 'DIAL\t%s\t%s\t%s\t%s\n' "$live" "$now" "$rx" "$((here + 1))"
    return 0
  fi
  if ((on_net && !received && !fresh && here == 1)) && [[ "$dialing" != 1 ]]; then
    printf 'DIAL\t%s\t%s\t%s\t2\n' "$live" "$now" "$rx"
    return 0
  fi
  printf 'WAIT\t%s\t%s\t%s\t%s\n' "$issued" "$issued_at" "$base" "$here"
}

# Host names reach dig and getent only after their option ends and only
# when they cannot be read as an option or a query of their own. Each
# lookup is cut short: a stalled resolver (the tunnel's, while the path
# moves) must not eat the callers' whole time budget.
# RESOLVE_ASK_DNS=0 leaves out the direct question to the configured
# resolver, for a run that knows it sits behind a broken tunnel; the
# system's own lookup (the hosts file first) still answers.
# RESOLVE_ASK_DNS=files asks no resolver at all, only the hosts file: a
# bring-up behind a held kill switch, where no lookup may leave outside the
# tunnel.
# Addresses this run already knows by name (a repair takes them from the
# session's own records): the resolver the machine is set to sits behind
# the very tunnel being repaired, so asking it only waits out a timeout.
declare -gA KNOWN_IPV4=()

resolve_ipv4() {
  local host="${1:-}" out="" line=""
  if is_ipv4 "$host"; then
    printf '%s\n' "$host"
    return 0
  fi
  [[ "$host" =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$ ]] || return 0
  if is_ipv4 "${KNOWN_IPV4[$host]:-}"; then
    printf '%s\n' "${KNOWN_IPV4[$host]}"
    return 0
  fi
  # The answers are read here, not by a pipeline of tools: the first
  # address line of dig's, the first word of getent's first line.
  if [[ "${RESOLVE_ASK_DNS:-1}" == 1 ]] && command -v dig >/dev/null 2>&1; then
    while IFS= read -r line; do
      is_ipv4 "$line" && { out="$line"; break; }
    done < <(within 2 dig +time=1 +tries=1 +short -t A -q "$host" 2>/dev/null)
  fi
  if [[ -z "$out" ]] && command -v getent >/dev/null 2>&1; then
    if [[ "${RESOLVE_ASK_DNS:-1}" == files ]]; then
      read -r out _ < <(within 2 getent -s files ahostsv4 -- "$host" 2>/dev/null)
    else
      read -r out _ < <(within 2 getent ahostsv4 -- "$host" 2>/dev/null)
    fi
  fi
  is_ipv4 "$out" && printf '%s\n' "$out"
  return 0
}

# Sets the decision outputs its callers read.
# shellcheck disable=SC2034
apply_endpoint_choice() {
  local line="" ep="" kind="" sep="" addr="" pub=""
  STEALTH="${STEALTH_REMOTE:-}"
  STEALTH_DIAL=""
  RESOLVED_STEALTH_IP=""
  CHOOSE_IP=""
  CHOOSE_EP=""
  if [[ -z "$STEALTH" ]]; then
    choose_underlay_to line "${FRESH_EP:-}" "${ENDPOINT_WAN:-}" "${NEW_SRC:-}"
    ep="${line% *}"
    kind="${line##* }"
    if [[ -n "$ep" ]] && { [[ "$kind" == lan ]] || { [[ "$kind" == public ]] && ! is_rfc1918 "${ep%%:*}"; }; }; then
      CHOOSE_EP="$ep"
      CHOOSE_IP="${ep%%:*}"
      return 0
    fi
    public_endpoint_to ep "${ENDPOINT_WAN:-}"
    [[ -n "$ep" ]] || public_endpoint_to ep "${ENDPOINT:-}"
    if [[ -n "$ep" ]]; then
      CHOOSE_EP="$ep"
      CHOOSE_IP="${ep%%:*}"
    fi
    return 0
  fi
  choose_stealth_to sep "${FRESH_EP:-}" "${FRESH_STEALTH:-}" "${STEALTH_REMOTE:-}" "${ENDPOINT_WAN:-}" "${NEW_SRC:-}"
  if [[ -n "$sep" && -z "${FRESH_EP:-}" ]] && is_rfc1918 "${sep%%:*}"; then
    sep=""
  fi
  if [[ -z "$sep" ]]; then
    trim_to sep "${STEALTH_REMOTE:-}"
    if ! valid_endpoint "$sep" || is_rfc1918 "${sep%%:*}"; then
      sep=""
    fi
  fi
  [[ -n "$sep" ]] || return 0
  addr="$(resolve_ipv4 "${sep%%:*}")"
  if [[ -n "$addr" ]] && { [[ -n "${FRESH_EP:-}" ]] || ! is_rfc1918 "$addr"; }; then
    CHOOSE_IP="$addr"
  else
    public_endpoint_to pub "${ENDPOINT_WAN:-}"
    if [[ -n "$pub" ]]; then
      CHOOSE_IP="${pub%%:*}"
      addr="$CHOOSE_IP"
    fi
  fi
  CHOOSE_EP="127.0.0.1:41820"
  STEALTH_DIAL="$sep"
  RESOLVED_STEALTH_IP="$addr"
  return 0
}
