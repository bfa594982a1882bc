# Small helpers every root script shares. On the connect path each program
# started costs several milliseconds, so these use bash's builtins only.

# The tunnel's link, the same name for every user's tunnel.
# shellcheck disable=SC2034 # not every carrier of this block names the link
IFACE_NAME=tesmora0

is_ipv4() {
  [[ "${1:-}" =~ ^([0-9]{1,3}\.){3}[0-9]{1,3}$ ]]
}

# A name the kernel could give a link, and safe on any command line.
iface_name_ok() {
  [[ "${1:-}" =~ ^[A-Za-z0-9_.:-]{1,15}$ ]]
}

# read_values FILE ARRAY: the KEY=VALUE lines of FILE (its first 64 KiB)
# into the associative array named ARRAY, the first line of a key winning;
# nothing for a missing file, a link or another kind of file. Only
# lower-case keys reach the array: the text of a line is never evaluated.
# Read by bash alone, as every run that reads its records runs against a
# clock.
read_values() {
  local _rv_file="${1:-}" _rv_line="" _rv_text="" _rv_key=""
  local -n _rv_into="$2"
  _rv_into=()
  [[ -n "$_rv_file" && -f "$_rv_file" && ! -L "$_rv_file" ]] || return 0
  IFS= read -r -d '' -N 65536 _rv_text <"$_rv_file" 2>/dev/null || :
  while IFS= read -r _rv_line || [[ -n "$_rv_line" ]]; do
    _rv_key="${_rv_line%%=*}"
    [[ "$_rv_line" == *=* && "$_rv_key" =~ ^[a-z_][a-z0-9_]{0,31}$ && -z "${_rv_into[$_rv_key]+x}" ]] || continue
    _rv_into["$_rv_key"]="${_rv_line#*=}"
  done <<<"$_rv_text"
  return 0
}

# file_value_to VAR FILE KEY: KEY's value in FILE as read_values reads it,
# set in place; empty, and status 1, when FILE has no such line.
file_value_to() {
  local -A _fv_values=()
  printf -v "$1" '%s' ""
  [[ -n "${3:-}" ]] || return 1
  read_values "${2:-}" _fv_values
  [[ -n "${_fv_values[$3]+x}" ]] || return 1
  printf -v "$1" '%s' "${_fv_values[$3]}"
}

# Waits SECS (a fraction allowed) without a sleep program: read times out
# on a pipe that this shell holds open at both ends, so no byte ever
# comes. The pipe is made at the first nap; where it cannot be (no
# /dev/fd), sleep does the waiting.
nap() {
  if [[ -z "${NAP_FD:-}" ]]; then
    { exec {NAP_FD}<> <(:); } 2>/dev/null || NAP_FD=none
  fi
  if [[ "$NAP_FD" == none ]]; then
    sleep "${1:-0.1}"
  else
    read -r -t "${1:-0.1}" -u "$NAP_FD" _
  fi
  return 0
}

# Status 0 while PID runs: neither gone nor ended and waiting to be reaped
# (kill -0 would still reach a zombie).
running() {
  local line=""
  { read -r line <"/proc/${1:-x}/stat"; } 2>/dev/null || return 1
  line="${line##*) }"
  [[ "${line%% *}" != Z ]]
}

# await_end PID STEPS: waits, 10 ms a step, for PID to end; status 1 when
# it still runs after STEPS steps.
await_end() {
  local n=0
  for ((n = 0; n < $2; n++)); do
    running "$1" || return 0
    nap 0.01
  done
  ! running "$1"
}

# within SECS CMD…: CMD's status, or 124 when it had to be stopped after
# SECS seconds (TERM, then KILL a second later), as timeout -k 1 would
# answer. CMD runs in the background, so that a signal to this script is
# handled at once; its pid is BOUNDED_PID meanwhile.
within() {
  local secs="$1" n=0 limit=0 status=0 expired=0
  shift
  [[ "$secs" =~ ^[0-9]{1,3}$ ]] || return 2
  "$@" &
  BOUNDED_PID=$!
  # Polled finely at first: most tools answer within a few milliseconds.
  limit=$((secs * 100 + 20))
  for ((n = 0; n < limit; n++)); do
    running "$BOUNDED_PID" || break
    if ((n < 20)); then nap 0.002; else nap 0.01; fi
  done
  if ((n >= limit)); then
    expired=1
    kill -TERM "$BOUNDED_PID" 2>/dev/null
    await_end "$BOUNDED_PID" 100 || kill -KILL "$BOUNDED_PID" 2>/dev/null
  fi
  wait "$BOUNDED_PID"
  status=$?
  BOUNDED_PID=""
  ((expired)) && return 124
  return "$status"
}

# NEW_FILE = a new empty file beside TARGET, created by bash itself with
# O_EXCL (noclobber), under umask MASK (022 when not named): a name that is
# taken, a planted link included, is never opened, and no mktemp starts.
# Every script runs under umask 022, which is put back.
new_file_beside() {
  local target="${1:-}" mask="${2:-022}" n=0
  NEW_FILE=""
  [[ "$target" == /?*/* && "$mask" =~ ^[0-7]{3,4}$ ]] || return 1
  umask "$mask"
  set -C
  for ((n = 0; n < 16; n++)); do
    printf -v NEW_FILE '%s/.%s.%06d' "${target%/*}" "${target##*/}" $(((RANDOM << 15 | RANDOM) % 1000000))
    { : >"$NEW_FILE"; } 2>/dev/null && break
    NEW_FILE=""
  done
  set +C
  umask 022
  [[ -n "$NEW_FILE" ]]
}

# Runs CMD… in a session of its own, deaf to the hang-up of the terminal
# it left, with PATH its only environment (every script keeps nothing
# else exported but who called it), and none of this script's naps. Meant
# to be started in the background, so that $! is the program's pid: what
# nohup, setsid and env -i did, in two programs fewer.
daemon_exec() {
  trap '' HUP
  unset SUDO_USER SUDO_UID SUDO_GID PKEXEC_UID
  PATH=/usr/sbin:/usr/bin:/sbin:/bin
  [[ "${NAP_FD:-none}" != none ]] && exec {NAP_FD}<&-
  # A daemon never holds the kill switch's lock of the script that started it.
  [[ -n "${KS_LOCK_FD:-}" ]] && exec {KS_LOCK_FD}>&-
  if command -v setsid >/dev/null 2>&1; then
    exec setsid "$@"
  fi
  exec "$@"
}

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

# Prints the process number FILE holds when FILE is a regular file (never
# a link) and that process runs as root with EXPECTED as a word of its
# command line; false otherwise.
pid_file_owned_pid() {
  local file="${1:-}" expected="${2:-}" pid="" uid="" cmdline=""
  [[ -n "$file" && -f "$file" && ! -L "$file" ]] || return 1
  IFS= read -r pid <"$file" 2>/dev/null
  [[ "$pid" =~ ^[0-9]{1,10}$ ]] || return 1
  uid="$(ps -o uid= -p "$pid" 2>/dev/null | tr -d '[:space:]')"
  cmdline="$(ps -o command= -p "$pid" 2>/dev/null)"
  [[ "$uid" == 0 ]] && cmdline_has_token "$cmdline" "$expected" || return 1
  printf '%s\n' "$pid"
}
