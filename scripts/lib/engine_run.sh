# The engine processes: the stealth transport and the userspace engine
# started in sessions of their own, and either stopped by its pid file.

# The bring-up's undo: asks the root process FILE names, when it runs
# EXPECTED, to end, and kills it after 2 s; FILE goes either way.
stop_pid_file_gently() {
  local file="${1:-}" expected="${2:-}" pid="" n=0
  [[ -n "$file" && -f "$file" && ! -L "$file" ]] || return 0
  if pid="$(pid_file_owned_pid "$file" "$expected")"; then
    kill -TERM "$pid" 2>/dev/null
    for ((n = 0; n < 20; n++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  fi
  rm -f -- "$file"
  return 0
}

# The stealth transport for the bring-up; sets ROUTE_IP to the address its
# socket really uses.
start_stealth() {
  local bin="$1" line="" url="wss://$STEALTH_REMOTE" sni="" pid="" addr="" log="$RUNTIME_DIR/wstunnel.log"
  local -a cmd=()
  while IFS= read -r line; do
    case "$line" in
      "url "*) url="${line#url }" ;;
      "sni "*) sni="${line#sni }" ;;
    esac
  done < <(wstunnel_prepare_line "$STEALTH_REMOTE" "$ROUTE_IP")
  [[ -L "$log" ]] && rm -f -- "$log"
  (umask 077 && : >"$log") && chmod 600 "$log" || log=/dev/null
  cmd=("$bin" client)
  [[ -n "$sni" && "$sni" =~ ^[A-Za-z0-9.-]+$ ]] && cmd+=(--tls-sni-override "$sni")
  cmd+=(--http-upgrade-path-prefix "$STEALTH_PREFIX" -L 'udp://127.0.0.1:41820:127.0.0.1:51820?timeout_sec=0' "$url")
  daemon_exec "${cmd[@]}" >>"$log" 2>&1 </dev/null 3>&- &
  pid=$!
  printf '%s\n' "$pid" >"$STEALTH_PID_FILE"
  nap 0.4
  addr="$(actual_wstunnel_ip "$pid")"
  is_ipv4 "$addr" && ROUTE_IP="$addr"
  if ! kill -0 "$pid" 2>/dev/null; then
    rm -f -- "$STEALTH_PID_FILE"
    return 1
  fi
  save_stealth_state "$GW|$GW_IF" "$(date +%s)" 0 1
  return 0
}

start_userspace_engine() {
  local bin="$1" n=0 pid=""
  : >"$LOG_go"
  [[ -n "$bin" ]] || return 1
  daemon_exec "$bin" -f "$IFACE_NAME" >>"$LOG_go" 2>&1 </dev/null 3>&- &
  pid=$!
  printf '%s\n' "$pid" >"$PID_FILE"
  for ((n = 0; n < 500; n++)); do
    if [[ -S "$WG_SOCK" ]]; then
      IFACE="$IFACE_NAME"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    nap 0.01
  done
  return 1
}
