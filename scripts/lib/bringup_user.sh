# Whom the bring-up serves: the desktop user sudo or polkit names, and the
# owner of the state directory it was rendered for.

# The user this bring-up serves: the one sudo or polkit names, and only
# when the state directory it was rendered for is that user's own.
find_desktop_user() {
  local user="" uid=""
  if [[ -n "${SUDO_USER:-}" && "${SUDO_USER}" != "root" ]]; then
    user="$SUDO_USER"
    uid="${SUDO_UID:-}"
  elif [[ "${PKEXEC_UID:-}" =~ ^[0-9]+$ ]]; then
    uid="$PKEXEC_UID"
    # The state directory's owner was looked up already; most often it is
    # the same user.
    if [[ -n "$STATE_USER" && "$uid" == "$STATE_UID" ]]; then
      user="$STATE_USER"
    else
      user="$(getent passwd -- "$uid" 2>/dev/null)"
      user="${user%%:*}"
    fi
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

# The owner of the runtime files: the user whose state directory this
# bring-up was rendered for.
find_state_uid() {
  local uid="${RUNTIME_DIR##*/}" gid=""
  local -a pw=()
  STATE_UID=""
  STATE_GID=""
  STATE_USER=""
  [[ "$RUNTIME_DIR" == "/var/lib/tesmoravpn/state/$uid" && "$uid" =~ ^[0-9]{1,10}$ ]] || return 0
  IFS=: read -ra pw <<<"$(getent passwd -- "$uid" 2>/dev/null)"
  [[ -n "${pw[0]:-}" ]] || return 0
  gid="${pw[3]:-}"
  STATE_UID="$uid"
  STATE_USER="${pw[0]}"
  [[ "$gid" =~ ^[0-9]+$ ]] && STATE_GID="$gid"
}

# Runs a command as the state directory's user: root never writes or
# removes a path inside a directory the user controls.
as_state_user() {
  [[ -n "$STATE_UID" && -n "$STATE_GID" ]] || return 1
  if [[ "$STATE_UID" == 0 ]]; then
    env -i PATH=/usr/bin:/bin "$@"
    return
  fi
  within 5 setpriv --reuid="$STATE_UID" --regid="$STATE_GID" --init-groups -- env -i PATH=/usr/bin:/bin "$@"
}
