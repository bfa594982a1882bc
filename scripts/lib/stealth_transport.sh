# Stealth restart and the stealth transport: the WebSocket carrier of
# WireGuard on networks that block it. One transport per state directory,
# run as root, detached from the script that starts it; its pid file names
# it, and only a root process with the transport's own command line is
# ever signalled through that file.
stealth_paths_ok() {
  local prog="${1:-}" prefix="${2:-}"
  [[ "$prog" == /* && "$prog" != *..* && "$prog" =~ ^/[A-Za-z0-9._~+/-]+$ ]] || return 1
  [[ "$prefix" == /* && "$prefix" != *..* && "$prefix" =~ ^[A-Za-z0-9/._~-]+$ ]] || return 1
}

# Status 0 when PROGRAM, with every directory above it, is root's and
# writable by no one else: root never runs a program a user could swap.
stealth_engine_ok() {
  local path="" dir="" meta="" n=0
  local -a walk=() metas=()
  path="$(realpath -e -- "${1:-}" 2>/dev/null)" || return 1
  [[ -f "$path" && -x "$path" ]] || return 1
  dir="$path"
  while [[ -n "$dir" ]]; do
    walk+=("$dir")
    [[ "$dir" == / ]] && break
    dir="${dir%/*}"
    [[ -n "$dir" ]] || dir=/
  done
  # The file and every directory above it, in one look: root's, and not
  # writable by group or others.
  mapfile -t metas < <(stat -c '%u %a' -- "${walk[@]}" 2>/dev/null)
  ((${#metas[@]} == ${#walk[@]})) || return 1
  for ((n = 0; n < ${#metas[@]}; n++)); do
    meta="${metas[n]}"
    [[ "$meta" =~ ^[0-9]+\ [0-7]+$ && "${meta%% *}" == 0 ]] || return 1
    (((8#${meta#* } & 8#022) == 0)) || return 1
  done
}

# Sets the four restart record values from stealth-roam.
# shellcheck disable=SC2034
load_stealth_state() {
  local issued="" at="" base="" dials=""
  local -A roam=()
  [[ -n "${STATE_DIR:-}" ]] && read_values "$STATE_DIR/stealth-roam" roam
  issued="${roam[issued]:-}"
  at="${roam[issued_at]:-}"
  base="${roam[baseline_rx]:-}"
  dials="${roam[dials]:-}"
  [[ "$issued" =~ ^[A-Za-z0-9_.:|-]*$ ]] || issued=""
  [[ "$at" =~ ^[0-9]{1,18}$ ]] || at=0
  [[ "$base" =~ ^[0-9]{1,18}$ ]] || base=0
  [[ "$dials" =~ ^[0-9]{1,18}$ ]] || dials=0
  STEALTH_ISSUED="$issued"
  STEALTH_ISSUED_AT="$((10#$at))"
  STEALTH_BASELINE_RX="$((10#$base))"
  STEALTH_DIALS="$((10#$dials))"
}

save_stealth_state() {
  local tmp=""
  [[ -n "${STATE_DIR:-}" && -d "$STATE_DIR" ]] || return 0
  tmp="$(mktemp "$STATE_DIR/.stealth-roam.XXXXXX" 2>/dev/null)" || return 0
  if printf 'issued=%s\nissued_at=%s\nbaseline_rx=%s\ndials=%s\n' "${1:-}" "${2:-}" "${3:-}" "${4:-}" >"$tmp" &&
    chmod 600 "$tmp" && mv -f -- "$tmp" "$STATE_DIR/stealth-roam"; then
    return 0
  fi
  rm -f -- "$tmp"
  return 0
}

# Deletes every rule of the kill switch's output chain tagged TAG (its
# whole comment): one listing and, with nft, one transaction. Should a
# rule vanish meanwhile, the transaction fails whole and the rest go one
# by one.
delete_tagged_rules() {
  local tag="${1:-}" line="" handle=""
  local -a handles=() words=()
  [[ "$tag" =~ ^[a-z-]+$ ]] || return 0
  if command -v nft >/dev/null 2>&1; then
    while IFS= read -r line; do
      [[ " $line " == *" comment \"$tag\" "* ]] || continue
      handle="${line##*# handle }"
      handle="${handle%% *}"
      [[ "$handle" =~ ^[0-9]+$ ]] && handles+=("$handle")
    done < <(nft -a list chain inet tesmoravpn_killswitch output 2>/dev/null)
    if ((${#handles[@]} > 0)) &&
      ! printf 'delete rule inet tesmoravpn_killswitch output handle %s\n' "${handles[@]}" | nft -f - >/dev/null 2>&1; then
      for handle in "${handles[@]}"; do
        nft delete rule inet tesmoravpn_killswitch output handle "$handle" >/dev/null 2>&1
      done
    fi
  fi
  if command -v iptables >/dev/null 2>&1; then
    while IFS= read -r line; do
      [[ " $line " == *" --comment $tag "* ]] || continue
      read -ra words <<<"${line#"-A TESMORAVPN_KILLSWITCH "}"
      iptables -D TESMORAVPN_KILLSWITCH "${words[@]}" >/dev/null 2>&1
    done < <(iptables -S TESMORAVPN_KILLSWITCH 2>/dev/null)
  fi
  return 0
}

# Leaves exactly one outside accept in the kill switch, for this address,
# protocol and port and root's sockets only (the engine and transport run
# as root); accepts left for an earlier server go. Matching is by
# whole words, so 1.2.3.4 never keeps an accept for 1.2.3.45, nor port 443
# one for 4433. The drop that keeps the engine's packets to that server out
# of the tunnel follows it the same way.
allow_outside_ip() {
  local addr="${1:-}" port="${2:-}" proto="${3:-}" line="" keep="" handle="" listing="" found=0 loop_found=0
  local keep_loop="" table=tesmoravpn_killswitch chain=TESMORAVPN_KILLSWITCH tun="${IFACE_NAME:-tesmora0}"
  local -a words=() drop=()
  is_ipv4 "$addr" && [[ "$port" =~ ^[0-9]+$ ]] || return 0
  [[ "$proto" == tcp || "$proto" == udp ]] || return 0
  # One listing serves the whole change; it fails when there is no kill switch.
  if command -v nft >/dev/null 2>&1 && listing="$(nft -a list chain inet "$table" output 2>/dev/null)"; then
    while IFS= read -r line; do
      # nft indents with tabs: a rule that starts with "ip daddr" must match too.
      line=" ${line//$'\t'/ } "
      [[ "$line" == *' comment "tesmora-outside" '* || "$line" == *' comment "tesmora-loop" '* ]] || continue
      handle="${line##*# handle }"
      handle="${handle%% *}"
      [[ "$handle" =~ ^[0-9]+$ ]] || continue
      if [[ "$line" == *" ip daddr $addr "* && "$line" == *" $proto dport $port "* ]]; then
        if [[ -z "$keep" && "$line" == *" meta skuid 0 accept "* ]]; then
          keep="$handle"
          continue
        elif [[ -z "$keep_loop" && "$line" == *" oifname \"$tun\" "* && "$line" == *" meta skuid 0 drop "* ]]; then
          keep_loop="$handle"
          continue
        fi
      fi
      drop+=("$handle")
    done <<<"$listing"
    if ((${#drop[@]} > 0)) &&
      ! printf 'delete rule inet tesmoravpn_killswitch output handle %s\n' "${drop[@]}" | nft -f - >/dev/null 2>&1; then
      for handle in "${drop[@]}"; do
        nft delete rule inet "$table" output handle "$handle" >/dev/null 2>&1
      done
    fi
    # Inserted accepts come first in the chain and name no link: the drop
    # must stand before the accept, so a new accept takes a new drop.
    if [[ -z "$keep" && -n "$keep_loop" ]]; then
      nft delete rule inet "$table" output handle "$keep_loop" >/dev/null 2>&1
      keep_loop=""
    fi
    [[ -n "$keep" ]] ||
      nft insert rule inet "$table" output ip daddr "$addr" "$proto" dport "$port" meta skuid 0 accept \
        comment '"tesmora-outside"' >/dev/null 2>&1
    [[ -n "$keep_loop" ]] || ! iface_name_ok "$tun" ||
      nft insert rule inet "$table" output oifname "\"$tun\"" ip daddr "$addr" "$proto" dport "$port" meta skuid 0 \
        drop comment '"tesmora-loop"' >/dev/null 2>&1
  fi
  if command -v iptables >/dev/null 2>&1 && listing="$(iptables -S "$chain" 2>/dev/null)"; then
    while IFS= read -r line; do
      [[ " $line " == *" --comment tesmora-outside "* || " $line " == *" --comment tesmora-loop "* ]] || continue
      if [[ " $line " == *" -d $addr/32 "* || " $line " == *" -d $addr "* ]] &&
        [[ " $line " == *" -p $proto "* && " $line " == *" --dport $port "* && " $line " == *" --uid-owner 0 "* ]]; then
        if ((found == 0)) && [[ " $line " == *" --comment tesmora-outside "* && " $line " == *" -j ACCEPT "* ]]; then
          found=1
          continue
        elif ((loop_found == 0)) && [[ " $line " == *" -o $tun "* && " $line " == *" -j DROP "* ]]; then
          loop_found=1
          continue
        fi
      fi
      read -ra words <<<"${line#"-A $chain "}"
      iptables -D "$chain" "${words[@]}" >/dev/null 2>&1
    done <<<"$listing"
    if ((found == 0 && loop_found)); then
      iptables -D "$chain" -o "$tun" -d "$addr/32" -p "$proto" -m "$proto" --dport "$port" -m owner --uid-owner 0 \
        -m comment --comment tesmora-loop -j DROP >/dev/null 2>&1
      loop_found=0
    fi
    ((found)) || iptables -I "$chain" 1 -d "$addr" -p "$proto" --dport "$port" -m owner --uid-owner 0 \
      -m comment --comment tesmora-outside -j ACCEPT >/dev/null 2>&1
    ((loop_found)) || ! iface_name_ok "$tun" ||
      iptables -I "$chain" 1 -o "$tun" -d "$addr" -p "$proto" --dport "$port" -m owner --uid-owner 0 \
        -m comment --comment tesmora-loop -j DROP >/dev/null 2>&1
  fi
  return 0
}

# Status 0 when PID is a process of root's whose command line is the
# transport's own: the program named wstunnel in client mode forwarding
# WireGuard's local port. A stale pid now held by anything else fails.
wstunnel_pid_ours() {
  local pid="${1:-}" line="" uid_ok=0 i=0 listen=0
  local -a argv=() ids=()
  [[ "$pid" =~ ^[0-9]{1,9}$ && -r "/proc/$pid/status" ]] || return 1
  while IFS= read -r line; do
    if [[ "$line" == Uid:* ]]; then
      read -ra ids <<<"${line#Uid:}"
      [[ "${ids[0]:-}" == 0 && "${ids[1]:-}" == 0 ]] && uid_ok=1
      break
    fi
  done <"/proc/$pid/status"
  ((uid_ok)) || return 1
  mapfile -d '' -t argv <"/proc/$pid/cmdline" 2>/dev/null || return 1
  ((${#argv[@]} >= 7)) || return 1
  [[ "${argv[0]}" == wstunnel || "${argv[0]}" == */wstunnel ]] || return 1
  [[ "${argv[1]}" == client && "${argv[${#argv[@]} - 1]}" == wss://* ]] || return 1
  for ((i = 2; i + 1 < ${#argv[@]}; i++)); do
    [[ "${argv[i]}" == -L && "${argv[i + 1]}" == 'udp://127.0.0.1:41820:127.0.0.1:51820?timeout_sec=0' ]] && listen=1
  done
  ((listen))
}

# Prints the pid named in wstunnel.pid when it is our running transport.
wstunnel_running_pid() {
  local file="${STATE_DIR:-}/wstunnel.pid" pid=""
  [[ -n "${STATE_DIR:-}" && -f "$file" && ! -L "$file" ]] || return 1
  read -r pid <"$file" || [[ -n "$pid" ]] || return 1
  wstunnel_pid_ours "$pid" || return 1
  printf '%s\n' "$pid"
}

stop_wstunnel_pid() {
  local file="${STATE_DIR:-}/wstunnel.pid" pid="" n=0
  [[ -n "${STATE_DIR:-}" && -e "$file" ]] || return 0
  if [[ -L "$file" ]]; then
    rm -f -- "$file"
    return 0
  fi
  if pid="$(wstunnel_running_pid)"; then
    kill -TERM "$pid" 2>/dev/null
    for ((n = 0; n < 10; n++)); do
      wstunnel_pid_ours "$pid" || break
      sleep 0.1
    done
    wstunnel_pid_ours "$pid" && kill -KILL "$pid" 2>/dev/null
  fi
  rm -f -- "$file"
  return 0
}

# The new host route goes in before the old one goes, so the transport's
# packets never meet a moment without a pin (they would fall into the
# tunnel's own routes). Without a new route the old one stays.
pin_replaced_ip() {
  local old="${1:-}" new="${2:-}" ok=1
  is_ipv4 "$new" && [[ "$new" != "$old" ]] || return 0
  if [[ -n "${NEW_SRC:-}" ]] && same_24 "$new" "$NEW_SRC"; then
    pin_host_route "$new" "" "${NEW_GW_IF:-}" "$NEW_SRC" || ok=0
  elif [[ -n "${NEW_GW:-}" ]]; then
    pin_host_route "$new" "$NEW_GW" "${NEW_GW_IF:-}" || ok=0
  else
    ok=0
  fi
  ((ok)) && release_host_route "$old"
  CHOOSE_IP="$new"
  return 0
}

# The address and port the running transport (PID) talks to: the peer of
# its socket, else the address it was told to dial.
wstunnel_peer_of() {
  local pid="${1:-}" addr="" url="" port=""
  local -a argv=()
  mapfile -d '' -t argv <"/proc/$pid/cmdline" 2>/dev/null || return 1
  ((${#argv[@]} > 0)) || return 1
  url="${argv[${#argv[@]} - 1]#wss://}"
  url="${url%%/*}"
  port="$(port_of "$url")" || return 1
  addr="$(actual_wstunnel_ip "$pid")"
  [[ -n "$addr" ]] || addr="$(host_of "$url")"
  is_ipv4 "$addr" || return 1
  printf '%s %s\n' "$addr" "$port"
}

# While the transport is not redialled, the host route and the accept
# stay on the address its connection uses, whatever a new lookup of the
# stealth host answered (round-robin names answer differently).
stealth_keep_running_ip() {
  local pid="" peer="" addr="" port=""
  pid="$(wstunnel_running_pid)" || return 0
  peer="$(wstunnel_peer_of "$pid")" || return 0
  addr="${peer% *}"
  port="${peer#* }"
  [[ "$addr" != "${CHOOSE_IP:-}" ]] && pin_replaced_ip "${CHOOSE_IP:-}" "$addr"
  # shellcheck disable=SC2034 # read by the caller
  CHOOSE_IP="$addr"
  RESOLVED_STEALTH_IP="$addr"
  allow_outside_ip "$addr" "$port" tcp
  return 0
}

# shellcheck disable=SC2034 # STEALTH_BOUND_NOW is read by the caller
start_wstunnel_pinned() {
  local dial="${STEALTH_DIAL:-}" addr="${RESOLVED_STEALTH_IP:-}" bin="${WSTUNNEL_BIN:-}" prefix="${STEALTH_PREFIX:-}"
  local line="" url="" sni="" log="" pid="" peer="" port=""
  local -a cmd=()
  [[ -n "$dial" ]] || dial="${STEALTH_REMOTE:-}"
  [[ -n "$addr" ]] || addr="${CHOOSE_IP:-}"
  [[ -n "${STATE_DIR:-}" && -d "$STATE_DIR" && ! -L "$STATE_DIR" ]] || return 1
  stealth_paths_ok "$bin" "$prefix" || return 1
  [[ -n "$dial" ]] && stealth_engine_ok "$bin" || return 1
  while IFS= read -r line; do
    case "$line" in
      "url "*) url="${line#url }" ;;
      "sni "*) sni="${line#sni }" ;;
    esac
  done < <(wstunnel_prepare_line "$dial" "$addr")
  [[ "$url" == wss://* ]] || return 1
  trim_to port "$dial"
  port_to port "$port" || port=""
  log="$STATE_DIR/wstunnel.log"
  [[ -L "$log" ]] && rm -f -- "$log"
  (umask 077 && : >"$log") || return 1
  chmod 600 "$log" || return 1
  stop_wstunnel_pid
  cmd=("$bin" client)
  [[ -n "$sni" && "$sni" =~ ^[A-Za-z0-9.-]+$ ]] && cmd+=(--tls-sni-override "$sni")
  cmd+=(--http-upgrade-path-prefix "$prefix" -L 'udp://127.0.0.1:41820:127.0.0.1:51820?timeout_sec=0' "$url")
  if command -v setsid >/dev/null 2>&1; then
    nohup setsid env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${cmd[@]}" >>"$log" 2>&1 </dev/null &
  else
    nohup env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${cmd[@]}" >>"$log" 2>&1 </dev/null &
  fi
  pid=$!
  printf '%s\n' "$pid" >"$STATE_DIR/wstunnel.pid"
  sleep 0.4
  if ! wstunnel_pid_ours "$pid"; then
    rm -f -- "$STATE_DIR/wstunnel.pid"
    return 1
  fi
  if peer="$(wstunnel_peer_of "$pid")"; then
    pin_replaced_ip "${CHOOSE_IP:-}" "${peer% *}"
    [[ -n "$port" ]] && allow_outside_ip "${peer% *}" "$port" tcp
  fi
  STEALTH_BOUND_NOW="${NEW_GW:-}|${NEW_GW_IF:-}"
  return 0
}

# The tunnel's first peer as "HANDSHAKE RX", from the dump (its first
# line, which holds the private key, is skipped unread).
stealth_peer_sample() {
  local line="" n=0
  local -a cols=()
  while IFS= read -r line; do
    n=$((n + 1))
    ((n == 2)) || continue
    IFS=$'\t' read -ra cols <<<"$line"
    break
  done < <(if declare -F handshake_dump >/dev/null; then handshake_dump; else wg show "$IFACE_NAME" dump 2>/dev/null; fi)
  [[ "${cols[4]:-}" =~ ^[0-9]{1,18}$ ]] || cols[4]=0
  [[ "${cols[5]:-}" =~ ^[0-9]{1,18}$ ]] || cols[5]=0
  printf '%s %s\n' "${cols[4]}" "${cols[5]}"
}

# Status 0 when the running transport (PID) is not on the interface IF:
# no transport runs, or its connection leaves from an address IF does not
# hold. Status 1 when it is there, or when that cannot be told (no
# connection yet, no ss).
wstunnel_elsewhere() { # PID IF
  local pid="${1:-}" dev="${2:-}" src=""
  local -a cols=()
  [[ "$pid" =~ ^[0-9]{1,9}$ ]] || return 0
  [[ -n "$dev" ]] && wstunnel_socket_to cols "$pid" || return 1
  src="${cols[3]:-}"
  src="${src%:*}"
  is_ipv4 "$src" || return 1
  read -ra cols < <(ip -4 -o addr show to "$src/32" 2>/dev/null)
  [[ "${cols[1]:-}" != "$dev" ]]
}

# shellcheck disable=SC2034 # STEALTH_BOUND_NOW is read by the caller
maybe_restart_stealth() {
  local live="" bound="" open=0 sample="" hs=0 rx=0 now=0 answer="" pid=""
  local -a f=()
  STEALTH_BOUND_NOW=""
  [[ -n "${STEALTH_REMOTE:-}" && -n "${STATE_DIR:-}" && -d "$STATE_DIR" ]] || return 0
  [[ -n "${NEW_GW:-}" && -n "${NEW_GW_IF:-}" ]] || return 0
  live="$NEW_GW|$NEW_GW_IF"
  declare -F meta_value >/dev/null && bound="$(meta_value stealth_bound)"
  [[ "$bound" =~ ^[A-Za-z0-9_.:|-]*$ ]] || bound=""
  pid="$(wstunnel_running_pid)" && open=1
  sample="$(stealth_peer_sample)"
  hs="${sample% *}"
  rx="${sample#* }"
  now="$(date +%s 2>/dev/null)"
  [[ "$now" =~ ^[0-9]{1,18}$ ]] || now=0
  load_stealth_state
  # The records lag behind a run that its caller's time limit cut short:
  # it may have dialled on a network without writing stealth_bound, or
  # counted a dial it never made. The transport itself tells: when none
  # runs, or its connection leaves from another link, it is bound to no
  # network here and no dial is under way (still two dials per network).
  if wstunnel_elsewhere "$pid" "$NEW_GW_IF"; then
    bound=""
    [[ "$STEALTH_ISSUED" == "$live" ]] && STEALTH_ISSUED_AT=0
  fi
  answer="$(stealth_decide "$live" "$bound" "$open" 0 "$rx" 0 "$hs" "$now" \
    "$STEALTH_ISSUED" "$STEALTH_ISSUED_AT" "$STEALTH_BASELINE_RX" "$STEALTH_DIALS" 0)"
  # Split at every tab: an empty network field must stay a field.
  while [[ "$answer" == *$'\t'* ]]; do
    f+=("${answer%%$'\t'*}")
    answer="${answer#*$'\t'}"
  done
  f+=("$answer")
  save_stealth_state "${f[1]:-}" "${f[2]:-}" "${f[3]:-}" "${f[4]:-}"
  if [[ "${f[0]:-}" == DIAL ]]; then
    STEALTH_BOUND_NOW="$live"
    start_wstunnel_pinned || true
  else
    stealth_keep_running_ip
  fi
  return 0
}
