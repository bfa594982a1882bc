#!/bin/bash
set -uo pipefail
#@block root_env.sh
enter_root_env || exit 1
IFACE_FILE=@IFACE_FILE@
PID_FILE=@PID_FILE@
STEALTH_PID_FILE=@STEALTH_PID_FILE@
META_FILE=@META_FILE@
#@block basics.sh
#@block handshake_publisher.sh
#@block root_files.sh
#@block dns_restore.sh
#@block underlay_routes.sh
#@block recovery_pin.sh
#@block teardown_steps.sh

# Interactive teardown, rendered with the paths of the desktop user's
# privileged files and run as root on standard input. Unlike the installed
# helper it always removes the drop-in and the installed helpers, and it
# never refuses.
SOFT_DIR=/var/lib/tesmoravpn
DNS_BACKUP="$META_FILE.dns"
STATE_DIR="$(dirname -- "$IFACE_FILE")"

teardown_main() {
  local gw_if=""
  release_nm_connectivity
  stop_handshake_publisher "$STATE_DIR"
  gw_if="$(meta_gw_if "$META_FILE")"

  remove_tunnel_firewall "$STATE_DIR"
  remove_helpers "$SOFT_DIR"
  rm -f -- "$(dirname -- "$META_FILE")/stealth-roam" 2>/dev/null
  remove_tunnel_link
  stop_tunnel_engines "$PID_FILE" "$STEALTH_PID_FILE"
  rm -f -- "$IFACE_FILE" "$STATE_DIR/fresh-read" 2>/dev/null

  forget_held_addresses "$META_FILE"
  restore_tesmora_dns "$META_FILE.links" "$DNS_BACKUP" "$META_FILE" "$gw_if" || return 1
  echo ok
  return 0
}

teardown_main </dev/null
