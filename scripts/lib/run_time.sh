# The bring-up's time: slow steps in the background so that a signal is
# handled at once, the run's deadline and its watchdog, and lookups that
# run beside the steps until their answer is taken.

# A slow step runs in the background so that a signal is handled at once,
# not when the step ends.
bounded() {
  "$@" &
  bounded_wait "$!"
}

# bounded_wait PID: bounded's wait for a step already started.
bounded_wait() {
  local status=0
  BOUNDED_PID="$1"
  wait "$BOUNDED_PID"
  status=$?
  BOUNDED_PID=""
  return "$status"
}

# seconds_left_to VAR: the seconds left of the run's time.
seconds_left_to() {
  local _left=$((DEADLINE - SECONDS))
  ((_left > 0)) || _left=0
  printf -v "$1" '%s' "$_left"
}

# The deadline is waited out by bash itself (a nap, no sleep program), so
# whatever signal ends the watchdog ends its wait too.
start_watchdog() {
  local me="$$"
  (
    trap 'exit 0' TERM INT HUP
    seconds_left_to left
    nap "$left"
    kill -TERM "$me" 2>/dev/null
  ) </dev/null >/dev/null 2>&1 3>&- &
  WATCHDOG_PID=$!
}

# early_start NAME CMD…: CMD runs in the background; its first line is
# taken later by early_take_to VAR NAME (status 1 when none was started).
early_start() {
  local name="$1" fd=""
  shift
  exec {fd}< <("$@" 2>/dev/null)
  EARLY_FD[$name]="$fd"
}

early_take_to() {
  local _et_fd="${EARLY_FD[$2]:-}" _et_left=0 _et_line=""
  [[ -n "$_et_fd" ]] || return 1
  unset "EARLY_FD[$2]"
  seconds_left_to _et_left
  IFS= read -r -t "$_et_left" -u "$_et_fd" _et_line
  exec {_et_fd}<&-
  printf -v "$1" '%s' "$_et_line"
}

# An answer no longer wanted: its lookup ends on its own.
early_forget() {
  local fd="${EARLY_FD[$1]:-}"
  [[ -n "$fd" ]] || return 0
  unset "EARLY_FD[$1]"
  exec {fd}<&-
}
