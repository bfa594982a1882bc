# Handshake publisher: copies the newest handshake time to a file the
# desktop user may read, so that the control socket stays root-only. The
# WireGuard dump starts with the interface's private key: it is parsed
# here and never printed or logged.
# handshake_newest_to VAR DUMP: the newest handshake time of DUMP's peer
# lines (the fifth column), 0 when none. Taken apart in memory: the dump
# never goes through a pipe or a file of its own.
handshake_newest_to() {
  local _rest="${2:-}" _line="" _best=0 _v="" _k=0
  # The first line is the interface's own.
  [[ "$_rest" == *$'\n'* ]] && _rest="${_rest#*$'\n'}" || _rest=""
  while [[ -n "$_rest" ]]; do
    _line="${_rest%%$'\n'*}"
    [[ "$_rest" == *$'\n'* ]] && _rest="${_rest#*$'\n'}" || _rest=""
    for ((_k = 0; _k < 4; _k++)); do
      [[ "$_line" == *$'\t'* ]] || { _line=""; break; }
      _line="${_line#*$'\t'}"
    done
    _v="${_line%%$'\t'*}"
    [[ "$_v" =~ ^[0-9]{1,18}$ ]] || continue
    _v=$((10#$_v))
    ((_v > _best)) && _best="$_v"
  done
  printf -v "$1" '%s' "$_best"
}

# Without the wg tool the userspace engine is asked over its control
# socket (py/handshake_dump.py): the answer comes in the dump's columns
# with every key replaced.
handshake_uapi_dump() {
  command -v python3 >/dev/null 2>&1 || return 1
  python3 -I -S -c '
#@python handshake_dump.py
' "$IFACE_NAME" 2>/dev/null
}

handshake_dump() {
  if command -v wg >/dev/null 2>&1; then
    wg show "$IFACE_NAME" dump 2>/dev/null
  else
    handshake_uapi_dump
  fi
}

handshake_state_uid() {
  local dir="${1:-}" uid=""
  uid="${dir##*/}"
  [[ "$dir" == "/var/lib/tesmoravpn/state/$uid" && "$uid" =~ ^[0-9]{1,10}$ && "$uid" != 0 ]] || return 1
  getent passwd -- "$uid" >/dev/null 2>&1 || return 1
  printf '%s\n' "$uid"
}

handshake_log_once() {
  local msg="${1:-}"
  [[ "$msg" == "${HANDSHAKE_FAIL_LOGGED:-}" ]] && return 0
  HANDSHAKE_FAIL_LOGGED="$msg"
  if command -v logger >/dev/null 2>&1; then
    logger -t tesmoravpn-handshake -- "$msg" >/dev/null 2>&1
  fi
  return 0
}

write_handshake_file() {
  local dir="${1:-}" value="${2:-}" uid="${3:-}" tmp=""
  [[ "$value" =~ ^[0-9]{1,18}$ ]] || return 0
  [[ "$uid" =~ ^[0-9]+$ && -d "$dir" && ! -L "$dir" ]] || return 1
  [[ -e "$dir/iface" && ! -L "$dir/iface" ]] || return 0
  [[ -L "$dir/handshake" ]] && rm -f -- "$dir/handshake"
  if ! new_file_beside "$dir/handshake" 077; then
    handshake_log_once "could not publish the handshake file"
    return 1
  fi
  tmp="$NEW_FILE"
  # The owner changes on the private file only (made 0600): on the final
  # path it would follow a link planted there.
  if ! { printf '%s\n' "$((10#$value))" >"$tmp" && chown "$uid" "$tmp"; } 2>/dev/null; then
    rm -f -- "$tmp"
    handshake_log_once "could not publish the handshake file"
    return 1
  fi
  if [[ -f "$dir/iface" && ! -L "$dir/iface" ]]; then
    if mv -fT -- "$tmp" "$dir/handshake" 2>/dev/null; then
      HANDSHAKE_FAIL_LOGGED=""
      return 0
    fi
    rm -f -- "$tmp"
    handshake_log_once "could not publish the handshake file"
    return 1
  fi
  rm -f -- "$tmp"
  return 0
}

publish_watcher_once() {
  local dir="${1:-}" uid="${2:-}" value="" current="" dump=""
  if ! dump="$(handshake_dump)"; then
    handshake_log_once "could not read the handshake"
    return 0
  fi
  handshake_newest_to value "$dump"
  dump=""
  # A quiet tunnel hands out the same time for minutes: the file is only
  # replaced when it changed, so each step costs one read and no programs.
  if [[ "$value" =~ ^[0-9]{1,18}$ && -f "$dir/handshake" && ! -L "$dir/handshake" ]] &&
    read -r -n 24 current <"$dir/handshake" 2>/dev/null && [[ "$current" == "$((10#$value))" ]]; then
    HANDSHAKE_FAIL_LOGGED=""
    return 0
  fi
  write_handshake_file "$dir" "$value" "$uid"
  return 0
}

# The running tunnel's protection as the bring-up leaves it: the kill
# switch on the road it took (nft's table, or iptables' chains and their
# jumps for IPv4 and IPv6) and its routes (both halves into the tunnel,
# both blackhole defaults). A reload of the machine's own firewall or a
# route flush removes them from outside while the tunnel runs on. Root's
# handshake publisher looks every 2 s (one firewall listing; the routes
# from /proc, no program), and `path-adapt.sh guard` puts back what is
# missing from the tunnel's record. These functions go into the
# publisher's own copy whole (declare -f): they use nothing but
# IFACE_NAME and the tools they run.

# Status 0 while the kill switch stands in its tunnel form.
guard_firewall_ok() {
  local listing="" tool="" ch="" chain=TESMORAVPN_KILLSWITCH
  if command -v nft >/dev/null 2>&1; then
    listing="$(nft list chain inet tesmoravpn_killswitch output 2>/dev/null)" || return 1
    [[ "$listing" == *"oifname \"$IFACE_NAME\" accept"* && "$listing" == *'oifname != "lo" drop'* &&
      "$listing" == *"meta nfproto ipv6 drop"* ]]
    return
  fi
  command -v iptables >/dev/null 2>&1 || return 1
  for tool in iptables ip6tables; do
    if [[ "$tool" == ip6tables ]] && ! { [[ -e /proc/sys/net/ipv6/conf/all ]] && command -v ip6tables >/dev/null 2>&1; }; then
      continue
    fi
    ch="$chain"
    [[ "$tool" == ip6tables ]] && ch="${chain}_V6"
    listing=$'\n'"$("$tool" -S 2>/dev/null)"$'\n' || return 1
    [[ "$listing" == *$'\n'"-A OUTPUT -j $ch"$'\n'* && "$listing" == *$'\n'"-A $ch -o $IFACE_NAME -j ACCEPT"$'\n'* &&
      "$listing" == *$'\n'"-A $ch -j DROP"$'\n'* && "$listing" == *$'\n'"-A FORWARD -j ${ch}_FWD"$'\n'* &&
      "$listing" == *$'\n'"-A ${ch}_FWD -j DROP"$'\n'* ]] || return 1
  done
  return 0
}

# Status 0 while 0.0.0.0/1 and 128.0.0.0/1 lead into the tunnel and the
# blackhole defaults of metric 1 stand (IPv6's only where IPv6 is on).
# /proc lists them in the kernel's own hex: a blackhole has no device
# ("*") in IPv4, and the reject flag (0x200) in IPv6.
guard_routes_ok() {
  local seen=0
  local -a w=()
  [[ -r /proc/net/route ]] || return 1
  while read -r -a w; do
    if [[ "${w[0]}" == "$IFACE_NAME" && "${w[7]:-}" == 00000080 ]]; then
      [[ "${w[1]}" == 00000000 ]] && seen=$((seen | 1))
      [[ "${w[1]}" == 00000080 ]] && seen=$((seen | 2))
    elif [[ "${w[0]}" == "*" && "${w[1]}" == 00000000 && "${w[7]:-}" == 00000000 && "${w[6]:-}" == 1 ]]; then
      seen=$((seen | 4))
    fi
  done </proc/net/route
  if [[ -e /proc/sys/net/ipv6/conf/all ]]; then
    while read -r -a w; do
      [[ "${w[0]}" == 00000000000000000000000000000000 && "${w[1]}" == 00 && "${w[5]:-}" == 00000001 &&
        "${w[8]:-}" =~ ^[0-9a-f]{8}$ ]] || continue
      (((16#${w[8]} & 0x200) != 0)) && seen=$((seen | 8))
    done </proc/net/ipv6_route 2>/dev/null
  else
    seen=$((seen | 8))
  fi
  ((seen == 15))
}

# The publisher keeps nft's monitor running beside it (coprocess
# GUARD_MON): the firewall is listed again only once the ruleset changed,
# so a kill switch that stands costs nothing while nothing changes. Status
# 0 when a listing is due: until the kill switch was last found whole
# (GUARD_WHOLE, set by guard_watch), in the first steps (the monitor may
# still be subscribing), after a change, and at every look without a
# monitor (no nft, or it ended).
GUARD_WHOLE=0
GUARD_STEPS=0
guard_firewall_due() {
  local fd="${GUARD_MON[0]:-}" n=0
  ((GUARD_WHOLE && GUARD_STEPS++ >= 3)) || return 0
  [[ "$fd" =~ ^[0-9]+$ && -n "${GUARD_MON_PID:-}" ]] && running "$GUARD_MON_PID" || return 0
  read -r -t 0 -u "$fd" || return 1
  # Each event is a line or two; a burst is read up to a bound.
  while ((n++ < 4096)) && read -r -t 0.01 -u "$fd" _; do :; done
  return 0
}

# guard_watch DIR OWNER [unchanged]: one look at the tunnel's protection.
# With "unchanged" the firewall, whose ruleset did not change since it
# was last found whole, is not listed again. What is missing is put back
# by the installed helper, as for the owner; what could not be put back
# is said in DIR/guard ("lost") for the owner's window, which then tells
# them they are not protected.
guard_watch() {
  local dir="${1:-}" owner="${2:-}" name="" tmp=""
  local -a pw=()
  if [[ "${3:-}" != unchanged ]]; then
    GUARD_WHOLE=0
    guard_firewall_ok && GUARD_WHOLE=1
  fi
  if ((GUARD_WHOLE)) && guard_routes_ok; then
    [[ -e "$dir/guard" || -L "$dir/guard" ]] && rm -f -- "$dir/guard"
    return 0
  fi
  # Whatever the helper does, the next look lists the firewall again.
  GUARD_WHOLE=0
  IFS=: read -r -a pw <<<"$(getent passwd -- "$owner" 2>/dev/null | head -n 1)"
  name="${pw[0]:-}"
  if [[ "$name" =~ ^[A-Za-z_][A-Za-z0-9_.-]{0,31}$ && -f /var/lib/tesmoravpn/path-adapt.sh ]] &&
    SUDO_USER="$name" timeout -k 2 20 /bin/bash /var/lib/tesmoravpn/path-adapt.sh guard >/dev/null 2>&1 </dev/null; then
    [[ -e "$dir/guard" || -L "$dir/guard" ]] && rm -f -- "$dir/guard"
    return 0
  fi
  # The tunnel may have ended meanwhile: nothing is said of a tunnel
  # that is gone.
  [[ -f "$dir/iface" && ! -L "$dir/iface" ]] || return 0
  new_file_beside "$dir/guard" 022 || return 0
  tmp="$NEW_FILE"
  printf 'lost\n' >"$tmp" && chmod 644 "$tmp" && mv -fT -- "$tmp" "$dir/guard" && return 0
  rm -f -- "$tmp"
  return 0
}

# Status 0 when PID is root's publisher for DIR: its command line ends in
# the installed script and DIR, as whole words.
handshake_pid_is_publisher() {
  local pid="${1:-}" dir="${2:-}" line="" n=0
  local -a argv=() ids=()
  [[ "$pid" =~ ^[0-9]{1,9}$ && -n "$dir" && -r "/proc/$pid/status" ]] || return 1
  while IFS= read -r line; do
    [[ "$line" == Uid:* ]] || continue
    read -ra ids <<<"${line#Uid:}"
    break
  done <"/proc/$pid/status"
  [[ "${ids[0]:-}" == 0 && "${ids[1]:-}" == 0 ]] || return 1
  mapfile -d '' -t argv <"/proc/$pid/cmdline" 2>/dev/null || return 1
  n=${#argv[@]}
  ((n >= 2)) && [[ "${argv[n - 2]}" == /var/lib/tesmoravpn/handshake.sh && "${argv[n - 1]}" == "$dir" ]]
}

# HANDSHAKE_PID = the pid DIR's pid file names, checked; status 1 without.
handshake_recorded_pid() {
  local file="${1:-}/handshake.pid" pid=""
  HANDSHAKE_PID=""
  [[ -f "$file" && ! -L "$file" ]] || return 1
  read -r pid <"$file" || [[ -n "$pid" ]] || return 1
  [[ "$pid" =~ ^[0-9]{1,9}$ ]] || return 1
  HANDSHAKE_PID="$pid"
}

handshake_publisher_alive() {
  local dir="${1:-}"
  handshake_recorded_pid "$dir" || return 1
  handshake_pid_is_publisher "$HANDSHAKE_PID" "$dir"
}

# The publisher that holds DIR's lock although no pid file names it (the
# file was lost or damaged): found by its command line, so that a stop
# leaves nothing running. Without the interface file a publisher ends on
# its own; otherwise the lock is asked first, so the scan runs only while
# it is held.
handshake_unrecorded_pid() {
  local dir="${1:-}" lock="${1:-}/handshake.lock" p=""
  HANDSHAKE_PID=""
  [[ -f "$dir/iface" && -f "$lock" && ! -L "$lock" ]] && command -v flock >/dev/null 2>&1 || return 1
  flock -n "$lock" true 2>/dev/null && return 1
  for p in /proc/[0-9]*; do
    handshake_pid_is_publisher "${p#/proc/}" "$dir" && { HANDSHAKE_PID="${p#/proc/}"; return 0; }
  done
  return 1
}

stop_handshake_publisher() {
  local dir="${1:-}" pid="" n=0 target=""
  local -a gone=()
  [[ -n "$dir" && -d "$dir" && ! -L "$dir" ]] || return 0
  if { { handshake_recorded_pid "$dir" && handshake_pid_is_publisher "$HANDSHAKE_PID" "$dir"; } ||
    handshake_unrecorded_pid "$dir"; } && pid="$HANDSHAKE_PID"; then
    # Started through setsid it leads its own group: a sleep or wg child
    # goes with it.
    target="$pid"
    [[ "$(ps -o pgid= -p "$pid" 2>/dev/null | tr -d ' ')" == "$pid" ]] && target="-$pid"
    kill -TERM -- "$target" 2>/dev/null
    for ((n = 0; n < 10; n++)); do
      handshake_pid_is_publisher "$pid" "$dir" || break
      sleep 0.1
    done
    handshake_pid_is_publisher "$pid" "$dir" && kill -KILL -- "$target" 2>/dev/null
  fi
  # rm only for what is there: most stops find nothing left.
  for target in "$dir/handshake.pid" "$dir/handshake" "$dir/guard" "$dir"/.handshake.??????; do
    [[ -e "$target" || -L "$target" ]] && gone+=("$target")
  done
  ((${#gone[@]} == 0)) || rm -f -- "${gone[@]}"
  return 0
}

install_handshake_helper() {
  local soft=/var/lib/tesmoravpn defs="" head="" body="" iface=""
  root_dir "$soft" 755 || return 1
  defs="$(declare -f handshake_uapi_dump handshake_dump handshake_log_once \
    handshake_newest_to nap running new_file_beside write_handshake_file publish_watcher_once \
    guard_firewall_ok guard_firewall_due guard_routes_ok guard_watch)" || return 1
  [[ "$defs" == handshake_uapi_dump* ]] || return 1
  IFS= read -r -d '' head <<'HANDSHAKE_HEAD'
#!/bin/bash
# The WireGuard dump holds the interface's private key: it is read here and never printed or logged.
set -uo pipefail
# Started from the bring-up, it would otherwise keep the directory its caller ran from.
cd / || exit 0
umask 022
HANDSHAKE_HEAD
  IFS= read -r -d '' body <<'HANDSHAKE_BODY'
HANDSHAKE_FAIL_LOGGED=""
DIR="${1:-}"
OWNER="${DIR##*/}"
[[ "$DIR" == "/var/lib/tesmoravpn/state/$OWNER" && "$OWNER" =~ ^[0-9]{1,10}$ && "$OWNER" != 0 ]] || exit 0
getent passwd -- "$OWNER" >/dev/null 2>&1 || exit 0
[[ -d "$DIR" && ! -L "$DIR" ]] || exit 0
[[ -L "$DIR/handshake.lock" ]] && rm -f -- "$DIR/handshake.lock"
# The naps' pipe is made before the lock is taken: nothing started for it
# holds the lock.
nap 0
if command -v flock >/dev/null 2>&1; then
  exec 9>"$DIR/handshake.lock" || exit 0
  flock -n 9 || exit 0
fi
# Children never inherit the lock: it must end with this process.
{ printf '%s\n' "$$" >"$DIR/handshake.pid" && chmod 600 "$DIR/handshake.pid"; } 9>&- || exit 0
GUARD_WHOLE=0
GUARD_STEPS=0
if command -v nft >/dev/null 2>&1; then
  coproc GUARD_MON { exec nft monitor 2>/dev/null </dev/null; } 9>&-
  # The monitor ends with this process, whichever way it ends.
  trap '[[ -n "${GUARD_MON_PID:-}" ]] && kill -TERM "$GUARD_MON_PID" 2>/dev/null' EXIT
  trap 'exit 0' TERM INT HUP
fi
while [[ -f "$DIR/iface" && ! -L "$DIR/iface" ]]; do
  publish_watcher_once "$DIR" "$OWNER" 9>&-
  if guard_firewall_due; then
    guard_watch "$DIR" "$OWNER" 9>&-
  else
    guard_watch "$DIR" "$OWNER" unchanged 9>&-
  fi
  # A nap costs no program: the publisher wakes every 2 s for as long as
  # the tunnel is up.
  nap 2
done
# A "lost" written by a look that began before the tunnel went says
# nothing of the next one.
rm -f -- "$DIR/handshake" "$DIR/handshake.pid" "$DIR/guard" 9>&-
exit 0
HANDSHAKE_BODY
  # The helper's only value from here: the link its dump names.
  printf -v iface 'IFACE_NAME=%q\n' "$IFACE_NAME"
  # The copy in place from an earlier connect is kept when it is the same.
  install_root_text "$soft/handshake.sh" 755 "$head$iface$defs"$'\n'"$body"
}

# start_handshake_publisher DIR [UID [published]]: a bring-up that has
# already looked up DIR's user passes its number, and "published" when it
# has just published once itself.
start_handshake_publisher() {
  local dir="${1:-}" uid="${2:-}"
  if ! [[ "$uid" =~ ^[1-9][0-9]{0,9}$ && "$dir" == "/var/lib/tesmoravpn/state/$uid" ]]; then
    uid="$(handshake_state_uid "$dir")" || return 0
  fi
  [[ -d "$dir" && ! -L "$dir" && -f "$dir/iface" && ! -L "$dir/iface" ]] || return 0
  [[ "${3:-}" == published ]] || publish_watcher_once "$dir" "$uid"
  # A running publisher keeps the copy it started from; the file is
  # brought up to date for the next start.
  handshake_publisher_alive "$dir" && return 0
  install_handshake_helper || return 0
  # The pid file is left alone: a publisher started a moment ago may have
  # just written it, and whichever one holds the lock writes it again.
  daemon_exec /var/lib/tesmoravpn/handshake.sh "$dir" >/dev/null 2>&1 </dev/null &
  disown 2>/dev/null
  return 0
}
