#!/bin/bash
set -uo pipefail
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022
#@block dns_restore.sh
#@block underlay_routes.sh

# Installed helper for a kill switch whose tunnel is already gone: clears
# the firewall, the blackhole and split routes and the DNS changes of the
# desktop user sudo names. The link, engines and helpers are left alone.
IFACE_NAME=tesmora0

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

# The value of KEY's first line in FILE; nothing for a link.
file_value() {
  local file="${1:-}" key="${2:-}" line=""
  [[ -n "$file" && -f "$file" && ! -L "$file" ]] || return 0
  while IFS= read -r line || [[ -n "$line" ]]; do
    if [[ "$line" == *=* && "${line%%=*}" == "$key" ]]; then
      printf '%s\n' "${line#*=}"
      return 0
    fi
  done <"$file"
  return 0
}

cleanup_main() {
  local uid="" meta="" gw_if=""
  [[ -n "${SUDO_USER:-}" && "$SUDO_USER" != root ]] || return 1
  uid="$(id -u -- "$SUDO_USER" 2>/dev/null)"
  [[ "$uid" =~ ^[0-9]+$ ]] || return 1
  meta="/var/lib/tesmoravpn/state/$uid/iface.meta"
  gw_if="$(file_value "$meta" gw_if)"
  [[ "$gw_if" =~ ^[A-Za-z0-9_.:-]{1,15}$ ]] || gw_if=""

  stop_path_adapt
  clear_tunnel_input
  remove_killswitch
  ip route del blackhole default metric 1 2>/dev/null
  ip -6 route del blackhole default metric 1 2>/dev/null
  ip route del 0.0.0.0/1 dev "$IFACE_NAME" 2>/dev/null
  ip route del 128.0.0.0/1 dev "$IFACE_NAME" 2>/dev/null
  ip route del 0.0.0.0/1 2>/dev/null
  ip route del 128.0.0.0/1 2>/dev/null
  ip route del 10.0.0.0/24 dev "$IFACE_NAME" 2>/dev/null
  restore_tesmora_dns "$meta.links" "$meta.dns" "$meta" "$gw_if"
  echo ok
  return 0
}

cleanup_main "$@"
