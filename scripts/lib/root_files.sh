# Root's own files and directories: a file appears whole, with its final
# owner and mode, or not at all, and one already in place as it should be
# is left alone. Used by the bring-up for what it installs and by the
# handshake publisher's installer.
# shellcheck disable=SC2034 # ROOT_FILE_ID is read by the bring-up's stamp of its helpers
declare -gA ROOT_DIR_OK=() ROOT_FILE_META=() ROOT_FILE_SIZE=() ROOT_FILE_ID=()

# Root files appear whole, with their final owner and mode, or not at all.
# One already in place with that content, owner and mode stays as it is:
# most connects find every helper there from the one before.
install_root_file() {
  local text=""
  # Taken in whole by bash itself (its read would take a small here-document
  # a byte at a time). That drops the trailing newlines: each helper ends
  # with exactly one, which is put back.
  text="$(</dev/stdin)" || return 1
  install_root_text "$1" "$2" "$text"$'\n'
}

# install_root_text TARGET MODE TEXT: install_root_file with the text at
# hand.
install_root_text() {
  local target="$1" mode="$2" text="$3" tmp=""
  [[ "$target" == /?*/* && "$mode" =~ ^[0-7]{3}$ && -n "$text" ]] || return 1
  if root_file_holds "$target" "$mode" "$text"; then
    return 0
  fi
  new_file_beside "$target" || return 1
  tmp="$NEW_FILE"
  # Made by root under umask 022: root's, mode 644, unless the directory
  # hands down its group.
  if printf '%s' "$text" >"$tmp" && { [[ "$mode" == 644 ]] || chmod "$mode" "$tmp"; } &&
    { [[ ! -g "${target%/*}" ]] || chown root:root "$tmp"; } && mv -fT -- "$tmp" "$target"; then
    return 0
  fi
  rm -f -- "$tmp"
  return 1
}

# Status 0 when FILE is a regular file of root's, of MODE, holding TEXT.
root_file_holds() {
  local file="$1" mode="$2" text="$3" old="" meta="" size="" rest="" LC_ALL=C
  [[ -f "$file" && ! -L "$file" ]] || return 1
  meta="${ROOT_FILE_META[$file]:-}" size="${ROOT_FILE_SIZE[$file]:-}"
  if [[ -n "$meta" && -n "$size" ]]; then
    [[ "$meta" == "0 0 $mode" && "$size" == "${#text}" ]] || return 1
    # Taken in whole by bash itself, in large blocks (its read builtin
    # would take a helper of a few hundred kilobytes a byte at a time).
    # That drops the trailing newlines: with the sizes equal, the text's
    # own trailing newlines stand for them.
    old="$(<"$file")"
    [[ "$old" == "${text:0:${#old}}" ]] || return 1
    rest="${text:${#old}}"
    [[ -z "${rest//$'\n'/}" ]]
    return
  fi
  # Not looked at before (a small record): the content first, as a file
  # that changed needs no further look.
  IFS= read -r -d '' old <"$file" || true
  [[ "$old" == "$text" ]] || return 1
  meta="$(stat -c '%u %g %a' -- "$file" 2>/dev/null)"
  [[ "$meta" == "0 0 $mode" ]]
}

# Owner, group, mode and size of root's FILEs, and their identity (device,
# inode and change time, which no one can set back), in one look, for
# root_file_holds (a file of root's in a directory of root's stays as it
# is meanwhile).
# shellcheck disable=SC2034 # ROOT_FILE_ID is read by the bring-up's stamp of its helpers
look_at_root_files() {
  local line="" name="" rest=""
  ROOT_FILE_META=() ROOT_FILE_SIZE=() ROOT_FILE_ID=()
  while IFS= read -r line; do
    name="${line%|*|*|*}" rest="${line:${#name}+1}"
    ROOT_FILE_META["$name"]="${rest%%|*}"
    rest="${rest#*|}"
    ROOT_FILE_SIZE["$name"]="${rest%|*}"
    ROOT_FILE_ID["$name"]="${rest#*|}"
  done < <(stat -c '%n|%u %g %a|%s|%d:%i:%.9Z' -- "$@" 2>/dev/null)
}

# A directory only root may change (MODE), replaced when something else
# sits at its name.
root_dir() {
  local dir="$1" mode="$2" meta=""
  # Checked once a run: only root can change it afterwards.
  [[ "${ROOT_DIR_OK[$dir]:-}" == "$mode" ]] && return 0
  # Looked at with the others at the start, when it was there then.
  meta="${ROOT_FILE_META[$dir]:-}"
  [[ -n "$meta" || ! -d "$dir" ]] || meta="$(stat -c '%u %g %a' -- "$dir" 2>/dev/null)"
  if ! [[ -d "$dir" && ! -L "$dir" && "$meta" == "0 0 $mode" ]]; then
    if [[ -L "$dir" || (-e "$dir" && ! -d "$dir") ]]; then
      rm -f -- "$dir" || return 1
    fi
    install -d -o root -g root -m "$mode" "$dir" || return 1
    [[ "$(stat -c '%u %a' -- "$dir" 2>/dev/null)" == "0 $mode" ]] || return 1
  fi
  ROOT_DIR_OK[$dir]="$mode"
}
