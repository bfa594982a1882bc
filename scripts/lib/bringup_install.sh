# What the bring-up keeps in root's own directory: its logs, root's copies
# of the engines, and the sudo rule for the prompt-less helpers.

# Logs live where only root can plant or read anything: no user can turn
# a log name into a link to a file root would then overwrite.
open_logs() {
  local dir="" log=""
  # Root's directories and the helpers the end installs, in one look: most
  # runs find all of them in place, and only this script writes them.
  look_at_root_files "$SOFT_DIR" "$LOG_DIR" "$BIN_DIR" "$SOFT_DIR/cleanup-killswitch.sh" "$SOFT_DIR/path-adapt.sh" \
    "$SOFT_DIR/recover-swap.sh" "$SOFT_DIR/teardown.sh" /etc/sudoers.d/tesmoravpn-soft "$SOFT_DIR/handshake.sh" \
    "$SOFT_DIR/helpers.stamp"
  root_dir "$SOFT_DIR" 755 && root_dir "$LOG_DIR" 700 && dir="$LOG_DIR/"
  # Without such a directory nothing is logged at all.
  LOG_kernel="${dir:-/dev/null}${dir:+tesmora-wg-kernel.log}"
  LOG_go="${dir:-/dev/null}${dir:+tesmora-wg-go.log}"
  LOG_addr="${dir:-/dev/null}${dir:+tesmora-wg-addr.log}"
  LOG_handshake="${dir:-/dev/null}${dir:+tesmora-wg-handshake.log}"
  LOG_killswitch_error="${dir:-/dev/null}${dir:+tesmora-wg-killswitch-error.log}"
  LOG_killswitch_v6_error="${dir:-/dev/null}${dir:+tesmora-wg-killswitch-v6-error.log}"
  LOG_dns="${dir:-/dev/null}${dir:+tesmora-wg-dns.log}"
  LOG_dns_error="${dir:-/dev/null}${dir:+tesmora-wg-dns-error.log}"
  LOG_egress="${dir:-/dev/null}${dir:+tesmora-wg-egress.log}"
  LOG_egress_error="${dir:-/dev/null}${dir:+tesmora-wg-egress-error.log}"
  LOG_script="${dir:-/dev/null}${dir:+tesmora-wg-bringup.log}"
  [[ -n "$dir" ]] || return 0
  umask 077
  for log in "$LOG_script" "$LOG_kernel" "$LOG_go" "$LOG_addr" "$LOG_handshake" "$LOG_killswitch_error" \
    "$LOG_killswitch_v6_error" "$LOG_dns" "$LOG_dns_error" "$LOG_egress" "$LOG_egress_error"; do
    : >"$log"
  done
  umask 022
}

# Status 0 when PATH is absolute, has no ".", ".." or empty part, and no
# part of it is a link.
plain_path() {
  local path="${1:-}" part="" rest=""
  [[ "$path" == /?* && "$path" != *//* && "$path" != */ ]] || return 1
  rest="${path#/}"
  while [[ -n "$rest" ]]; do
    part="${rest%%/*}"
    [[ "$part" != . && "$part" != .. ]] || return 1
    [[ "$rest" == */* ]] && rest="${rest#*/}" || rest=""
  done
  rest="$path"
  while [[ -n "$rest" ]]; do
    [[ -L "$rest" ]] && return 1
    rest="${rest%/*}"
  done
  return 0
}

# ENGINE_COPY = root's copy of the engine SRC, as NAME in root's own
# directory.
# The source must be world-readable and executable, so the copy shows no
# one anything they could not read already. A source its user could swap
# (a build tree, an unpacked archive) is copied only in a run an
# administrator approved; a prompt-less replay through sudo keeps the copy
# made then, so the sudo rule never turns such a file into a root program.
install_engine() {
  local src="${1:-}" name="$2" real="" line="" meta="" size="" dest="$BIN_DIR/$2" tmp="" have=""
  local stamp="$BIN_DIR/.$2.stamp" from="" src_id="" dest_id=""
  ENGINE_COPY=""
  [[ -n "$src" ]] || return 1
  # A plain absolute path with no link on the way is its own real path.
  real="$src"
  if ! plain_path "$src"; then
    real="$(realpath -e -- "$src" 2>/dev/null)" || return 1
  fi
  [[ -f "$real" ]] || return 1
  root_dir "$SOFT_DIR" 755 && root_dir "$BIN_DIR" 755 || return 1
  [[ -L "$dest" ]] && rm -f -- "$dest"
  # The source and the copy in one look: owner, group, mode and size, and
  # which file each is (device, inode and change time).
  while IFS= read -r line; do
    [[ -z "$meta" && "$line" == "$real|"* ]] && meta="${line#"$real|"}" && continue
    [[ "$line" == "$dest|"* ]] && have="${line#"$dest|"}"
  done < <(stat -c '%n|%u %g %a %s|%d:%i:%.9Z' -- "$real" "$dest" 2>/dev/null)
  src_id="${meta##*|}"
  dest_id="${have##*|}"
  have="${have%|*}"
  read -r _ _ meta size <<<"${meta%|*}"
  [[ "$meta" =~ ^[0-7]{3,4}$ && "$size" =~ ^[0-9]+$ ]] || return 1
  (((8#$meta & 8#005) == 8#005)) || return 1
  ((size <= 67108864)) || return 1
  if [[ -n "${SUDO_USER:-}" && "$SUDO_USER" != root ]] && ! stealth_engine_ok "$real"; then
    [[ -f "$dest" && "$have" == "0 0 755 "* ]] || return 1
    ENGINE_COPY="$dest"
    return 0
  fi
  # The stamp names the source file the copy was made from and the copy
  # itself: when both are still those very files (any write moves a
  # file's change time), the copy needs no second read.
  if [[ -f "$dest" && "$have" == "0 0 755 "* ]]; then
    [[ -f "$stamp" && ! -L "$stamp" ]] && IFS= read -r from <"$stamp"
    if [[ "$src_id" == *:*:* && "$dest_id" == *:*:* && "$from" == "$real|$src_id|$dest_id" ]]; then
      ENGINE_COPY="$dest"
      return 0
    fi
    if cmp -s -- "$real" "$dest"; then
      ENGINE_COPY="$dest"
      engine_stamp "$stamp" "$real" "$src_id" "$dest_id"
      return 0
    fi
  fi
  tmp="$(mktemp "$BIN_DIR/.$name.XXXXXX")" || return 1
  if timeout 20 head -c 67108865 -- "$real" >"$tmp" && cmp -s -- "$real" "$tmp" &&
    chmod 755 "$tmp" && chown root:root "$tmp" && mv -f -- "$tmp" "$dest"; then
    ENGINE_COPY="$dest"
    engine_stamp "$stamp" "$real" "$src_id" "$(stat -c '%d:%i:%.9Z' -- "$dest" 2>/dev/null)"
    return 0
  fi
  rm -f -- "$tmp"
  return 1
}

# engine_stamp STAMP SOURCE SOURCE_ID COPY_ID: records which source file
# the copy in place is; without both identities nothing is recorded.
engine_stamp() {
  if [[ "$3" == *:*:* && "$4" == *:*:* ]]; then
    install_root_text "$1" 644 "$2|$3|$4"$'\n' && return 0
  fi
  [[ -e "$1" || -L "$1" ]] && rm -f -- "$1"
  return 0
}

# sudo skips a drop-in it cannot parse, or refuses to run at all: only a
# checked file is put in place. The user is named by number: sudoers reads
# some valid user names (ALL, for one) as its own keywords.
install_sudoers_dropin() {
  local tmp="" rule=""
  [[ "$DESKTOP_UID" =~ ^[0-9]+$ ]] || return 0
  printf -v rule '#%s ALL=(root) NOPASSWD: %s, %s, %s, %s\n' "$DESKTOP_UID" \
    "$SOFT_DIR/path-adapt.sh" "$SOFT_DIR/teardown.sh" "$SOFT_DIR/recover-swap.sh" "$SOFT_DIR/reconnect.sh"
  root_file_holds /etc/sudoers.d/tesmoravpn-soft 440 "$rule" && return 0
  tmp="$(mktemp /etc/sudoers.d/.tesmoravpn-soft.XXXXXX)" || return 0
  if printf '%s' "$rule" >"$tmp" &&
    chmod 440 "$tmp" && chown root:root "$tmp" && { ! command -v visudo >/dev/null 2>&1 || visudo -cqf "$tmp" >/dev/null 2>&1; }; then
    mv -f -- "$tmp" /etc/sudoers.d/tesmoravpn-soft && return 0
  fi
  rm -f -- "$tmp"
  return 0
}
