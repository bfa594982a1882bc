#!/bin/bash
set -uo pipefail
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022
# The service's API host, from the deployment constants.
API_HOST='@deploy:api_host@'
WG_GO=@@0@@
UAPI=@@1@@
WG_CONF=@@2@@
IFACE_FILE=@@3@@
PID_FILE=@@4@@
STEALTH_PID_FILE=@@5@@
WSTUNNEL=@@6@@
STEALTH_REMOTE=@@7@@
STEALTH_PREFIX=@@8@@
META_FILE=@@3@@.meta
DNS_BACKUP="${META_FILE}.dns"
ADDR=@@9@@
DNS=@@10@@
ENDPOINT=@@11@@
ENDPOINT_LAN=@@12@@
ENDPOINT_WAN=@@13@@
IFACE_NAME="tesmora0"
KILLSWITCH_TABLE="tesmoravpn_killswitch"
KILLSWITCH_CHAIN="TESMORAVPN_KILLSWITCH"
IFACE=""
ENGINE=""
RUNTIME_DIR="$(dirname -- "$IFACE_FILE")"
install -d -m 0755 "$RUNTIME_DIR"
rm -f "$RUNTIME_DIR/fresh-read"
#@block endpoint_choice.sh
#@block fresh_peer_read.sh
#@block handshake_publisher.sh
#@block dns_restore.sh
#@block underlay_routes.sh
#@block killswitch.sh

SOFT_DIR=/var/lib/tesmoravpn
DESKTOP_USER=""
DESKTOP_UID=""

# The user this bring-up serves: the one sudo or polkit names, and only
# when the state directory it was rendered for is that user's own.
find_desktop_user() {
  local user="" uid=""
  if [[ -n "${SUDO_USER:-}" && "${SUDO_USER}" != "root" ]]; then
    user="$SUDO_USER"
    uid="${SUDO_UID:-}"
  elif [[ "${PKEXEC_UID:-}" =~ ^[0-9]+$ ]]; then
    uid="$PKEXEC_UID"
    user="$(getent passwd -- "$uid" 2>/dev/null | head -n 1 | cut -d: -f1)"
  fi
  DESKTOP_USER=""
  DESKTOP_UID=""
  [[ "$user" =~ ^[A-Za-z_][A-Za-z0-9_-]{0,31}$ ]] || return 0
  [[ "$uid" =~ ^[0-9]+$ ]] || return 0
  [[ "$(id -u -- "$user" 2>/dev/null)" == "$uid" ]] || return 0
  [[ "$RUNTIME_DIR" == "/var/lib/tesmoravpn/state/$uid" ]] || return 0
  DESKTOP_USER="$user"
  DESKTOP_UID="$uid"
}

# Root files appear whole, with their final owner and mode, or not at all.
install_root_file() {
  local target="$1" mode="$2" tmp=""
  tmp="$(mktemp "$(dirname -- "$target")/.$(basename -- "$target").XXXXXX")" || return 1
  if cat >"$tmp" && chmod "$mode" "$tmp" && chown root:root "$tmp" && mv -f -- "$tmp" "$target"; then
    return 0
  fi
  rm -f -- "$tmp"
  return 1
}

install_helpers() {
  install -d -o root -g root -m 0755 "$SOFT_DIR"
  find_desktop_user
  install_root_file "$SOFT_DIR/cleanup-killswitch.sh" 755 <<'SOFT_CLEANUP'
#@script cleanup-killswitch.sh
SOFT_CLEANUP
  install_root_file "$SOFT_DIR/path-adapt.sh" 755 <<'SOFT_PATH'
#@script path-adapt.sh
SOFT_PATH
  install_root_file "$SOFT_DIR/recover-swap.sh" 755 <<'RECOVER_SWAP'
#@script recover-swap.sh
RECOVER_SWAP
  rm -f "$SOFT_DIR/peer-check.sh" /etc/NetworkManager/dispatcher.d/50-tesmoravpn
  [[ -n "$DESKTOP_USER" ]] || return 0
  install_root_file "$SOFT_DIR/teardown.sh" 755 <<'SOFT_TEARDOWN'
#@script teardown.sh
SOFT_TEARDOWN
  printf '%s ALL=(root) NOPASSWD: %s, %s, %s, %s\n' "$DESKTOP_USER" \
    "$SOFT_DIR/path-adapt.sh" "$SOFT_DIR/teardown.sh" "$SOFT_DIR/recover-swap.sh" "$SOFT_DIR/reconnect.sh" |
    install_root_file /etc/sudoers.d/tesmoravpn-soft 440
}

bringup_main() {
  # The tunnel steps are not in this build: refuse before changing anything.
  : "$WG_GO" "$UAPI" "$WG_CONF" "$PID_FILE" "$STEALTH_PID_FILE" "$WSTUNNEL" "$STEALTH_REMOTE" \
    "$STEALTH_PREFIX" "$DNS_BACKUP" "$ADDR" "$DNS" "$ENDPOINT" "$ENDPOINT_LAN" "$ENDPOINT_WAN" \
    "$IFACE_NAME" "$KILLSWITCH_TABLE" "$KILLSWITCH_CHAIN" "$IFACE" "$ENGINE" "$DESKTOP_UID"
  echo "Could not start the tunnel. Try connecting again." >&2
  return 1
}

bringup_main
