# Fresh peer read: the service's current view of this device's peer, read
# over the physical network with the desktop user's token, behind a
# per-network back-off. Its answer is three lines: status, server_endpoint,
# stealth_endpoint; only the status "200" makes the values count.
# fresh_backoff_to VAR STEP: the seconds to wait after the STEPth read on
# one network.
fresh_backoff_to() {
  case "${2:-}" in
    0) printf -v "$1" 30 ;;
    1) printf -v "$1" 60 ;;
    2) printf -v "$1" 120 ;;
    *) printf -v "$1" 300 ;;
  esac
}

# fresh_due_to VAR STORED AT STEP LIVE NOW: "read N" when a read is due
# (N the back-off step it starts), else "skip".
fresh_due_to() {
  local stored="${2:-}" at="${3:-}" step="${4:-}" live="${5:-}" now="${6:-}" wait=0
  [[ "$at" =~ ^[0-9]{1,18}$ ]] || at=0
  [[ "$step" =~ ^[0-9]{1,18}$ ]] || step=0
  [[ "$now" =~ ^[0-9]{1,18}$ ]] || now=0
  at=$((10#$at))
  step=$((10#$step))
  now=$((10#$now))
  if [[ -z "$stored" || "$stored" != "$live" ]]; then
    printf -v "$1" 'read 0'
    return 0
  fi
  fresh_backoff_to wait "$step"
  if ((now - at >= wait)); then
    ((step < 3)) && step=$((step + 1))
    printf -v "$1" 'read %s' "$step"
  else
    printf -v "$1" 'skip'
  fi
}

fresh_state_file() {
  [[ -n "${STATE_DIR:-}" ]] || return 1
  printf '%s\n' "$STATE_DIR/fresh-read"
}

# FRESH_STATE = the state file's keys, each with the value of its first
# line; empty when there is no file.
fresh_state_read() {
  declare -gA FRESH_STATE=()
  [[ -n "${STATE_DIR:-}" ]] || return 0
  read_values "$STATE_DIR/fresh-read" FRESH_STATE
}

save_fresh_state() {
  local network="${1:-}" at="${2:-}" step="${3:-}" ep="${4:-}" stealth="${5:-}" file="" tmp=""
  [[ -n "${STATE_DIR:-}" && -d "$STATE_DIR" ]] || return 0
  [[ "$network" =~ ^[A-Za-z0-9_.:|-]{1,128}$ ]] || return 0
  [[ "$at" =~ ^[0-9]{1,18}$ ]] || at=0
  [[ "$step" =~ ^[0-9]{1,18}$ ]] || step=0
  [[ "$ep" =~ ^[A-Za-z0-9.-]+:[0-9]{1,5}$ ]] || ep=""
  [[ "$stealth" =~ ^[A-Za-z0-9.-]+:[0-9]{1,5}$ ]] || stealth=""
  file="$STATE_DIR/fresh-read"
  new_file_beside "$file" 077 || return 0
  tmp="$NEW_FILE"
  if printf 'network=%s\nat=%s\nstep=%s\nep=%s\nstealth=%s\n' "$network" "$at" "$step" "$ep" "$stealth" >"$tmp" &&
    mv -f -- "$tmp" "$file"; then
    return 0
  fi
  rm -f -- "$tmp"
  return 0
}

clear_fresh_state() {
  local file=""
  file="$(fresh_state_file)" || return 0
  rm -f -- "$file"
}

# fresh_network_key_to VAR GW DEV SRC MAC: "GW|DEV|SRC|MAC", each part
# checked ("-" when it fails).
fresh_network_key_to() {
  local gw="${2:-}" dev="${3:-}" src="${4:-}" mac="${5:-}"
  is_ipv4 "$gw" || gw="-"
  iface_name_ok "$dev" || dev="-"
  is_ipv4 "$src" || src="-"
  mac="${mac,,}"
  [[ "$mac" =~ ^([0-9a-f]{2}:){5}[0-9a-f]{2}$ ]] || mac="-"
  printf -v "$1" '%s|%s|%s|%s' "$gw" "$dev" "$src" "$mac"
}

# gateway_mac_to VAR GW DEV: the gateway's link-layer address (empty when
# none).
gateway_mac_to() {
  local _gw="${2:-}" _dev="${3:-}" _line="" _mac="" _i=0
  local -a _w=()
  printf -v "$1" '%s' ""
  is_ipv4 "$_gw" || return 0
  # The first line only.
  if iface_name_ok "$_dev"; then
    IFS= read -r _line < <(ip neigh show "$_gw" dev "$_dev" 2>/dev/null)
  else
    IFS= read -r _line < <(ip neigh show "$_gw" 2>/dev/null)
  fi
  read -ra _w <<<"$_line"
  for ((_i = 0; _i + 1 < ${#_w[@]}; _i++)); do
    if [[ "${_w[_i]}" == lladdr ]]; then
      _mac="${_w[_i + 1],,}"
      break
    fi
  done
  [[ "$_mac" =~ ^([0-9a-f]{2}:){5}[0-9a-f]{2}$ ]] && printf -v "$1" '%s' "$_mac"
  return 0
}

fresh_cached_lines() {
  local ep="${1:-}" stealth="${2:-}"
  if ! [[ "$ep" =~ ^[A-Za-z0-9.-]+:[0-9]{1,5}$ ]] || is_rfc1918 "${ep%%:*}"; then
    ep=""
  fi
  if ! [[ "$stealth" =~ ^[A-Za-z0-9.-]+:[0-9]{1,5}$ ]] || is_rfc1918 "${stealth%%:*}"; then
    stealth=""
  fi
  if [[ -z "$ep" && -z "$stealth" ]]; then
    printf '0\n\n\n'
  else
    printf 'cached\n%s\n%s\n' "$ep" "$stealth"
  fi
}

# A file of the desktop user's ~/.tesmoravpn, read with the user's own
# rights: root never opens a path the user controls, so a link to a
# root-only file, a FIFO or a device yields nothing root alone could read,
# and the time limit ends any read that blocks. Only a regular file of at
# most 4 KiB, owned by the user, in a real directory owned by the user.
fresh_user_file() {
  local uid="${1:-}" gid="${2:-}" home="${3:-}" name="${4:-}" out=""
  [[ "$uid" =~ ^[0-9]+$ && "$uid" != 0 && "$gid" =~ ^[0-9]+$ ]] || return 1
  [[ "$home" == /* && "$home" != *..* && "$name" =~ ^[A-Za-z0-9_.-]+$ ]] || return 1
  command -v setpriv >/dev/null 2>&1 && command -v timeout >/dev/null 2>&1 || return 1
  # shellcheck disable=SC2016 # the program expands its own arguments
  out="$(timeout -k 1 2 setpriv --reuid="$uid" --regid="$gid" --init-groups -- \
    env -i PATH=/usr/bin:/bin /bin/bash -c '
      d="$1/.tesmoravpn"
      f="$d/$2"
      [[ -d "$d" && ! -L "$d" && -O "$d" && -f "$f" && ! -L "$f" && -O "$f" ]] || exit 1
      head -c 4097 -- "$f" | tr -d "\\000"' _ "$home" "$name" 2>/dev/null)" || return 1
  ((${#out} <= 4096)) || return 1
  printf '%s\n' "$out"
}

read_fresh_lines() {
  local gw="${1:-}" dev="${2:-}" user="${SUDO_USER:-}" home="" uid="" gid=""
  local api_ip="" endpoint_ip="" peer_id="" token="" host="${API_HOST:-}" pair=""
  local proto="${TESMORA_ROUTE_PROTO:-}"
  local -a pw=()
  local -A meta_values=()
  if [[ -z "$user" || "$user" == root || ! "$user" =~ ^[A-Za-z_][A-Za-z0-9_-]{0,31}$ ]]; then
    printf '0\n\n\n'
    return 0
  fi
  IFS=: read -ra pw <<<"$(getent passwd -- "$user" 2>/dev/null | head -n 1)"
  home="${pw[5]:-}"
  gid="${pw[3]:-}"
  uid="$(id -u -- "$user" 2>/dev/null)"
  if [[ "$home" != /* || "$home" == *..* || ! "$uid" =~ ^[0-9]+$ || "$uid" == 0 || ! "$gid" =~ ^[0-9]+$ ]]; then
    printf '0\n\n\n'
    return 0
  fi
  read_values "/var/lib/tesmoravpn/state/$uid/iface.meta" meta_values
  api_ip="${meta_values[api_ip]:-}"
  endpoint_ip="${meta_values[endpoint_ip]:-}"
  peer_id="$(fresh_user_file "$uid" "$gid" "$home" peer_id | tr -cd 'A-Za-z0-9_-')"
  token="$(fresh_user_file "$uid" "$gid" "$home" peer-check.token | tr -cd 'A-Za-z0-9._-')"
  if [[ -z "$gw" || -z "$dev" ]]; then
    pick_underlay_to pair "$IFACE_NAME"
    gw="${pair%% *}"
    dev="${pair#* }"
  fi
  [[ "$host" =~ ^[A-Za-z0-9.-]+$ ]] || host=""
  # An address the run already knows asks nobody; a run that may ask no
  # resolver (resolve_ipv4's RESOLVE_ASK_DNS) goes without one.
  [[ -n "$host" ]] && ! is_ipv4 "$api_ip" && api_ip="${KNOWN_IPV4[$host]:-}"
  if [[ -n "$host" && "${RESOLVE_ASK_DNS:-1}" != files ]] && ! is_ipv4 "$api_ip"; then
    if command -v timeout >/dev/null 2>&1; then
      api_ip="$(timeout 2 getent ahostsv4 -- "$host" 2>/dev/null | head -n 1 | awk '{print $1}')"
    else
      api_ip="$(getent ahostsv4 -- "$host" 2>/dev/null | head -n 1 | awk '{print $1}')"
    fi
  fi
  if [[ -z "$host" ]] || ! is_ipv4 "$api_ip" || ! iface_name_ok "$dev" || ! is_ipv4 "$gw" ||
    [[ ! "$peer_id" =~ ^[A-Za-z0-9_-]{1,128}$ || -z "$token" || ${#token} -gt 4096 || ! "$proto" =~ ^[0-9]{1,3}$ ]]; then
    printf '0\n\n\n'
    return 0
  fi
  # The pin and the accept live only as long as this subshell: its exit
  # trap undoes them whenever it gets to run. A SIGKILL skips the trap, so
  # a pin we add carries our route protocol and the teardowns remove it.
  # A pin that replaced a route stays untagged: the teardown cannot put
  # the replaced route back and must not delete it.
  (
    body="" conf="" pin=none old_via="" old_dev="" old_src="" old_proto="" status="0" cur=""
    fresh_undo() {
      local -a w=()
      delete_tagged_rules tesmora-fresh
      case "$pin" in
        added) ip route del "$api_ip/32" via "$gw" dev "$dev" proto "$proto" >/dev/null 2>&1 ;;
        replaced)
          w=()
          [[ -n "$old_via" ]] && w+=(via "$old_via")
          [[ -n "$old_dev" ]] && w+=(dev "$old_dev")
          [[ -n "$old_src" ]] && w+=(src "$old_src")
          ip route replace "$api_ip/32" "${w[@]}" >/dev/null 2>&1
          ;;
      esac
      pin=none
      [[ -n "$body" ]] && rm -f -- "$body"
      [[ -n "$conf" ]] && rm -f -- "$conf"
      return 0
    }
    trap fresh_undo EXIT
    if ! body="$(mktemp)" || ! conf="$(mktemp)" || ! chmod 600 "$body" "$conf"; then
      printf '0\n\n\n'
      exit 0
    fi
    if [[ "$api_ip" != "$endpoint_ip" ]]; then
      cur="$(ip -4 route show "$api_ip/32" 2>/dev/null | head -n 1)"
      local -a cw=()
      read -ra cw <<<"$cur"
      local i
      for ((i = 0; i + 1 < ${#cw[@]}; i++)); do
        case "${cw[i]}" in
          via) is_ipv4 "${cw[i + 1]}" && old_via="${cw[i + 1]}" ;;
          dev) iface_name_ok "${cw[i + 1]}" && old_dev="${cw[i + 1]}" ;;
          src) is_ipv4 "${cw[i + 1]}" && old_src="${cw[i + 1]}" ;;
          proto) old_proto="${cw[i + 1]}" ;;
        esac
      done
      if [[ -z "$cur" ]]; then
        ip route add "$api_ip/32" via "$gw" dev "$dev" proto "$proto" >/dev/null 2>&1 && pin=added
      elif [[ "$old_proto" == "$proto" ]]; then
        # A pin of a killed read: ours to take over and remove.
        ip route replace "$api_ip/32" via "$gw" dev "$dev" proto "$proto" >/dev/null 2>&1 && pin=added
      elif [[ "$old_via" == "$gw" && "$old_dev" == "$dev" ]]; then
        pin=kept
      else
        ip route replace "$api_ip/32" via "$gw" dev "$dev" >/dev/null 2>&1 && pin=replaced
      fi
    fi
    if command -v nft >/dev/null 2>&1 && nft list table inet tesmoravpn_killswitch >/dev/null 2>&1; then
      nft insert rule inet tesmoravpn_killswitch output ip daddr "$api_ip" tcp dport 443 meta skuid 0 accept \
        comment '"tesmora-fresh"' >/dev/null 2>&1
    fi
    if command -v iptables >/dev/null 2>&1 && iptables -L TESMORAVPN_KILLSWITCH -n >/dev/null 2>&1; then
      iptables -I TESMORAVPN_KILLSWITCH 1 -d "$api_ip" -p tcp --dport 443 -m owner --uid-owner 0 \
        -m comment --comment tesmora-fresh -j ACCEPT >/dev/null 2>&1
    fi
    # The token goes to curl in a private file, never on a command line.
    {
      printf 'header = "Authorization: Bearer %s"\n' "$token"
      printf 'url = "https://%s/api/v1/wg/peers/%s"\n' "$host" "$peer_id"
      printf 'resolve = "%s:443:%s"\n' "$host" "$api_ip"
      printf 'interface = "%s"\n' "$dev"
      printf 'output = "%s"\n' "$body"
      printf 'write-out = "%%{http_code}"\n'
      printf 'silent\n'
    } >"$conf" || {
      printf '0\n\n\n'
      exit 0
    }
    status="$(curl --config "$conf" -4 --connect-timeout 2 --max-time 4 2>/dev/null)"
    [[ "$status" =~ ^[0-9]{3}$ ]] || status="0"
    local -a vals=("" "")
    if [[ "$status" == 200 ]] && command -v python3 >/dev/null 2>&1; then
      mapfile -t vals < <(python3 -I -c '
import json, re, sys
try:
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = json.load(f)
except Exception:
    doc = None
for key in ("server_endpoint", "stealth_endpoint"):
    v = doc.get(key) if isinstance(doc, dict) else None
    v = v.strip() if isinstance(v, str) else ""
    print(v if re.fullmatch(r"[A-Za-z0-9.-]+:[0-9]{1,5}", v, re.ASCII) else "")
' "$body" 2>/dev/null)
    fi
    [[ "${vals[0]:-}" =~ ^[A-Za-z0-9.-]+:[0-9]{1,5}$ ]] || vals[0]=""
    [[ "${vals[1]:-}" =~ ^[A-Za-z0-9.-]+:[0-9]{1,5}$ ]] || vals[1]=""
    fresh_undo
    printf '%s\n%s\n%s\n' "$status" "${vals[0]}" "${vals[1]}"
  )
}

maybe_fresh_lines() {
  local gw="${1:-}" dev="${2:-}" src="${3:-}" mac="${4-}" live="" now="" due="" step=0
  local -a res=()
  [[ $# -ge 4 ]] || gateway_mac_to mac "$gw" "$dev"
  fresh_network_key_to live "$gw" "$dev" "$src" "$mac"
  now="$(date +%s 2>/dev/null)"
  [[ "$now" =~ ^[0-9]{1,18}$ ]] || now=0
  fresh_state_read
  fresh_due_to due "${FRESH_STATE[network]:-}" "${FRESH_STATE[at]:-}" "${FRESH_STATE[step]:-}" "$live" "$now"
  if [[ "$due" != read* ]]; then
    fresh_cached_lines "${FRESH_STATE[ep]:-}" "${FRESH_STATE[stealth]:-}"
    return 0
  fi
  step="${due#read }"
  mapfile -t res < <(read_fresh_lines "$gw" "$dev")
  [[ "${res[0]:-}" =~ ^[0-9]+$ ]] || res[0]="0"
  if [[ "${res[0]}" != 200 ]]; then
    res[1]=""
    res[2]=""
  fi
  save_fresh_state "$live" "$now" "$step" "${res[1]:-}" "${res[2]:-}"
  printf '%s\n%s\n%s\n' "${res[0]}" "${res[1]:-}" "${res[2]:-}"
}
