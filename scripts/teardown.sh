#!/bin/bash
set -uo pipefail
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022
#@block handshake_publisher.sh
#@block dns_restore.sh
#@block underlay_routes.sh

# Installed teardown, run by the desktop user through `sudo -n`: takes the
# tunnel, its kill switch and DNS changes down again. With "--purge" the
# drop-in and the installed helpers go as well; without it they stay for
# the next prompt-less operation.
SOFT_DIR=/var/lib/tesmoravpn
IFACE_NAME=tesmora0
STATE_DIR=""
IFACE_FILE=""
PID_FILE=""
STEALTH_PID_FILE=""
META_FILE=""
DNS_BACKUP=""

# True when one blank-separated word of CMDLINE is EXPECTED or a path
# ending in it: a root process that merely mentions the word is not ours.
cmdline_has_token() {
  local cmdline="${1:-}" expected="${2:-}" word=""
  local -a words=()
  [[ -n "$expected" ]] || return 1
  read -ra words <<<"$cmdline"
  for word in "${words[@]}"; do
    [[ "$word" == "$expected" || "$word" == */"$expected" ]] && return 0
  done
  return 1
}

# Kills at once the root process a pid file names when it runs EXPECTED,
# then removes the file. A link is neither read nor removed.
safe_stop_pid_file() {
  local file="${1:-}" expected="${2:-}" pid="" uid="" cmdline=""
  [[ -n "$file" && -f "$file" && ! -L "$file" ]] || return 0
  IFS= read -r pid <"$file" 2>/dev/null
  if [[ "$pid" =~ ^[0-9]{1,10}$ ]]; then
    uid="$(ps -o uid= -p "$pid" 2>/dev/null | tr -d '[:space:]')"
    cmdline="$(ps -o command= -p "$pid" 2>/dev/null)"
    if [[ "$uid" == 0 ]] && cmdline_has_token "$cmdline" "$expected"; then
      kill -9 "$pid" 2>/dev/null
    fi
  fi
  rm -f -- "$file" 2>/dev/null
  return 0
}

# The value of KEY's first line in iface.meta; nothing for a link.
meta_value() {
  local key="${1:-}" line=""
  [[ -n "$META_FILE" && -f "$META_FILE" && ! -L "$META_FILE" ]] || return 0
  while IFS= read -r line || [[ -n "$line" ]]; do
    if [[ "$line" == *=* && "${line%%=*}" == "$key" ]]; then
      printf '%s\n' "${line#*=}"
      return 0
    fi
  done <"$META_FILE"
  return 0
}

# Both firewalls' kill switches with their OUTPUT jumps.
remove_killswitch() {
  local tool="" chain="" n=0
  command -v nft >/dev/null 2>&1 && nft delete table inet tesmoravpn_killswitch >/dev/null 2>&1
  for tool in iptables ip6tables; do
    command -v "$tool" >/dev/null 2>&1 || continue
    chain=TESMORAVPN_KILLSWITCH
    [[ "$tool" == ip6tables ]] && chain=TESMORAVPN_KILLSWITCH_V6
    for ((n = 0; n < 64; n++)); do
      "$tool" -C OUTPUT -j "$chain" >/dev/null 2>&1 || break
      "$tool" -D OUTPUT -j "$chain" >/dev/null 2>&1 || break
    done
    "$tool" -F "$chain" >/dev/null 2>&1
    "$tool" -X "$chain" >/dev/null 2>&1
  done
  return 0
}

# A recovery exception pins the API address's host route; the kill switch
# accept goes with the table, but the pin would outlive the tunnel. The
# recovery helper's own undo does the work where this script carries it.
undo_recovery_pin() {
  local file="$STATE_DIR/recover.state" line="" key=""
  local -A rec=()
  [[ -f "$file" && ! -L "$file" ]] || return 0
  declare -F recovery_undo_pin >/dev/null 2>&1 || return 0
  while IFS= read -r line || [[ -n "$line" ]]; do
    [[ "$line" == *=* ]] || continue
    key="${line%%=*}"
    [[ -n "${rec[$key]+x}" ]] || rec[$key]="${line#*=}"
  done < <(head -c 4096 -- "$file" 2>/dev/null)
  recovery_undo_pin "${rec[pin_action]:-}" "${rec[api_ip]:-}" "${rec[via]:-}" "${rec[dev]:-}" \
    "${rec[old_via]:-}" "${rec[old_dev]:-}" "${rec[old_src]:-}"
  rm -f -- "$file" 2>/dev/null
  return 0
}

remove_helpers() {
  rm -f -- /etc/sudoers.d/tesmoravpn-soft /etc/NetworkManager/dispatcher.d/50-tesmoravpn \
    "$SOFT_DIR/cleanup-killswitch.sh" "$SOFT_DIR/path-adapt.sh" "$SOFT_DIR/teardown.sh" \
    "$SOFT_DIR/peer-check.sh" "$SOFT_DIR/recover-swap.sh" "$SOFT_DIR/handshake.sh" \
    "$SOFT_DIR/reconnect.sh" 2>/dev/null
  rmdir -- "$SOFT_DIR" 2>/dev/null
  return 0
}

# Removes the host route of each dotted IPv4 word, in both forms.
remove_host_routes() {
  local word=""
  for word in "$@"; do
    [[ -n "$word" && "$word" != 127.0.0.1 ]] || continue
    [[ "$word" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || continue
    ip route del "$word" 2>/dev/null
    ip route del "$word/32" 2>/dev/null
  done
  return 0
}

teardown_main() {
  local purge="${1:-}" uid="" endpoint_ip="" endpoint_lan="" endpoint_wan="" gw_if=""
  local -a hosts=()
  release_nm_connectivity
  if [[ -z "${SUDO_USER:-}" || "$SUDO_USER" == root ]]; then
    echo "SUDO_USER is required" >&2
    return 1
  fi
  uid="$(id -u -- "$SUDO_USER" 2>/dev/null)"
  if [[ ! "$uid" =~ ^[0-9]+$ ]]; then
    echo "invalid runtime uid" >&2
    return 1
  fi
  STATE_DIR="$SOFT_DIR/state/$uid"
  stop_handshake_publisher "$STATE_DIR"
  IFACE_FILE="$STATE_DIR/iface"
  PID_FILE="$STATE_DIR/wireguard-go.pid"
  STEALTH_PID_FILE="$STATE_DIR/wstunnel.pid"
  META_FILE="$STATE_DIR/iface.meta"
  DNS_BACKUP="$META_FILE.dns"

  endpoint_ip="$(meta_value endpoint_ip)"
  [[ "$endpoint_ip" =~ ^[0-9A-Fa-f:.]+$ ]] || endpoint_ip=""
  endpoint_lan="$(meta_value endpoint_lan)"
  endpoint_lan="${endpoint_lan%%:*}"
  endpoint_wan="$(meta_value endpoint_wan)"
  endpoint_wan="${endpoint_wan%%:*}"
  gw_if="$(meta_value gw_if)"
  [[ "$gw_if" =~ ^[A-Za-z0-9_.:-]{1,15}$ ]] || gw_if=""

  stop_path_adapt
  clear_tunnel_input
  ip route del blackhole default metric 1 2>/dev/null
  remove_killswitch
  ip route del blackhole default metric 1 2>/dev/null
  ip -6 route del blackhole default metric 1 2>/dev/null
  undo_recovery_pin

  ip route del 10.0.0.0/24 dev "$IFACE_NAME" 2>/dev/null
  ip route del 0.0.0.0/1 dev "$IFACE_NAME" 2>/dev/null
  ip route del 128.0.0.0/1 dev "$IFACE_NAME" 2>/dev/null
  ip link set "$IFACE_NAME" down 2>/dev/null
  ip link delete "$IFACE_NAME" 2>/dev/null
  ip route del 0.0.0.0/1 2>/dev/null
  ip route del 128.0.0.0/1 2>/dev/null

  read -ra hosts <<<"$endpoint_ip"
  remove_host_routes "${hosts[@]}" "$endpoint_lan" "$endpoint_wan"

  safe_stop_pid_file "$PID_FILE" wireguard-go
  # Only our tunnel's socket: another WireGuard tool's tunnel stays up.
  rm -f -- "/var/run/wireguard/$IFACE_NAME.sock" 2>/dev/null
  safe_stop_pid_file "$STEALTH_PID_FILE" wstunnel
  rm -f -- "$IFACE_FILE" "$STATE_DIR/stealth-roam" "$STATE_DIR/fresh-read" 2>/dev/null

  restore_tesmora_dns "$META_FILE.links" "$DNS_BACKUP" "$META_FILE" "$gw_if"
  [[ "$purge" == --purge ]] && remove_helpers
  echo ok
  return 0
}

teardown_main "$@"
