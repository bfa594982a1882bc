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
# switch on the road it took, whole (nft's two tables; or iptables' chains
# for IPv4 and IPv6 with their jumps first in OUTPUT and FORWARD, the raw
# drops and the ARP chain), and its routes (both halves into the tunnel,
# both blackhole defaults). A reload of the machine's own firewall or a
# route flush removes them from outside while the tunnel runs on; another
# firewall's chain put before ours lets its accepts win. Every install of
# the kill switch writes what it left as a record only root reads
# (killswitch_record); root's handshake publisher compares the firewall
# with it whenever nft's monitor says the ruleset changed (every 2 s
# without a monitor), puts back what is missing, and `path-adapt.sh guard`
# rebuilds it from the tunnel's record where that fails. These functions
# go into the publisher's own copy whole (declare -f): they use nothing but
# IFACE_NAME and the tools they run.

# guard_listing_to VAR: the kill switch as it stands, in the firewall's
# own words: nft's two tables (inet, then arp); or each family's
# iptables-save after a line "@TOOL", and arptables' listing.
guard_listing_to() {
  local _l="" _t="" _b="" _h="" _tool="" _pre=""
  if command -v nft >/dev/null 2>&1; then
    # One listing for both tables: the ruleset, cut at our two tables'
    # top-level braces; the publisher's in-process helper lists it where
    # it runs, one nft program otherwise.
    if guard_nft_ask list; then
      _t=$'\n'"$GUARD_NFT_OUT"
      GUARD_NFT_OUT=""
    else
      _t=$'\n'"$(nft list ruleset 2>/dev/null)"$'\n'
    fi
    for _h in "table inet tesmoravpn_killswitch {" "table arp tesmoravpn_killswitch {"; do
      # What comes before the header's first line, and the body after it
      # by its length: a pattern that starts with text is matched at each
      # place once, one that starts with "*" again from every place.
      _pre="${_t%%$'\n'"$_h"$'\n'*}"
      [[ "$_pre" != "$_t" ]] || continue
      _b="${_t:${#_pre}+${#_h}+2}"
      _b="${_b%%$'\n'\}$'\n'*}"
      _l+="$_h"$'\n'"$_b"$'\n}\n'
    done
  else
    for _tool in iptables ip6tables; do
      [[ "$_tool" == ip6tables && ! -e /proc/sys/net/ipv6/conf/all ]] && continue
      command -v "$_tool-save" >/dev/null 2>&1 || continue
      _l+="@$_tool"$'\n'"$("$_tool-save" 2>/dev/null)"$'\n'
    done
    command -v arptables >/dev/null 2>&1 && _l+="@arptables"$'\n'"$(arptables -S 2>/dev/null)"$'\n'
  fi
  printf -v "$1" '%s' "$_l"
}

# guard_normal_to VAR LISTING: what the guard compares of a listing, line
# by line: every chain and rule of the kill switch, and on the iptables
# road the first rule of OUTPUT and FORWARD (ours must come first). Left
# out are the rules later steps change while the tunnel runs (the
# server's accepts and loop drops a path move swaps, a recovery's accept,
# the left path's drops) and what the tools print around the rules
# (comments with the time, counters).
guard_normal_to() {
  local _line="" _out="" _road=nft _table="" _skip=0 _first=" "
  local -a _lines=()
  # Split in one step (a read loop would take a system call a byte, and
  # the guard does this at every change of the ruleset): blank lines,
  # which it leaves out anyway, go with the split.
  local - IFS=$'\n'
  set -f
  # shellcheck disable=SC2206 # split on newlines, globbing off
  _lines=(${2:-})
  for _line in "${_lines[@]}"; do
    case "$_line" in
      # nft parts chains with blank lines: one left out leaves its own.
      "") continue ;;
      *'"tesmora-outside"'* | *'"tesmora-loop"'* | *'"tesmora-recovery"'* | *'"tesmora-fresh"'* | *'"tesmora-left"'*) continue ;;
      *" tesmora-outside "* | *" tesmora-loop "* | *" tesmora-recovery "* | *" tesmora-fresh "*) continue ;;
      "@"*) _road="${_line#@}" _table="" _first=" "
        _out+="$_line"$'\n'
        continue ;;
    esac
    if [[ "$_road" == nft ]]; then
      if ((_skip)); then
        [[ "$_line" == $'\t}' ]] && _skip=0
        continue
      fi
      [[ "$_line" == $'\tchain left {' ]] && { _skip=1; continue; }
      _out+="$_line"$'\n'
    elif [[ "$_road" == arptables ]]; then
      [[ "$_line" == *TESMORAVPN_ARP* ]] && _out+="$_line"$'\n'
    else
      case "$_line" in
        "*"*) _table="$_line" ;;
        :TESMORAVPN_*) [[ "$_table" == "*filter" ]] && _out+="${_line%% *}"$'\n' ;;
        "-A TESMORAVPN_"*) [[ "$_table" == "*filter" ]] && _out+="$_line"$'\n' ;;
        "-A OUTPUT "* | "-A FORWARD "*)
          _line="${_line% }"
          [[ "$_table" == "*filter" && "$_first" != *" ${_line:3:3} "* ]] || continue
          _first+="${_line:3:3} "
          _out+="$_line"$'\n' ;;
        *" tesmora-addr "*) [[ "$_table" == "*raw" ]] && _out+="$_line"$'\n' ;;
      esac
    fi
  done
  printf -v "$1" '%s' "$_out"
}

# guard_normal_kept_to VAR LISTING: guard_normal_to, with the last two
# listings' forms kept: the record's and the last whole listing's are
# asked for at every look and change only with an install.
GUARD_KEPT_IN=()
GUARD_KEPT_OUT=()
guard_normal_kept_to() {
  local _n=0 _form=""
  for _n in 0 1; do
    if [[ -n "${GUARD_KEPT_IN[_n]+set}" && "${2:-}" == "${GUARD_KEPT_IN[_n]}" ]]; then
      printf -v "$1" '%s' "${GUARD_KEPT_OUT[_n]}"
      return 0
    fi
  done
  guard_normal_to _form "${2:-}"
  GUARD_KEPT_IN=("${2:-}" "${GUARD_KEPT_IN[@]:0:1}")
  GUARD_KEPT_OUT=("$_form" "${GUARD_KEPT_OUT[@]:0:1}")
  printf -v "$1" '%s' "$_form"
}

# guard_record_read: the record of the kill switch's last install, from
# root's own file: GUARD_REC_MODE (final, hold or closed), GUARD_REC_LAN
# (local network access, 0 or 1) and GUARD_REC_LISTING. Status 1 without
# a record.
guard_record_read() {
  local rec=/var/lib/tesmoravpn/killswitch.record rec_text="" rec_head=""
  GUARD_REC_MODE="" GUARD_REC_LAN=0 GUARD_REC_LISTING=""
  [[ -f "$rec" && ! -L "$rec" ]] || return 1
  IFS= read -r -d '' -N 1048576 rec_text <"$rec"
  rec_head="${rec_text%%$'\n'*}"
  [[ "$rec_head" =~ ^mode=(final|hold|closed)$ ]] || return 1
  GUARD_REC_MODE="${rec_head#mode=}"
  rec_text="${rec_text#*$'\n'}"
  rec_head="${rec_text%%$'\n'*}"
  # shellcheck disable=SC2034 # read where a closed kill switch is put back
  [[ "$rec_head" == allow_lan=1 ]] && GUARD_REC_LAN=1
  GUARD_REC_LISTING="${rec_text#*$'\n'}"
  return 0
}

# Status 0 while the kill switch the record names stands whole, exactly
# as its last install left it (the rules that change while the tunnel
# runs aside). The listing taken is left in GUARD_LISTING.
guard_firewall_ok() {
  local now="" want=""
  GUARD_LISTING=""
  guard_record_read || return 1
  guard_listing_to GUARD_LISTING
  guard_normal_to now "$GUARD_LISTING"
  guard_normal_kept_to want "$GUARD_REC_LISTING"
  [[ -n "$want" && "$now" == "$want" ]]
}

# Status 0 while the closed kill switch of a release or a give-up holds
# the machine (until Disconnect or Restore internet removes it).
guard_held() {
  guard_record_read && [[ "$GUARD_REC_MODE" == closed ]]
}

# One lock for every change of the kill switch that its record follows:
# an install and its record, or a put-back, never run between the two
# steps of the other. Held on descriptor KS_LOCK_FD, root's file.
killswitch_lock() {
  local st=0
  [[ -z "${KS_LOCK_FD:-}" ]] || return 0
  # The publisher's helper takes the same lock (an flock of the same
  # file) without a program.
  if guard_nft_on; then
    guard_nft_ask lock
    st=$?
    ((st < 2)) && { KS_LOCK_FD=helper; return 0; }
  fi
  command -v flock >/dev/null 2>&1 && [[ -d /var/lib/tesmoravpn && ! -L /var/lib/tesmoravpn ]] || return 0
  umask 077
  { exec {KS_LOCK_FD}>>/var/lib/tesmoravpn/killswitch.lock; } 2>/dev/null || KS_LOCK_FD=""
  umask 022
  [[ -n "$KS_LOCK_FD" ]] || return 0
  flock -w 10 "$KS_LOCK_FD" 2>/dev/null
  return 0
}

killswitch_unlock() {
  if [[ "${KS_LOCK_FD:-}" == helper ]]; then
    guard_nft_ask unlock
  elif [[ -n "${KS_LOCK_FD:-}" ]]; then
    exec {KS_LOCK_FD}>&-
  fi
  KS_LOCK_FD=""
  return 0
}

# The nft road's put-back, in one transaction: the tables as they stood
# when last found whole (GUARD_GOOD, with the server's accepts of that
# moment), or as the record has them. Status 0 once it was applied: the
# transaction replaces both tables whole or not at all, and the monitor's
# event of it brings the next look, which checks it. Where the
# publisher's helper ended during it (its lock went with it), it is done
# again with the programs.
guard_put_back() {
  local seen="${GUARD_REC_LISTING:-}" st=0
  command -v nft >/dev/null 2>&1 || return 1
  guard_put_back_locked "$seen"
  st=$?
  if ((st == 2)); then
    guard_put_back_locked "$seen"
    st=$?
  fi
  ((st == 0))
}

# guard_put_back_locked SEEN: the put-back under the kill switch's lock,
# SEEN the record the caller compared with. Status 2 when the helper
# ended before the transaction was applied.
guard_put_back_locked() {
  local src="" good="" want="" text="" status=1 seen="${1:-}"
  killswitch_lock
  guard_record_read
  if [[ "$GUARD_REC_LISTING" != "$seen" ]] && guard_firewall_ok; then
    # An install held the lock: what stands is its new kill switch.
    status=0
  elif [[ -n "$GUARD_REC_LISTING" ]]; then
    src="$GUARD_REC_LISTING"
    if [[ -n "${GUARD_GOOD:-}" ]]; then
      guard_normal_kept_to good "$GUARD_GOOD"
      guard_normal_kept_to want "$GUARD_REC_LISTING"
      [[ "$good" == "$want" ]] && src="$GUARD_GOOD"
    fi
    if [[ "$src" == "table inet tesmoravpn_killswitch {"* ]]; then
      printf -v text 'add table inet tesmoravpn_killswitch\ndelete table inet tesmoravpn_killswitch\nadd table arp tesmoravpn_killswitch\ndelete table arp tesmoravpn_killswitch\n%s' "$src"
      if [[ "${KS_LOCK_FD:-}" == helper ]]; then
        # The helper lets the lock go once it applied (or not).
        guard_nft_ask apply "$text" unlock
        status=$?
        ((status < 2)) && KS_LOCK_FD=""
        # The transaction sets both tables whole, as they were listed: the
        # monitor's report of it alone needs no look (guard_firewall_due;
        # our own listener leaves it out).
        ((status == 0 && !${GUARD_MON_OURS:-0})) && GUARD_OWN="$GUARD_NFT_PROC"
      elif printf '%s' "$text" | nft -f - >/dev/null 2>&1; then
        status=0
      fi
      ((status == 0)) && GUARD_GOOD="$src"
    fi
  fi
  killswitch_unlock
  return "$status"
}

# The publisher's helper on the nft road (py/guard_nft.py, coprocess
# GUARD_NFT, started by guard_nft_start): nft's listing, the put-back's
# transaction and the kill switch's lock through libnftables in one
# long-lived process, where each would start a program (a storm of
# reloads would otherwise keep a good part of a core busy). It only
# replaces the programs; every decision stays here. Anything but the
# answer it owes ends it for good, and the programs serve from then on.
guard_nft_start() {
  GUARD_NFT_PROC=""
  command -v python3 >/dev/null 2>&1 && command -v nft >/dev/null 2>&1 || return 1
  coproc GUARD_NFT { exec python3 -I -S -c '
#@python guard_nft.py
' 2>/dev/null; } 9>&-
  GUARD_NFT_PROC="${GUARD_NFT_PID:-}"
  # It says "0 0" once the library is loaded.
  guard_nft_answer 10
}

# One that ended but was not yet reaped fails at its pipes.
guard_nft_on() {
  [[ "${GUARD_NFT_PROC:-}" =~ ^[0-9]+$ && "${GUARD_NFT[1]:-}" =~ ^[0-9]+$ ]] && kill -0 "$GUARD_NFT_PROC" 2>/dev/null
}

guard_nft_stop() {
  [[ "${GUARD_NFT_PROC:-}" =~ ^[0-9]+$ ]] && kill -TERM "$GUARD_NFT_PROC" 2>/dev/null
  GUARD_NFT_PROC=""
  return 0
}

# guard_nft_ask list|lock|unlock|apply TEXT [unlock]: one request to the
# helper (an apply with "unlock" lets the lock go after it); the answer's
# text in GUARD_NFT_OUT. Status: the helper's (0 done, 1
# not), 2 without a helper or when it did not answer as it should.
guard_nft_ask() {
  local wait=5 st=0
  GUARD_NFT_OUT=""
  guard_nft_on || return 2
  [[ "${1:-}" == lock ]] && wait=15
  # A helper that ended a moment ago must cost a failed write, not this
  # process (SIGPIPE); the lengths count bytes.
  trap '' PIPE
  if [[ "${1:-}" == apply ]]; then
    local text="${2:-}"
    [[ "${LC_ALL:-}" == C ]] || local LC_ALL=C
    printf 'apply %d%s\n%s' "${#text}" "${3:+ unlock}" "$text" >&"${GUARD_NFT[1]}"
  else
    printf '%s\n' "${1:-}" >&"${GUARD_NFT[1]}"
  fi 2>/dev/null
  st=$?
  trap - PIPE
  ((st == 0)) || { guard_nft_stop; return 2; }
  guard_nft_answer "$wait"
}

# guard_nft_answer SECONDS: the helper's answer, a line "STATUS LENGTH"
# and LENGTH bytes, into GUARD_NFT_OUT. The line is waited for at most
# SECONDS; the bytes follow it in the same write (a timed read costs
# several times as much), or the pipe's end once the helper is gone.
guard_nft_answer() {
  local st="" n="" fd="${GUARD_NFT[0]:-}"
  # shellcheck disable=SC2034 # read -N counts bytes only in the C locale
  [[ "${LC_ALL:-}" == C ]] || local LC_ALL=C
  GUARD_NFT_OUT=""
  if [[ "$fd" =~ ^[0-9]+$ ]] && IFS=' ' read -r -t "$1" -u "$fd" st n 2>/dev/null &&
    [[ "$st" =~ ^[01]$ && "$n" =~ ^[0-9]{1,8}$ ]] &&
    { ((n == 0)) || IFS= read -r -N "$n" -u "$fd" GUARD_NFT_OUT 2>/dev/null; } && ((${#GUARD_NFT_OUT} == n)); then
    return "$st"
  fi
  GUARD_NFT_OUT=""
  guard_nft_stop
  return 2
}

# Status 0 while 0.0.0.0/1 and 128.0.0.0/1 lead into the tunnel and the
# blackhole defaults of metric 1 stand (IPv6's only where IPv6 is on);
# with "held" (no tunnel, the machine held blocked) the blackholes alone.
# /proc lists them in the kernel's own hex: a blackhole has no device
# ("*") in IPv4, and the reject flag (0x200) in IPv6.
guard_routes_ok() {
  local seen=0 want=15
  [[ "${1:-}" == held ]] && want=12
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
  (((seen & want) == want))
}

# The publisher keeps nft's monitor running beside it (descriptor
# GUARD_MON[0]) and waits on it (guard_wait): the firewall is listed again
# the moment the ruleset changed, and only then, so a kill switch that
# stands costs nothing while nothing changes and one removed is put back
# within a few milliseconds. Status 0 when a listing is due: until the
# kill switch was last found whole (GUARD_WHOLE, set by guard_watch), in
# the first steps (the monitor may still be subscribing), after a change,
# and at every look without a monitor (no nft, or it ended). Not after
# the helper's own put-back (GUARD_OWN, its pid) when all the monitor
# printed since is that transaction's (guard_own_events), nor, where our
# listener reports which commits touched the kill switch's tables
# (GUARD_MON_OURS), after commits of other tables alone. GUARD_GONE is
# set when the last commit that touched them deleted the inet table: the
# look then knows it missing without a listing.
GUARD_WHOLE=0
GUARD_STEPS=0
GUARD_EVENT=0
GUARD_EVENT_CHAR=""
GUARD_OWN=""
GUARD_GONE=0
GUARD_MON_OURS=0
guard_firewall_due() {
  local fd="${GUARD_MON[0]:-}" n=0 event="$GUARD_EVENT" own="${GUARD_OWN:-}" text="" chunk="" st=0 last=""
  GUARD_EVENT=0
  GUARD_GONE=0
  ((event)) && text="$GUARD_EVENT_CHAR"
  GUARD_EVENT_CHAR=""
  ((GUARD_WHOLE && GUARD_STEPS++ >= 3)) || { GUARD_OWN=""; return 0; }
  guard_monitor_on || { GUARD_OWN=""; return 0; }
  ((event)) || read -r -t 0 -u "$fd" || return 1
  GUARD_OWN=""
  # What the monitor printed is read in blocks (a line at a time would be
  # a system call a byte), a burst up to a bound; a block cut short by
  # the wait is kept too.
  while ((n++ < 64)); do
    chunk=""
    IFS= read -r -N 65536 -t 0.01 -u "$fd" chunk
    st=$?
    text+="$chunk"
    ((st == 0)) || break
  done
  [[ -n "$own" ]] && guard_own_events "$own" "$text" && return 1
  ((GUARD_MON_OURS)) || return 0
  [[ "$text" == *"# lost"* ]] && return 0
  [[ "$text" == *"# ours"* ]] || return 1
  last="${text##*# ours}"
  [[ "$last" == " gone"$'\n'* ]] && GUARD_GONE=1
  return 0
}

# guard_own_events PID TEXT: status 0 when TEXT, what nft's monitor
# printed, is nothing but whole transactions of process PID: each ends in
# a line "# new generation N by process PID (NAME)", and every change of
# the ruleset, whoever makes it, is one. Any other process's commit, or
# changes whose commit line has not come yet, make it 1.
guard_own_events() {
  local _pid="${1:-}" _line="" _last="" _gens=0
  local -a _lines=()
  [[ "$_pid" =~ ^[0-9]+$ && "${2:-}" == *$'\n' ]] || return 1
  local - IFS=$'\n'
  set -f
  # shellcheck disable=SC2206 # split on newlines, globbing off
  _lines=(${2:-})
  for _line in "${_lines[@]}"; do
    _last="$_line"
    [[ "$_line" == "# new generation "* ]] || continue
    [[ "$_line" =~ ^#\ new\ generation\ [0-9]+\ by\ process\ ([0-9]+)\  && "${BASH_REMATCH[1]}" == "$_pid" ]] || return 1
    _gens=1
  done
  ((_gens)) && [[ "$_last" == "# new generation "* ]]
}

# guard_monitor_start: the monitor, read through a process substitution
# (the coprocess is the helper's, which needs both ways): the commits
# alone (py/guard_monitor.py), where it listens; nft's own monitor, which
# prints every rule it sees, otherwise.
guard_monitor_start() {
  local line="" quiet="${GUARD_NFT_PROC:-}"
  if command -v python3 >/dev/null 2>&1; then
    exec {GUARD_MON_FD}< <(exec python3 -I -S -c '
#@python guard_monitor.py
' "$quiet" 2>/dev/null </dev/null 9>&-)
    GUARD_MON_PID="$!"
    if IFS= read -r -t 5 -u "$GUARD_MON_FD" line && [[ "$line" == "# ready" ]]; then
      GUARD_MON=("$GUARD_MON_FD")
      GUARD_MON_OURS=1
      return 0
    fi
    kill -TERM "$GUARD_MON_PID" 2>/dev/null
    exec {GUARD_MON_FD}<&-
  fi
  exec {GUARD_MON_FD}< <(exec nft monitor 2>/dev/null </dev/null 9>&-)
  GUARD_MON_PID="$!"
  GUARD_MON=("$GUARD_MON_FD")
  GUARD_MON_OURS=0
}

# One that ended but was not yet reaped shows as the end of its pipe,
# which guard_wait takes as the monitor's end.
guard_monitor_on() {
  [[ "${GUARD_MON[0]:-}" =~ ^[0-9]+$ && "${GUARD_MON_PID:-}" =~ ^[0-9]+$ ]] && kill -0 "$GUARD_MON_PID" 2>/dev/null
}

# guard_wait SECONDS: until the monitor reports a change (status 0,
# GUARD_EVENT set) or SECONDS pass (status 1). Without a monitor, a nap.
guard_wait() {
  local status=0
  if guard_monitor_on; then
    IFS= read -r -N 1 -t "$1" -u "${GUARD_MON[0]}" GUARD_EVENT_CHAR
    status=$?
    ((status == 0)) && { GUARD_EVENT=1; return 0; }
    ((status > 128)) && return 1
    # The monitor ended: looks at every step from now on.
    GUARD_MON_PID=""
  fi
  nap "$1"
  return 1
}

# guard_quiet: waits, with the monitor, until the ruleset has been quiet
# for half a second (a reload or a burst of them over), at most 10 s.
# Status 1 without a monitor: nothing tells a quiet ruleset apart then.
guard_quiet() {
  local n=0
  guard_monitor_on || return 1
  for ((n = 0; n < 20; n++)); do
    guard_wait 0.5 || break
    while read -r -N 65536 -t 0.01 -u "${GUARD_MON[0]}" _; do :; done
  done
  GUARD_EVENT=0
  return 0
}

# guard_watch DIR OWNER [unchanged]: one look at the protection: the
# tunnel's, or while no tunnel runs the closed kill switch that holds the
# machine blocked (a release, a give-up). With "unchanged" the firewall,
# whose ruleset did not change since it was last found whole, is not
# listed again. What is missing is put back: at once on the nft road
# from the tables as they last stood whole, otherwise by the installed
# helper, as for the owner. Status 1 when it could not be put back
# (guard_say_lost then tells the owner's window).
guard_watch() {
  local dir="${1:-}" owner="${2:-}" name="" held=""
  local -a pw=()
  [[ -f "$dir/iface" && ! -L "$dir/iface" ]] || held=held
  if [[ "${3:-}" != unchanged ]]; then
    GUARD_WHOLE=0
    if ((${GUARD_GONE:-0})) && [[ -n "${GUARD_REC_LISTING:-}" ]]; then
      # Known deleted: the put-back reads the record again under the
      # lock and compares it with the one read last.
      :
    else
      guard_firewall_ok && GUARD_WHOLE=1 && GUARD_GOOD="$GUARD_LISTING"
    fi
  fi
  GUARD_GONE=0
  ((GUARD_WHOLE)) || ! guard_put_back || GUARD_WHOLE=1
  # The routes, which the firewall's monitor does not report, at every
  # 2 s step (GUARD_ROUTES_DUE) and until they were last found standing.
  if ((GUARD_WHOLE)) && { ((!${GUARD_ROUTES_DUE:-1})) || guard_routes_ok "$held"; }; then
    GUARD_ROUTES_DUE=0
    [[ -e "$dir/guard" || -L "$dir/guard" ]] && rm -f -- "$dir/guard"
    return 0
  fi
  # Whatever the helper does, the next look lists the firewall and the
  # routes again.
  GUARD_WHOLE=0
  GUARD_ROUTES_DUE=1
  IFS=: read -r -a pw <<<"$(getent passwd -- "$owner" 2>/dev/null | head -n 1)"
  name="${pw[0]:-}"
  if [[ "$name" =~ ^[A-Za-z_][A-Za-z0-9_.-]{0,31}$ && -f /var/lib/tesmoravpn/path-adapt.sh ]] &&
    SUDO_USER="$name" timeout -k 2 20 /bin/bash /var/lib/tesmoravpn/path-adapt.sh guard >/dev/null 2>&1 </dev/null; then
    [[ -e "$dir/guard" || -L "$dir/guard" ]] && rm -f -- "$dir/guard"
    return 0
  fi
  return 1
}

# guard_say_lost DIR: the owner's window is told ("lost" in DIR/guard)
# that nothing holds the machine any more. Nothing is said of a tunnel,
# or a hold, that ended meanwhile.
guard_say_lost() {
  local dir="${1:-}" tmp=""
  [[ -f "$dir/iface" && ! -L "$dir/iface" ]] || guard_held || return 0
  new_file_beside "$dir/guard" 022 || return 0
  tmp="$NEW_FILE"
  printf 'lost\n' >"$tmp" && chmod 644 "$tmp" && mv -fT -- "$tmp" "$dir/guard" && return 0
  rm -f -- "$tmp"
  return 0
}

# guard_look DIR OWNER: guard_watch, listing the firewall when it is due;
# a put-back that failed is tried again once the ruleset is quiet (a
# reload still under way may have undone it), and "lost" is said only
# when that fails too; without a monitor, when two looks in a row failed.
GUARD_FAILS=0
guard_look() {
  local dir="${1:-}" owner="${2:-}" how=unchanged
  guard_firewall_due && how=""
  if guard_watch "$dir" "$owner" ${how:+"$how"}; then
    GUARD_FAILS=0
    return 0
  fi
  if guard_quiet; then
    guard_watch "$dir" "$owner" && return 0
  elif ((++GUARD_FAILS < 2)); then
    return 0
  fi
  guard_say_lost "$dir"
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
# leaves nothing running. Without the interface file (and no closed kill
# switch to guard) a publisher ends on its own; otherwise the lock is
# asked first, so the scan runs only while it is held.
handshake_unrecorded_pid() {
  local dir="${1:-}" lock="${1:-}/handshake.lock" p=""
  HANDSHAKE_PID=""
  [[ -f "$lock" && ! -L "$lock" ]] && command -v flock >/dev/null 2>&1 || return 1
  [[ -f "$dir/iface" ]] || guard_held || return 1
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
    guard_listing_to guard_normal_to guard_normal_kept_to guard_record_read guard_firewall_ok guard_held killswitch_lock \
    killswitch_unlock guard_put_back guard_put_back_locked guard_nft_start guard_nft_on guard_nft_stop \
    guard_nft_ask guard_nft_answer guard_routes_ok guard_firewall_due guard_monitor_start guard_monitor_on guard_wait \
    guard_quiet guard_watch guard_say_lost guard_look guard_own_events)" || return 1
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
GUARD_EVENT=0
GUARD_EVENT_CHAR=""
GUARD_OWN=""
GUARD_GONE=0
GUARD_MON_OURS=0
GUARD_ROUTES_DUE=1
GUARD_FAILS=0
GUARD_GOOD=""
KS_LOCK_FD=""
GUARD_NFT_PROC=""
# Its own matching and counting by bytes, whatever the caller's language:
# the guard's patterns are plain text, and a multibyte locale would match
# them by characters at several times the cost.
LC_ALL=C
if command -v nft >/dev/null 2>&1; then
  # Where it cannot start, the programs serve. The monitor, started
  # after it, leaves out its commits.
  guard_nft_start
  guard_monitor_start
  # The monitor and the helper end with this process, whichever way it ends.
  trap '[[ -n "${GUARD_MON_PID:-}" ]] && kill -TERM "$GUARD_MON_PID" 2>/dev/null; guard_nft_stop' EXIT
  trap 'exit 0' TERM INT HUP
fi
# While the tunnel is up, and after it while its closed kill switch holds
# the machine blocked (a release, a give-up): the handshake every 2 s, the
# protection at every change of the ruleset and every 2 s.
NEXT_STEP=0
while [[ -f "$DIR/iface" && ! -L "$DIR/iface" ]] || guard_held; do
  NOW="${EPOCHREALTIME/./}"
  NOW="$((10#$NOW / 1000))"
  if ((NOW >= NEXT_STEP)); then
    NEXT_STEP=$((NOW + 2000))
    GUARD_ROUTES_DUE=1
    [[ -f "$DIR/iface" && ! -L "$DIR/iface" ]] && publish_watcher_once "$DIR" "$OWNER" 9>&-
  fi
  guard_look "$DIR" "$OWNER" 9>&-
  NOW="${EPOCHREALTIME/./}"
  NOW="$((10#$NOW / 1000))"
  ((NOW < NEXT_STEP)) || continue
  # A wait costs no program: the publisher wakes at every change of the
  # ruleset and every 2 s, for as long as it guards.
  printf -v WAIT '%d.%03d' "$(((NEXT_STEP - NOW) / 1000))" "$(((NEXT_STEP - NOW) % 1000))"
  guard_wait "$WAIT"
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
# has just published once itself. Also after a release or a give-up: the
# closed kill switch is guarded as the tunnel's was.
start_handshake_publisher() {
  local dir="${1:-}" uid="${2:-}"
  if ! [[ "$uid" =~ ^[1-9][0-9]{0,9}$ && "$dir" == "/var/lib/tesmoravpn/state/$uid" ]]; then
    uid="$(handshake_state_uid "$dir")" || return 0
  fi
  [[ -d "$dir" && ! -L "$dir" ]] || return 0
  # Without a tunnel it guards the closed kill switch that holds the
  # machine, and only while one does.
  if ! [[ -f "$dir/iface" && ! -L "$dir/iface" ]]; then
    guard_held || return 0
  elif [[ "${3:-}" != published ]]; then
    publish_watcher_once "$dir" "$uid"
  fi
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
