# The record of the tunnel (iface.meta) and the proofs that it carries
# DNS and traffic.

# Each value of iface.meta stands on its own line and is read back whole:
# one that breaks its key's rule is written empty.
meta_line() {
  local key="$1" value="${2:-}" ok=1
  [[ "$value" == *[$'\r\n=']* ]] && ok=0
  case "$key" in
    endpoint_ip | api_ip | gateway | underlay_src) [[ -z "$value" ]] || is_ipv4 "$value" || ok=0 ;;
    endpoint | endpoint_lan | endpoint_wan | stealth_remote) [[ -z "$value" ]] || endpoint_ok "$value" || ok=0 ;;
    iface | gw_if) [[ -z "$value" ]] || iface_name_ok "$value" || ok=0 ;;
    dns) [[ "$value" =~ ^[0-9A-Fa-f:.]*$ ]] || ok=0 ;;
    stealth_prefix) [[ "$value" =~ ^[A-Za-z0-9/._~-]*$ ]] || ok=0 ;;
    wstunnel_bin) [[ "$value" =~ ^(/[A-Za-z0-9._~+/-]+)?$ ]] || ok=0 ;;
    stealth_bound) [[ "$value" =~ ^[A-Za-z0-9_.:|-]*$ ]] || ok=0 ;;
    engine) [[ "$value" =~ ^(kernel|userspace)?$ ]] || ok=0 ;;
    allow_lan) [[ "$value" =~ ^[01]?$ ]] || ok=0 ;;
  esac
  ((ok)) || value=""
  META_TEXT+="$key=$value"$'\n'
}

write_iface_meta() {
  META_TEXT=""
  meta_line endpoint_ip "$ROUTE_IP"
  meta_line endpoint "$ENDPOINT"
  meta_line endpoint_lan "$ENDPOINT_LAN"
  meta_line endpoint_wan "$ENDPOINT_WAN"
  meta_line gateway "$GW"
  meta_line iface "$IFACE_NAME"
  meta_line gw_if "$GW_IF"
  # The underlay's address as found at the start, on the same link.
  meta_line underlay_src "$UNDERLAY_SRC"
  meta_line dns "$DNS"
  meta_line stealth_remote "$STEALTH_REMOTE"
  meta_line stealth_prefix "$STEALTH_PREFIX"
  meta_line wstunnel_bin "$WSTUNNEL_RUN"
  meta_line api_ip "$API_IP"
  meta_line stealth_bound "$GW|$GW_IF"
  meta_line engine "$ENGINE"
  # What a kill switch put back from this record lets out.
  meta_line allow_lan "$ALLOW_LAN"
  install_root_text "$META_FILE" 644 "$META_TEXT"
}

dns_check_once() {
  local answer=""
  if command -v dig >/dev/null 2>&1; then
    answer="$(dig +time=1 +tries=1 "@$DNS" -t A -q "$DNS_TEST_NAME" 2>/dev/null)"
    [[ "$answer" == *"status: NXDOMAIN"* ]]
    return
  fi
  within 2 getent hosts -- "$IP_ECHO_HOST" >"$LOG_dns" 2>"$LOG_dns_error"
}

# The first ask goes straight to the tunnel's DNS server, so it need not
# wait for the system's resolver to be pointed there: it is started
# before that is done, and its answer counts as the first check.
dns_probe_start() {
  DNS_PROBE_PID=""
  [[ "$LOG_dns" != /dev/null ]] && command -v dig >/dev/null 2>&1 || return 0
  dig +time=1 +tries=1 "@$DNS" -t A -q "$DNS_TEST_NAME" >"$LOG_dns" 2>/dev/null &
  DNS_PROBE_PID=$!
}

dns_probe_answer() {
  local answer="" pid="$DNS_PROBE_PID"
  DNS_PROBE_PID=""
  bounded_wait "$pid"
  IFS= read -r -d '' answer <"$LOG_dns"
  [[ "$answer" == *"status: NXDOMAIN"* ]]
}

dns_check() {
  local n=0 left=0
  for ((n = 0; n < 20; n++)); do
    if ((n == 0)) && [[ -n "$DNS_PROBE_PID" ]]; then
      dns_probe_answer && return 0
    else
      dns_check_once && return 0
    fi
    seconds_left_to left
    ((left > 1)) || return 1
    nap 0.25
  done
  return 1
}

egress_check() {
  egress_start || return 1
  egress_wait
}

# The egress check in the background: it waits on the network while the
# DNS check does too.
egress_start() {
  local secs=12 left=""
  EGRESS_PID=""
  seconds_left_to left
  ((left < secs)) && secs="$left"
  ((secs > 0)) || return 1
  curl -4 -fsS --connect-timeout 5 --max-time "$secs" -o "$LOG_egress" -- "$IP_ECHO_URL" 2>"$LOG_egress_error" &
  EGRESS_PID=$!
}

egress_wait() {
  local pid="$EGRESS_PID"
  [[ -n "$pid" ]] || return 1
  EGRESS_PID=""
  bounded_wait "$pid"
}
