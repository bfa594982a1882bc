# DNS apply and restore: the tunnel's resolver while it is up, and the
# physical links' own settings back afterwards. Only links recorded here
# are ever restored; virtual links are never handed to resolvectl.
dns_link_name_ok() {
  iface_name_ok "${1:-}" || return 1
  case "$1" in
    lo | "$IFACE_NAME" | tailscale0 | docker0 | tun0 | wg0) return 1 ;;
    tailscale* | docker* | veth* | br-* | virbr* | tun* | wg* | zt* | ifb*) return 1 ;;
  esac
  return 0
}

remember_dns_link() {
  local file="${1:-}" link="${2:-}"
  dns_link_name_ok "$link" || return 0
  [[ -n "$file" ]] || return 0
  if [[ -f "$file" && ! -L "$file" ]] && grep -qxF -- "$link" "$file" 2>/dev/null; then
    return 0
  fi
  [[ -L "$file" ]] && return 0
  { printf '%s\n' "$link" >>"$file"; } 2>/dev/null
  return 0
}

remember_gw_if() {
  local file="${1:-}" link="${2:-}" meta="" tmp="" line="" found=0
  dns_link_name_ok "$link" || return 0
  [[ "$file" == *.links ]] || return 0
  meta="${file%.links}"
  [[ -n "$meta" && ! -L "$meta" ]] || return 0
  if [[ -e "$meta" ]]; then
    [[ -f "$meta" ]] || return 0
    tmp="$(mktemp "$meta.XXXXXX" 2>/dev/null)" || return 0
    if {
      while IFS= read -r line || [[ -n "$line" ]]; do
        if [[ "$line" == gw_if=* ]]; then
          printf 'gw_if=%s\n' "$link"
          found=1
        else
          printf '%s\n' "$line"
        fi
      done <"$meta" &&
        if ((found == 0)); then printf 'gw_if=%s\n' "$link"; fi
    } >"$tmp" 2>/dev/null && { chown root:root "$tmp" 2>/dev/null || [[ "$(id -u)" != 0 ]]; } &&
      chmod 0644 "$tmp" 2>/dev/null &&
      mv -f -- "$tmp" "$meta" 2>/dev/null; then
      return 0
    fi
    rm -f -- "$tmp"
    return 0
  fi
  # A new file under every script's umask 022: 0644.
  { printf 'gw_if=%s\n' "$link" >"$meta"; } 2>/dev/null
  return 0
}

dns_run() {
  local secs="${1:-5}"
  shift
  (($# > 0)) || return 0
  within "$secs" "$@" >/dev/null 2>&1
  return 0
}

apply_tunnel_dns() {
  local dns="${1:-}" underlay="${2:-}" links="${3:-}" asked="" domain="" route="" off=""
  [[ "$dns" =~ ^[0-9A-Fa-f:.]+$ ]] || return 1
  command -v resolvectl >/dev/null 2>&1 || return 1
  # Whether the uplink has servers of its own is asked meanwhile: a link
  # with none sends no query anywhere, and the resolver already reads it as
  # off the default route, so it is left untouched (an explicit setting
  # could never be taken back exactly: only a revert of every setting
  # unsets one).
  if dns_link_name_ok "$underlay"; then
    link_has_dns_servers "$underlay" &
    asked=$!
  fi
  if ! within 5 resolvectl dns "$IFACE_NAME" "$dns" >/dev/null 2>&1; then
    [[ -z "$asked" ]] || wait "$asked"
    return 1
  fi
  # Once the server is taken, the rest are independent settings: asked for
  # at once, and the caches flushed when all are in.
  within 5 resolvectl domain "$IFACE_NAME" '~.' >/dev/null 2>&1 &
  domain=$!
  within 5 resolvectl default-route "$IFACE_NAME" true >/dev/null 2>&1 &
  route=$!
  if [[ -n "$asked" ]]; then
    remember_gw_if "$links" "$underlay"
    if wait "$asked"; then
      # Recorded before its route goes off: a crash in between still
      # leaves a name to restore.
      remember_dns_link "$links" "$underlay"
      within 5 resolvectl default-route "$underlay" false >/dev/null 2>&1 &
      off=$!
    fi
  fi
  wait "$domain" "$route" ${off:+"$off"}
  dns_run 5 resolvectl flush-caches
  return 0
}

link_default_route_off() {
  local out=""
  dns_link_name_ok "${1:-}" || return 1
  command -v resolvectl >/dev/null 2>&1 || return 1
  out="$(within 5 resolvectl status "$1" 2>/dev/null)"
  [[ -n "$out" && "$out" == *-DefaultRoute* ]]
}

# Whether the resolver has DNS servers of its own for LINK.
link_has_dns_servers() {
  local out=""
  dns_link_name_ok "${1:-}" || return 1
  command -v resolvectl >/dev/null 2>&1 || return 1
  out="$(within 5 resolvectl status "$1" 2>/dev/null)" || return 1
  [[ "$out" =~ DNS\ Servers:\ [0-9A-Fa-f:.] ]]
}

# Gives LINK the default route back when this program took it away: LINKS
# names it, or (a record from before links were recorded) it has servers.
give_link_route_back() {
  local links="${1:-}" link="${2:-}"
  dns_link_name_ok "$link" || return 0
  if [[ -n "$links" && -f "$links" && ! -L "$links" ]] && grep -qxF -- "$link" "$links" 2>/dev/null ||
    link_has_dns_servers "$link"; then
    dns_run 3 resolvectl default-route "$link" true
  fi
  return 0
}

# Only the flag this program cleared is given back: a full revert would drop
# the resolvers the network configured itself.
restore_link_dns() {
  dns_link_name_ok "${1:-}" || return 0
  dns_run 5 resolvectl default-route "$1" true
  link_default_route_off "$1" && dns_run 15 nmcli device reapply "$1"
  return 0
}

# A bind mount over /etc/resolv.conf (containers, some sandboxes) cannot
# be renamed over: EBUSY.
resolv_conf_mounted() {
  awk '$5 == "/etc/resolv.conf" { found = 1 } END { exit !found }' /proc/self/mountinfo 2>/dev/null
}

# Whether /etc/resolv.conf still holds the fallback's own replacement: one
# "nameserver" line and nothing else.
resolv_conf_ours() {
  local line="" size=""
  [[ -f /etc/resolv.conf && ! -L /etc/resolv.conf ]] || return 1
  IFS= read -r line </etc/resolv.conf 2>/dev/null || return 1
  [[ "$line" =~ ^nameserver\ [0-9A-Fa-f:.]+$ ]] || return 1
  size="$(wc -c </etc/resolv.conf 2>/dev/null)"
  [[ "$size" == "$((${#line} + 1))" ]]
}

# The target of the link PATH, byte for byte (a command substitution would
# drop trailing newlines).
resolv_link_target() {
  local out=""
  [[ -L "${1:-}" ]] || return 1
  out="$(readlink -- "$1" 2>/dev/null && printf x)" || return 1
  out="${out%x}"
  out="${out%$'\n'}"
  [[ -n "$out" ]] || return 1
  printf '%s' "$out"
}

# The link target a backup recorded in FILE (written with one newline after
# it).
resolv_saved_target() {
  local target=""
  [[ -f "${1:-}" && ! -L "$1" ]] || return 1
  IFS= read -r -d '' target <"$1" 2>/dev/null
  target="${target%$'\n'}"
  [[ -n "$target" ]] || return 1
  printf '%s' "$target"
}

# "SIZE SHA256" of FILE.
resolv_conf_sum() {
  local size="" sum=""
  [[ -f "${1:-}" && ! -L "$1" ]] || return 1
  size="$(stat -c %s -- "$1" 2>/dev/null)"
  sum="$(sha256sum <"$1" 2>/dev/null)"
  sum="${sum%% *}"
  [[ "$size" =~ ^[0-9]+$ && "$sum" =~ ^[0-9a-f]{64}$ ]] || return 1
  printf '%s %s\n' "$size" "$sum"
}

# The record a backup is made with: MODE UID GID of /etc/resolv.conf (of
# the link itself when it is one), then SIZE SHA256 of the copy, so that
# a restore gives back the owner and mode too and can tell the copy from
# a file damaged after it was made.
resolv_saved_record() {
  local record=""
  [[ -f "${1:-}" && ! -L "$1" ]] || return 1
  IFS= read -r record <"$1" 2>/dev/null
  [[ "$record" =~ ^[0-7]{3,4}\ [0-9]+\ [0-9]+\ [0-9]+\ [0-9a-f]{64}$ ]] || return 1
  printf '%s\n' "$record"
}

# Gives FILE the mode and owner RECORD names ("MODE UID GID …"), or, with
# none, those of the /etc/resolv.conf it replaces (of its target when that
# is a link), or 0644 when there is none.
resolv_conf_attributes() {
  local file="$1" record="${2:-}" mode="" uid="" gid=""
  if [[ -n "$record" ]]; then
    read -r mode uid gid _ <<<"$record"
    chown -- "$uid:$gid" "$file" 2>/dev/null && chmod -- "$mode" "$file" 2>/dev/null
    return
  fi
  if [[ -e /etc/resolv.conf ]]; then
    chmod --reference=/etc/resolv.conf -- "$file" 2>/dev/null &&
      chown --reference=/etc/resolv.conf -- "$file" 2>/dev/null
    return
  fi
  chmod 0644 -- "$file" 2>/dev/null
}

# Writes FILE's bytes over /etc/resolv.conf by a rename, so that nothing is
# ever written through a link and no reader sees half a file; the new file
# gets the mode and owner RECORD names, or the old one's. With LINK_FILE
# holding a link target, the link itself is put back instead. A mount
# point is written in place.
resolv_conf_put() {
  local from="${1:-}" link_file="${2:-}" record="${3:-}" target="" tmp="" uid="" gid=""
  [[ -f "$from" && ! -L "$from" ]] || return 1
  if resolv_conf_mounted; then
    [[ -f /etc/resolv.conf && ! -L /etc/resolv.conf ]] || return 1
    { cat -- "$from" >/etc/resolv.conf; } 2>/dev/null
    return
  fi
  if [[ -n "$link_file" ]] && target="$(resolv_saved_target "$link_file")"; then
    tmp="/etc/.resolv.conf.tesmora.$$"
    rm -f -- "$tmp"
    if ln -s -- "$target" "$tmp" 2>/dev/null; then
      if [[ -n "$record" ]]; then
        read -r _ uid gid _ <<<"$record"
        chown -h -- "$uid:$gid" "$tmp" 2>/dev/null || { rm -f -- "$tmp"; return 1; }
      fi
      mv -Tf -- "$tmp" /etc/resolv.conf 2>/dev/null && return 0
    fi
    rm -f -- "$tmp"
    return 1
  fi
  tmp="$(mktemp /etc/.resolv.conf.XXXXXX 2>/dev/null)" || return 1
  if cat -- "$from" >"$tmp" 2>/dev/null && resolv_conf_attributes "$tmp" "$record" &&
    mv -Tf -- "$tmp" /etc/resolv.conf 2>/dev/null; then
    return 0
  fi
  rm -f -- "$tmp"
  return 1
}

# Whether /etc/resolv.conf holds what BACKUP saved: its link, or, in a
# file or on a mount point, its bytes.
resolv_conf_is() {
  local backup="${1:-}" target=""
  if ! resolv_conf_mounted && [[ -e "$backup.link" || -L "$backup.link" ]]; then
    target="$(resolv_saved_target "$backup.link")" || return 1
    [[ "$(resolv_link_target /etc/resolv.conf)" == "$target" ]]
    return
  fi
  [[ -f /etc/resolv.conf && ! -L /etc/resolv.conf ]] && cmp -s -- "$backup" /etc/resolv.conf
}

# Gives back the /etc/resolv.conf that BACKUP saved, whatever its content.
# Status 0 when it is back (or there is nothing to give back), 1 when it
# could not be written, 2 when BACKUP is no copy this program finished or
# differs from its record: damaged, it holds nothing of the user's file.
resolv_conf_restore() {
  local backup="${1:-}" record="" sum=""
  [[ -n "$backup" ]] || return 0
  [[ -e "$backup" || -L "$backup" ]] || return 0
  [[ -f "$backup" && ! -L "$backup" ]] || return 2
  record="$(resolv_saved_record "$backup.attr")" || return 2
  sum="$(resolv_conf_sum "$backup")" || return 1
  [[ "${record#* * * }" == "$sum" ]] || return 2
  resolv_conf_is "$backup" && return 0
  resolv_conf_put "$backup" "$backup.link" "$record" && resolv_conf_is "$backup" && return 0
  return 1
}

# Where resolvectl cannot be used: /etc/resolv.conf is replaced by one
# nameserver line, but only once a verified copy of the original is kept,
# with its link, mode and owner. An existing backup is kept only while
# /etc/resolv.conf still holds this replacement: a second bring-up without
# a teardown must not save its own replacement as "the original", and a
# backup left from an older network must not come back over the resolver
# of the current one.
resolver_fallback() {
  local dns="${1:-}" backup="${2:-}" tmp="" line="" record="" sum="" made=0 status=1
  [[ "$dns" =~ ^[0-9A-Fa-f:.]+$ && -n "$backup" ]] || return 1
  if [[ -L "$backup" || (-e "$backup" && ! -f "$backup") ]] || ! resolv_conf_ours; then
    rm -f -- "$backup" "$backup.link" "$backup.attr" 2>/dev/null
  fi
  if [[ ! -e "$backup" ]]; then
    rm -f -- "$backup.link" "$backup.attr" 2>/dev/null
    # Only a regular file (through a link, too) has content to keep.
    [[ -f /etc/resolv.conf ]] || return 1
    tmp="$(mktemp "$backup.XXXXXX" 2>/dev/null)" || return 1
    record="$(stat -c '%a %u %g' -- /etc/resolv.conf 2>/dev/null)"
    if ! { cat -- /etc/resolv.conf >"$tmp" && cmp -s -- /etc/resolv.conf "$tmp"; } 2>/dev/null ||
      ! sum="$(resolv_conf_sum "$tmp")" || [[ ! "$record" =~ ^[0-7]{3,4}\ [0-9]+\ [0-9]+$ ]]; then
      rm -f -- "$tmp"
      return 1
    fi
    if [[ -L /etc/resolv.conf ]]; then
      if ! line="$(resolv_link_target /etc/resolv.conf)" || ! { printf '%s\n' "$line" >"$backup.link"; } 2>/dev/null; then
        rm -f -- "$tmp" "$backup.link"
        return 1
      fi
    fi
    if ! { printf '%s %s\n' "$record" "$sum" >"$backup.attr"; } 2>/dev/null ||
      ! mv -f -- "$tmp" "$backup" 2>/dev/null; then
      rm -f -- "$tmp" "$backup.link" "$backup.attr"
      return 1
    fi
    made=1
  fi
  if tmp="$(mktemp "$backup.XXXXXX" 2>/dev/null)"; then
    { printf 'nameserver %s\n' "$dns" >"$tmp"; } 2>/dev/null && resolv_conf_put "$tmp" ""
    status=$?
    rm -f -- "$tmp"
  fi
  # A backup of a file that was never replaced is no record of anything;
  # one whose original a failed write damaged (in place, on a mount point)
  # stays for the restore.
  if ((status != 0 && made)) && resolv_conf_is "$backup"; then
    rm -f -- "$backup" "$backup.link" "$backup.attr"
  fi
  return "$status"
}

restore_tesmora_dns() {
  local links="${1:-}" backup="${2:-}" meta="${3:-}" extra="${4:-}" line="" l="" seen="" stuck=0
  local -a list=()
  if [[ -n "$links" && -f "$links" && ! -L "$links" ]]; then
    while IFS= read -r line || [[ -n "$line" ]]; do
      dns_link_name_ok "$line" || continue
      [[ " $seen " == *" $line "* ]] && continue
      list+=("$line")
      seen+=" $line"
    done <"$links"
  fi
  # The last link named in the record is restored too, unless it has no
  # server: then no bring-up took its route away.
  if dns_link_name_ok "$extra" && [[ " $seen " != *" $extra "* ]] && link_has_dns_servers "$extra"; then
    list+=("$extra")
  fi
  dns_run 5 resolvectl revert "$IFACE_NAME"
  for l in "${list[@]}"; do restore_link_dns "$l"; done
  local put=0
  resolv_conf_restore "$backup"
  put=$?
  dns_run 5 resolvectl flush-caches
  for l in "${list[@]}"; do link_default_route_off "$l" && stuck=1; done
  if ((stuck)); then
    dns_run 20 systemctl reload NetworkManager
    for l in "${list[@]}"; do link_default_route_off "$l" && restore_link_dns "$l"; done
    stuck=0
    for l in "${list[@]}"; do link_default_route_off "$l" && stuck=1; done
  fi
  if ((stuck == 0)); then
    # The backup goes only once its content is back: DNS left broken after
    # a disconnect is a lock-out, and the user's file exists nowhere else.
    ((put != 1)) && [[ -n "$backup" ]] && rm -f -- "$backup" "$backup.link" "$backup.attr"
    [[ -n "$meta" ]] && rm -f -- "$meta" && forget_unfinished_rewrites "$meta"
    [[ -n "$links" ]] && rm -f -- "$links"
  fi
  if ((put == 1)); then
    echo "Could not restore /etc/resolv.conf; its saved copy is kept for the next try" >&2
    return 1
  fi
  return 0
}

# A helper ended by its time limit between writing a temporary copy of
# META and moving it into place leaves the copy; it goes with the record.
forget_unfinished_rewrites() {
  local meta="${1:-}" copy=""
  [[ "$meta" == /*/* ]] || return 0
  for copy in "$meta".?????? "${meta%/*}/.${meta##*/}".??????; do
    [[ "${copy##*.}" =~ ^[A-Za-z0-9]{6}$ ]] || continue
    [[ -f "$copy" || -L "$copy" ]] && rm -f -- "$copy" 2>/dev/null
  done
  return 0
}

# The addresses a release kept beside META (META.held) serve every rebuild
# of the session: a failed rebuild's undo leaves them, and only the
# session's end (Disconnect, Restore internet, a rebuild that wrote its
# own record) removes them.
forget_held_addresses() {
  [[ -n "${1:-}" ]] || return 0
  rm -f -- "$1.held" 2>/dev/null
  return 0
}
