#!/bin/bash
set -uo pipefail
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022
cd / || exit 1
# The caller's directory and environment reach no tool run as root; only who they are stays.
for _var in $(compgen -e); do [[ "$_var" =~ ^(PATH|SUDO_USER|SUDO_UID|SUDO_GID|PKEXEC_UID)$ ]] || unset "$_var" 2>/dev/null || :; done
# The service's API host, from the deployment constants.
API_HOST='@deploy:api_host@'
WG_GO=@WG_GO@
UAPI=@UAPI@
WG_CONF=@WG_CONF@
IFACE_FILE=@IFACE_FILE@
PID_FILE=@PID_FILE@
STEALTH_PID_FILE=@STEALTH_PID_FILE@
WSTUNNEL=@WSTUNNEL@
STEALTH_REMOTE=@STEALTH_REMOTE@
STEALTH_PREFIX=@STEALTH_PREFIX@
META_FILE=@IFACE_FILE@.meta
DNS_BACKUP="${META_FILE}.dns"
ADDR=@ADDR@
DNS=@DNS@
ENDPOINT=@ENDPOINT@
ENDPOINT_LAN=@ENDPOINT_LAN@
ENDPOINT_WAN=@ENDPOINT_WAN@
# "1" when the user allows local network access beside the tunnel.
ALLOW_LAN=@ALLOW_LAN@
IFACE_NAME="tesmora0"
KILLSWITCH_TABLE="tesmoravpn_killswitch"
KILLSWITCH_CHAIN="TESMORAVPN_KILLSWITCH"
IFACE=""
ENGINE=""
RUNTIME_DIR="${IFACE_FILE%/*}"
HOST_ROUTES_FILE="$RUNTIME_DIR/host-routes"
# A prompt-less replay serves only the user it was rendered for: the sudo
# rule names the last user who connected, never the owner of this file.
if [[ -n "${SUDO_USER:-}" && "$SUDO_USER" != root &&
  "$RUNTIME_DIR" != "/var/lib/tesmoravpn/state/${SUDO_UID:-}" ]]; then
  printf '%s\n' "This reconnect helper belongs to another user; connect again." >&2
  exit 1
fi
[[ -d "$RUNTIME_DIR" && ! -L "$RUNTIME_DIR" ]] || install -d -m 0755 "$RUNTIME_DIR"
[[ -e "$RUNTIME_DIR/fresh-read" || -L "$RUNTIME_DIR/fresh-read" ]] && rm -f "$RUNTIME_DIR/fresh-read"
#@block basics.sh
#@block endpoint_choice.sh
#@block fresh_peer_read.sh
#@block stealth_transport.sh
#@block handshake_publisher.sh
#@block dns_restore.sh
#@block underlay_routes.sh
#@block killswitch.sh


SOFT_DIR=/var/lib/tesmoravpn
BIN_DIR="$SOFT_DIR/bin"
LOG_DIR="$SOFT_DIR/log"
STEALTH_LOCAL="127.0.0.1:41820"
WG_SOCK="/var/run/wireguard/$IFACE_NAME.sock"
IPV4_RE='^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$'
DESKTOP_USER=""
DESKTOP_UID=""
STATE_UID=""
STATE_GID=""
STATE_USER=""
# The failure row a signal undoes: set before each step to the row whose
# undo also covers that step, since a signal is handled only once the
# running tool has finished its work.
STAGE=""
BOUNDED_PID=""
WATCHDOG_PID=""
# 1 once this bring-up found a kill switch up: from then on the machine
# stays blocked whatever happens, until the new tunnel's kill switch is in.
KS_HELD=0
ROOT_UAPI=""
ROOT_WG_CONF=""
# 1 once the user's uapi.txt is gone (the copy removes it).
USER_UAPI_GONE=0
EGRESS_PID=""
DNS_PROBE_PID=""
ENGINE_COPY=""
# The endpoints the user's saved files name, as the copies found them.
SAVED_EPS=()
declare -A ROOT_DIR_OK=() ROOT_FILE_META=() EARLY_FD=()
# The name looked up before it was asked for.
EARLY_HOST=""
# The whole run stays well inside the 45 s a prompt-less rebuild is given,
# so it is this script, not the caller's time-out, that undoes a slow run.
DEADLINE=$((SECONDS + 38))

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
    { [[ ! -g "${target%/*}" ]] || chown root:root "$tmp"; } && mv -f -- "$tmp" "$target"; then
    return 0
  fi
  rm -f -- "$tmp"
  return 1
}

# Status 0 when FILE is a regular file of root's, of MODE, holding TEXT.
root_file_holds() {
  local file="$1" mode="$2" text="$3" old="" meta=""
  [[ -f "$file" && ! -L "$file" ]] || return 1
  # The content first: a file that changed needs no further look.
  IFS= read -r -d '' old <"$file" || true
  [[ "$old" == "$text" ]] || return 1
  meta="${ROOT_FILE_META[$file]:-}"
  [[ -n "$meta" ]] || meta="$(stat -c '%u %g %a' -- "$file" 2>/dev/null)"
  [[ "$meta" == "0 0 $mode" ]]
}

# Owner, group and mode of root's FILEs, in one look, for root_file_holds
# (a file of root's in a directory of root's stays as it is meanwhile).
look_at_root_files() {
  local line=""
  ROOT_FILE_META=()
  while IFS= read -r line; do
    ROOT_FILE_META["${line%|*}"]="${line##*|}"
  done < <(stat -c '%n|%u %g %a' -- "$@" 2>/dev/null)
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

# Logs live where only root can plant or read anything: no user can turn
# a log name into a link to a file root would then overwrite.
open_logs() {
  local dir="" log=""
  # Root's directories and the helpers the end installs, in one look: most
  # runs find all of them in place, and only this script writes them.
  look_at_root_files "$SOFT_DIR" "$LOG_DIR" "$BIN_DIR" "$SOFT_DIR/cleanup-killswitch.sh" "$SOFT_DIR/path-adapt.sh" \
    "$SOFT_DIR/recover-swap.sh" "$SOFT_DIR/teardown.sh" /etc/sudoers.d/tesmoravpn-soft "$SOFT_DIR/handshake.sh"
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

# A copy of an engine program that root alone can replace. Prints its path.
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

# Root-only copies of runtime files of the state directory's user, made
# by one program: each copy is a new private file in the runtime
# directory, whose path is printed with 1 when the user's file was copied
# and 0 when it was refused. Only a regular file of that user of at most
# 16 KiB is read, its last component is never followed, and nothing can
# make the read block. The first file (uapi.txt, which holds the private
# key) is then removed with the user's own rights, and a fifth line says 1
# when it is gone.
# It needs nothing the bring-up finds out, so it starts with the run and
# works beside it. The same program then hands the first copy to the
# userspace engine when told "configure IFACE", answering "ok" or
# "failed" with the engine's complaint: one Python start serves both. It
# removes both copies and ends when its input closes, which the end of
# this script does in every case.
start_root_copies() {
  [[ -n "$STATE_UID" && "$STATE_GID" =~ ^[0-9]+$ ]] || return 0
  local prog='
import os, stat, sys
uid, gid, rundir = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def private_file(prefix):
    while True:
        path = os.path.join(rundir, prefix + os.urandom(6).hex())
        try:
            return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600), path
        except FileExistsError:
            continue
def copy(src, dest_fd):
    if not src.startswith("/"):
        return False
    try:
        fd = os.open(src, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != uid or st.st_size > 16384:
            return False
        data = os.read(fd, 16385)
    finally:
        os.close(fd)
    if len(data) > 16384:
        return False
    os.write(dest_fd, data)
    return True
def remove_as_user(path):
    if not path.startswith("/"):
        return False
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            os._exit(0)
        except BaseException:
            os._exit(1)
    return os.waitpid(pid, 0)[1] == 0
def configure(path, iface):
    import _socket, time
    if not (0 < len(iface) <= 15 and all(c.isascii() and (c.isalnum() or c in "_.-") for c in iface)):
        return "failed"
    try:
        with open(path, "rb") as f:
            data = f.read()
        if not data:
            return "failed"
        # The engine binds its socket a moment before it listens: a
        # refusal in that gap is asked again, within the same 5 s.
        deadline = time.monotonic() + 5
        while True:
            s = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
            s.settimeout(5)
            try:
                s.connect("/var/run/wireguard/%s.sock" % iface)
                break
            except ConnectionRefusedError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        s.sendall(data)
        s.shutdown(_socket.SHUT_WR)
        reply = s.recv(4096).decode("utf-8", "replace")
        s.close()
    except OSError as e:
        return "failed %s" % (e.strerror or "no answer")
    return "ok" if "errno=0" in reply else "failed " + " ".join(reply.split())
made = []
try:
    for prefix in (".uapi.", ".wg-conf."):
        fd, path = private_file(prefix)
        made.append((fd, path))
        print(path, flush=True)
    for (fd, path), src in zip(made, sys.argv[4:6]):
        print(1 if copy(src, fd) else 0, flush=True)
        os.close(fd)
    print(1 if remove_as_user(sys.argv[4]) else 0, flush=True)
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "configure" and made:
            answer = configure(made[0][1], words[1])
            # The engine holds its configuration now: the copies go at once.
            for fd, path in made:
                try:
                    os.unlink(path)
                except OSError:
                    pass
            made = []
            print(answer, flush=True)
finally:
    for fd, path in made:
        try:
            os.unlink(path)
        except OSError:
            pass
'
  coproc ROOT_COPIES {
    exec python3 -I -S -c "$prog" "$STATE_UID" "$STATE_GID" "$RUNTIME_DIR" "$UAPI" "$WG_CONF" 2>/dev/null 3>&-
  }
}

# One line of the copies' program, within the run's time.
root_copies_line() {
  local left=0
  seconds_left_to left
  ((left > 0)) && [[ -n "${ROOT_COPIES[0]:-}" ]] || return 1
  IFS= read -r -t "$left" -u "${ROOT_COPIES[0]}" "$1"
}

endpoint_ok() {
  [[ "${1:-}" =~ ^[A-Za-z0-9.-]+:[0-9]{1,5}$ ]]
}

cidr_ok() {
  [[ "${1:-}" =~ ^([0-9]{1,3}\.){3}[0-9]{1,3}/[0-9]{1,2}$ || "${1:-}" =~ ^[0-9A-Fa-f:]+/[0-9]{1,3}$ ]]
}

# The engine's configuration, checked line by line; the endpoint becomes
# the address the host route was pinned for (the engine refuses names),
# and with local network access the probe and DNS addresses stay in the
# tunnel. Any line out of place rejects the whole file.
check_uapi() {
  local file="$1" ep="$2" line="" out="" keys=0
  while IFS= read -r line || [[ -n "$line" ]]; do
    case "$line" in
      set=1 | replace_peers=true | "") ;;
      private_key=* | public_key=* | preshared_key=*)
        [[ "${line#*=}" =~ ^[0-9a-f]{64}$ ]] || return 1
        [[ "$line" == preshared_key=* ]] || keys=$((keys + 1))
        ;;
      endpoint=*)
        endpoint_ok "${line#*=}" || return 1
        SAVED_EPS+=("${line#*=}")
        line="endpoint=$ep"
        ;;
      persistent_keepalive_interval=*) [[ "${line#*=}" =~ ^[0-9]{1,5}$ ]] || return 1 ;;
      allowed_ip=*) cidr_ok "${line#*=}" || return 1 ;;
      *) return 1 ;;
    esac
    [[ -n "$line" ]] && out+="$line"$'\n'
  done <"$file"
  ((keys == 2)) && [[ "$out" == set=1$'\n'* ]] || return 1
  if [[ "$ALLOW_LAN" == 1 ]]; then
    out+="allowed_ip=10.0.0.1/32"$'\n'
    [[ "$DNS" =~ ^([0-9]{1,3}\.){3}[0-9]{1,3}$ ]] && out+="allowed_ip=$DNS/32"$'\n'
  fi
  printf '%s\n' "$out" >"$file"
}

check_wg_conf() {
  local file="$1" ep="$2" line="" out="" keys=0 word=""
  local -a ranges=()
  while IFS= read -r line || [[ -n "$line" ]]; do
    case "$line" in
      "[Interface]" | "[Peer]" | "") ;;
      "PrivateKey = "* | "PublicKey = "* | "PresharedKey = "*)
        [[ "${line#* = }" =~ ^[A-Za-z0-9+/]{43}=$ ]] || return 1
        [[ "$line" == PresharedKey* ]] || keys=$((keys + 1))
        ;;
      "Endpoint = "*)
        endpoint_ok "${line#* = }" || return 1
        SAVED_EPS+=("${line#* = }")
        line="Endpoint = $ep"
        ;;
      "PersistentKeepalive = "*) [[ "${line#* = }" =~ ^[0-9]{1,5}$ ]] || return 1 ;;
      "AllowedIPs = "*)
        IFS=', ' read -ra ranges <<<"${line#* = }"
        for word in "${ranges[@]}"; do
          [[ -z "$word" ]] || cidr_ok "$word" || return 1
        done
        if [[ "$ALLOW_LAN" == 1 ]]; then
          line+=", 10.0.0.1/32"
          [[ "$DNS" =~ ^([0-9]{1,3}\.){3}[0-9]{1,3}$ ]] && line+=", $DNS/32"
        fi
        ;;
      *) return 1 ;;
    esac
    out+="$line"$'\n'
  done <"$file"
  ((keys == 2)) || return 1
  printf '%s' "$out" >"$file"
}

# Root-only copies of uapi.txt and wg.conf for the engine; an unreadable
# or malformed file leaves its copy empty, which the engine then refuses.
prepare_engine_config() {
  local ep="$1" path="" n=0
  local -a made=("" "" "" "" "")
  for ((n = 0; n < 5; n++)); do
    root_copies_line "made[$n]" || break
  done
  for path in "${made[0]:-}" "${made[1]:-}"; do
    [[ "$path" == "$RUNTIME_DIR"/.uapi.* && ! -L "$path" ]] && ROOT_UAPI="$path"
    [[ "$path" == "$RUNTIME_DIR"/.wg-conf.* && ! -L "$path" ]] && ROOT_WG_CONF="$path"
  done
  if [[ -n "$ROOT_UAPI" ]] && ! { [[ "${made[2]:-}" == 1 ]] && check_uapi "$ROOT_UAPI" "$ep"; }; then
    : >"$ROOT_UAPI"
  fi
  if [[ -n "$ROOT_WG_CONF" ]] && ! { [[ "${made[3]:-}" == 1 ]] && check_wg_conf "$ROOT_WG_CONF" "$ep"; }; then
    : >"$ROOT_WG_CONF"
  fi
  [[ "${made[4]:-}" == 1 ]] && USER_UAPI_GONE=1
  return 0
}

# uapi.txt holds the private key: it goes however the script ends, removed
# with the user's own rights.
on_exit() {
  local to="${ROOT_COPIES[1]:-}" pid="${ROOT_COPIES_PID:-}"
  [[ -n "$WATCHDOG_PID" ]] && kill -TERM "$WATCHDOG_PID" 2>/dev/null
  # The copies' program removes its copies once its input closes (after
  # configuring the engine, at once); they are gone before this script is.
  if [[ -n "$to" && -n "$pid" ]]; then
    exec {to}>&-
    [[ -n "$ROOT_UAPI" && ! -e "$ROOT_UAPI" && -n "$ROOT_WG_CONF" && ! -e "$ROOT_WG_CONF" ]] ||
      await_end "$pid" 100
  fi
  [[ -e "$ROOT_UAPI" || -e "$ROOT_WG_CONF" ]] && rm -f -- ${ROOT_UAPI:+"$ROOT_UAPI"} ${ROOT_WG_CONF:+"$ROOT_WG_CONF"}
  ((USER_UAPI_GONE)) || as_state_user rm -f -- "$UAPI" >/dev/null 2>&1
}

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

safe_stop_pid_file() {
  local file="${1:-}" expected="${2:-}" pid="" n=0
  [[ -n "$file" && -f "$file" && ! -L "$file" ]] || return 0
  read -r pid <"$file"
  if [[ "$pid" =~ ^[0-9]{1,9}$ ]] && [[ "$(ps -o uid= -p "$pid" 2>/dev/null | tr -d ' ')" == 0 ]] &&
    [[ " $(ps -o args= -p "$pid" 2>/dev/null) " == *"$expected"* ]]; then
    kill -TERM "$pid" 2>/dev/null
    for ((n = 0; n < 20; n++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  fi
  rm -f -- "$file"
  return 0
}

# Whatever an earlier connection of this user left: only the tunnel's own
# socket and routes go, and its DNS is given back before new DNS is set.
# A machine a kill switch protects stays blocked: the kill switch is
# replaced, in one step, by one that lets out only what this bring-up
# needs, and the blackhole routes stay.
remove_earlier_tunnel() {
  local dev="" old_gw_if="" line="" batch=""
  stop_handshake_publisher "$RUNTIME_DIR"
  # One listing of the filter table answers both: a kill switch of ours,
  # and the tunnel's input accepts.
  command -v iptables >/dev/null 2>&1 && iptables_listing iptables
  if killswitch_present listed; then
    KS_HELD=1
    # The running tunnel's own kill switch still lets its engine out.
    learn_held_addresses
    install_killswitch hold || fail 2 "Could not replace the firewall kill switch."
    clear_tunnel_input
  else
    clear_listed_tunnel_input
    batch+="route del blackhole default metric 1 proto $TESMORA_ROUTE_PROTO"$'\n'
    batch+="route del blackhole ::/0 metric 1 proto $TESMORA_ROUTE_PROTO"$'\n'
  fi
  tunnel_input_cleared
  safe_stop_pid_file "$PID_FILE" "wireguard-go"
  safe_stop_pid_file "$STEALTH_PID_FILE" "wstunnel"
  if [[ -f "$IFACE_FILE" && ! -L "$IFACE_FILE" ]]; then
    read -r dev <"$IFACE_FILE"
    if iface_name_ok "$dev"; then
      batch+="route del 0.0.0.0/1 dev $dev"$'\n'"route del 128.0.0.0/1 dev $dev"$'\n'"link set $dev down"$'\n'
    fi
  fi
  # One ip for all of them; each line's failure is ignored (-force).
  batch+="route del 0.0.0.0/1 dev $IFACE_NAME"$'\n'"route del 128.0.0.0/1 dev $IFACE_NAME"$'\n'
  ip -force -batch - <<<"$batch" >/dev/null 2>&1
  for line in "$IFACE_FILE" "$WG_SOCK"; do
    [[ -e "$line" || -L "$line" ]] && rm -f -- "$line"
  done
  if [[ -e "$META_FILE" || -e "${META_FILE}.links" || -e "$DNS_BACKUP" ]]; then
    if [[ -f "$META_FILE" && ! -L "$META_FILE" ]]; then
      while IFS= read -r line || [[ -n "$line" ]]; do
        [[ "$line" == gw_if=* ]] && { old_gw_if="${line#*=}"; break; }
      done <"$META_FILE"
    fi
    iface_name_ok "$old_gw_if" || old_gw_if=""
    restore_tesmora_dns "${META_FILE}.links" "$DNS_BACKUP" "$META_FILE" "$old_gw_if"
  fi
}

# While the kill switch holds, no name lookup may leave outside the
# tunnel. The names this bring-up needs (the API's, the server's or its
# Stealth server's) are answered by what the last connect recorded, by the
# hosts file, or else by the running tunnel's resolver, asked through that
# tunnel before it goes. From then on the run asks no resolver: a name none
# of these answered does not resolve. Run while the kill switch that
# stands is still the running tunnel's: it carries the engine's packets.
learn_held_addresses() {
  local line="" ip="" remote="" ep="" api="" dns="" name="" addr="" record=""
  local -A asked=()
  # After the watcher's release only the kept addresses are left.
  record="$META_FILE"
  [[ -f "$record" && ! -L "$record" ]] || record="$META_FILE.held"
  if [[ -f "$record" && ! -L "$record" ]]; then
    while IFS= read -r line || [[ -n "$line" ]]; do
      case "$line" in
        endpoint_ip=?*) [[ -n "$ip" ]] || ip="${line#*=}" ;;
        stealth_remote=?*) [[ -n "$remote" ]] || remote="${line#*=}" ;;
        endpoint=?*) [[ -n "$ep" ]] || ep="${line#*=}" ;;
        api_ip=?*) [[ -n "$api" ]] || api="${line#*=}" ;;
        dns=?*) [[ -n "$dns" ]] || dns="${line#*=}" ;;
      esac
    done <"$record"
  fi
  # The address dialled belongs to the Stealth server when there was one.
  remote="${remote:-$ep}"
  remote="${remote%%:*}"
  if [[ "$ip" =~ $IPV4_RE && "$ip" != 127.* ]] && held_name_ok "$remote"; then
    KNOWN_IPV4[$remote]="$ip"
  fi
  [[ "$api" =~ $IPV4_RE ]] && held_name_ok "$API_HOST" && KNOWN_IPV4[$API_HOST]="$api"
  [[ "$dns" =~ ^[0-9A-Fa-f:.]+$ ]] || dns="$DNS"
  [[ "$dns" =~ ^[0-9A-Fa-f:.]+$ ]] || dns=""
  # Only while the old tunnel's link is there to carry the question.
  [[ -e "/sys/class/net/$IFACE_NAME" || ! -d /sys/class/net ]] || dns=""
  for name in "$API_HOST" "${ENDPOINT%%:*}" "${STEALTH_REMOTE%%:*}"; do
    held_name_ok "$name" || continue
    [[ -z "${KNOWN_IPV4[$name]:-}" && -z "${asked[$name]:-}" ]] || continue
    asked[$name]=1
    early_start "held-$name" lookup_through_tunnel "$name" "$dns"
  done
  for name in "${!asked[@]}"; do
    addr=""
    early_take_to addr "held-$name" && [[ "$addr" =~ $IPV4_RE ]] && KNOWN_IPV4[$name]="$addr"
  done
  RESOLVE_ASK_DNS=files
  return 0
}

# A host name, not an address, that a lookup may be asked for.
held_name_ok() {
  [[ "${1:-}" =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$ && ! "$1" =~ $IPV4_RE ]]
}

# lookup_through_tunnel NAME DNS: NAME's first IPv4 address from the hosts
# file, else from DNS (the running tunnel's resolver) through the tunnel.
lookup_through_tunnel() {
  local out="" line=""
  read -r out _ < <(within 2 getent -s files ahostsv4 -- "$1" 2>/dev/null)
  if [[ ! "$out" =~ $IPV4_RE && -n "$2" ]] && command -v dig >/dev/null 2>&1; then
    while IFS= read -r line; do
      [[ "$line" =~ $IPV4_RE ]] && { out="$line"; break; }
    done < <(within 2 dig +time=1 +tries=1 +short "@$2" -t A -q "$1" 2>/dev/null)
  fi
  [[ "$out" =~ $IPV4_RE ]] && printf '%s\n' "$out"
  return 0
}

unbind_host_routes() {
  local ip=""
  for ip in "$ROUTE_IP" "$LAN_HOST" "$WAN_HOST"; do
    release_host_route "$ip"
  done
  return 0
}

# The user's saved files learn the endpoint chosen here; they are written
# with the user's own rights, or not at all.
# EP FILE…: one run as the user for all the files.
rewrite_saved_endpoint() {
  local ep="${1:-}"
  endpoint_ok "$ep" || return 1
  shift
  # shellcheck disable=SC2016 # expanded by the inner shell
  as_state_user /bin/bash -c '
    set -u
    ep="$1" all=0
    shift
    for f in "$@"; do
      [[ -f "$f" && ! -L "$f" ]] || continue
      out=""
      while IFS= read -r line || [[ -n "$line" ]]; do
        case "$line" in
          endpoint=*) line="endpoint=$ep" ;;
          "Endpoint = "*) line="Endpoint = $ep" ;;
        esac
        printf -v out "%s%s\n" "$out" "$line"
      done <"$f" || { all=1; continue; }
      printf "%s" "$out" >"$f" || all=1
    done
    exit "$all"' _ "$ep" "$@" >/dev/null 2>&1
}

# The undo of one failure row (the table of failures), each action's
# failure ignored.
undo_row() {
  local a=""
  for a in $1; do
    case "$a" in
      host) unbind_host_routes; clear_tunnel_input ;;
      transport) safe_stop_pid_file "$STEALTH_PID_FILE" "wstunnel" ;;
      engine) safe_stop_pid_file "$PID_FILE" "wireguard-go" ;;
      link) ip link delete "$IFACE_NAME" >/dev/null 2>&1 ;;
      down) ip link set "$IFACE_NAME" down >/dev/null 2>&1 ;;
      probe)
        ip route del 10.0.0.0/24 dev "$IFACE_NAME" >/dev/null 2>&1
        ip route del 10.0.0.1/32 dev "$IFACE_NAME" >/dev/null 2>&1
        [[ "$DNS" =~ $IPV4_RE ]] && ip route del "$DNS/32" dev "$IFACE_NAME" >/dev/null 2>&1
        ;;
      split)
        ip route del 0.0.0.0/1 dev "$IFACE_NAME" >/dev/null 2>&1
        ip route del 128.0.0.0/1 dev "$IFACE_NAME" >/dev/null 2>&1
        ;;
      bh4) ((KS_HELD)) || ip route del blackhole default metric 1 proto "$TESMORA_ROUTE_PROTO" >/dev/null 2>&1 ;;
      bh6) ((KS_HELD)) || ip -6 route del blackhole default metric 1 proto "$TESMORA_ROUTE_PROTO" >/dev/null 2>&1 ;;
      firewall) ((KS_HELD)) || cleanup_killswitch ;;
      iface) rm -f -- "$IFACE_FILE" ;;
      files) rm -f -- "$PID_FILE" "$STEALTH_PID_FILE" "$IFACE_FILE" "$META_FILE" "$WG_SOCK" ;;
      dns) restore_tesmora_dns "${META_FILE}.links" "$DNS_BACKUP" "$META_FILE" "$GW_IF" ;;
    esac
  done
}

undo_for() {
  case "$1" in
    11) undo_row "host transport" ;;
    12a) undo_row "link host transport" ;;
    12b) undo_row "engine link host transport" ;;
    12c) undo_row "engine transport files link host" ;;
    14) undo_row "host link engine transport iface" ;;
    16 | 17) undo_row "probe host down engine transport link files" ;;
    19a) undo_row "split probe host down engine transport link files" ;;
    19b) undo_row "firewall split bh4 probe host down engine transport link files" ;;
    20) undo_row "firewall split bh4 bh6 probe host down engine transport link files" ;;
    V) undo_row "firewall split bh4 bh6 probe host dns down engine transport link files" ;;
  esac
}

# The message of a failed replacement says that the internet stays
# blocked; what the first connect's messages say of it would be false.
blocked_message() {
  local msg="$1"
  msg="${msg%; normal internet was left unchanged}"
  msg="${msg%; normal internet was restored}"
  msg="${msg%. Normal internet was left unchanged}"
  msg="${msg%. Try connecting again.}"
  msg="${msg%.}"
  printf '%s; the internet stays blocked until you connect again or restore it\n' "$msg"
}

# fail ROW MESSAGE [LOG…]: undo, tell the caller (descriptor 3), exit 1.
fail() {
  local row="$1" msg="$2" log=""
  shift 2
  trap '' TERM INT HUP
  # Nothing of the checks may still be under way once the kill switch goes.
  [[ -n "$EGRESS_PID" ]] && kill -KILL "$EGRESS_PID" 2>/dev/null
  [[ -n "$DNS_PROBE_PID" ]] && kill -KILL "$DNS_PROBE_PID" 2>/dev/null
  undo_for "$row"
  if ((KS_HELD)); then
    stay_blocked
    msg="$(blocked_message "$msg")"
  fi
  printf '%s\n' "$msg" >&3
  for log in "$@"; do
    [[ -f "$log" ]] && cat -- "$log" >&3
  done
  exit 1
}

# The killed step is reaped here, quietly: a signal may come while a step
# says its complaint on the caller's descriptor, and bash's note of the
# kill would go there too.
on_signal() {
  # No wait here: one inside a trap that broke into bounded's own wait can
  # block for every child, the engine included, and then never returns.
  if [[ "$BOUNDED_PID" =~ ^[0-9]+$ ]]; then
    kill -KILL "$BOUNDED_PID" 2>/dev/null
    # Out of the job table: reaped without a "Killed" line on stderr,
    # which carries the user's message.
    disown "$BOUNDED_PID" 2>/dev/null
    await_end "$BOUNDED_PID" 200
  fi
  fail "$STAGE" "Could not start the tunnel. Try connecting again."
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

# The stealth transport for the bring-up; sets ROUTE_IP to the address its
# socket really uses.
start_stealth() {
  local bin="$1" line="" url="wss://$STEALTH_REMOTE" sni="" pid="" addr="" log="$RUNTIME_DIR/wstunnel.log"
  local -a cmd=()
  while IFS= read -r line; do
    case "$line" in
      "url "*) url="${line#url }" ;;
      "sni "*) sni="${line#sni }" ;;
    esac
  done < <(wstunnel_prepare_line "$STEALTH_REMOTE" "$ROUTE_IP")
  [[ -L "$log" ]] && rm -f -- "$log"
  (umask 077 && : >"$log") && chmod 600 "$log" || log=/dev/null
  cmd=("$bin" client)
  [[ -n "$sni" && "$sni" =~ ^[A-Za-z0-9.-]+$ ]] && cmd+=(--tls-sni-override "$sni")
  cmd+=(--http-upgrade-path-prefix "$STEALTH_PREFIX" -L 'udp://127.0.0.1:41820:127.0.0.1:51820?timeout_sec=0' "$url")
  daemon_exec "${cmd[@]}" >>"$log" 2>&1 </dev/null 3>&- &
  pid=$!
  printf '%s\n' "$pid" >"$STEALTH_PID_FILE"
  nap 0.4
  addr="$(actual_wstunnel_ip "$pid")"
  [[ "$addr" =~ $IPV4_RE ]] && ROUTE_IP="$addr"
  if ! kill -0 "$pid" 2>/dev/null; then
    rm -f -- "$STEALTH_PID_FILE"
    return 1
  fi
  save_stealth_state "$GW|$GW_IF" "$(date +%s)" 0 1
  return 0
}

start_userspace_engine() {
  local bin="$1" n=0 pid=""
  : >"$LOG_go"
  [[ -n "$bin" ]] || return 1
  daemon_exec "$bin" -f "$IFACE_NAME" >>"$LOG_go" 2>&1 </dev/null 3>&- &
  pid=$!
  printf '%s\n' "$pid" >"$PID_FILE"
  for ((n = 0; n < 500; n++)); do
    if [[ -S "$WG_SOCK" ]]; then
      IFACE="$IFACE_NAME"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    nap 0.01
  done
  return 1
}

# The copies' program hands the engine its configuration; its complaint
# goes to the caller.
configure_userspace() {
  local answer="" to="${ROOT_COPIES[1]:-}" status=0
  [[ -n "$to" ]] || return 1
  # Should the program have ended meanwhile, the write fails instead of
  # ending this script.
  trap '' PIPE
  printf 'configure %s\n' "$IFACE" >&"$to"
  status=$?
  trap - PIPE
  ((status == 0)) && root_copies_line answer || return 1
  [[ "$answer" == ok ]] && return 0
  [[ "$answer" == "failed "?* ]] && printf '%s\n' "${answer#failed }" >&3
  return 1
}

# FIRST_ADDR = the first IPv4 address of a link, prefix length removed.
first_ipv4_addr() {
  local -a words=()
  read -ra words <<<"$(ip -4 -o addr show dev "$1" 2>/dev/null)"
  FIRST_ADDR="${words[3]:-}"
  FIRST_ADDR="${FIRST_ADDR%%/*}"
}

# Each value of iface.meta stands on its own line and is read back whole:
# one that breaks its key's rule is written empty.
meta_line() {
  local key="$1" value="${2:-}" ok=1
  [[ "$value" == *[$'\r\n=']* ]] && ok=0
  case "$key" in
    endpoint_ip | api_ip | gateway | underlay_src) [[ -z "$value" || "$value" =~ $IPV4_RE ]] || ok=0 ;;
    endpoint | endpoint_lan | endpoint_wan | stealth_remote) [[ -z "$value" ]] || endpoint_ok "$value" || ok=0 ;;
    iface | gw_if) [[ -z "$value" ]] || iface_name_ok "$value" || ok=0 ;;
    dns) [[ "$value" =~ ^[0-9A-Fa-f:.]*$ ]] || ok=0 ;;
    stealth_prefix) [[ "$value" =~ ^[A-Za-z0-9/._~-]*$ ]] || ok=0 ;;
    wstunnel_bin) [[ "$value" =~ ^(/[A-Za-z0-9._~+/-]+)?$ ]] || ok=0 ;;
    stealth_bound) [[ "$value" =~ ^[A-Za-z0-9_.:|-]*$ ]] || ok=0 ;;
    engine) [[ "$value" =~ ^(kernel|userspace)?$ ]] || ok=0 ;;
  esac
  ((ok)) || value=""
  META_TEXT+="$key=$value"$'\n'
}

write_iface_meta() {
  META_TEXT=""
  meta_line endpoint_ip "$ROUTE_IP"
  meta_line endpoint "$ENDPOINT"
  meta_line endpoint_lan "$ENDPOINT_LAN"
  meta_line endpoint_wan "$ENDPOINT_WAN"
  meta_line gateway "$GW"
  meta_line iface "$IFACE_NAME"
  meta_line gw_if "$GW_IF"
  # The underlay's address as found at the start, on the same link.
  meta_line underlay_src "$UNDERLAY_SRC"
  meta_line dns "$DNS"
  meta_line stealth_remote "$STEALTH_REMOTE"
  meta_line stealth_prefix "$STEALTH_PREFIX"
  meta_line wstunnel_bin "$WSTUNNEL_RUN"
  meta_line api_ip "$API_IP"
  meta_line stealth_bound "$GW|$GW_IF"
  meta_line engine "$ENGINE"
  install_root_text "$META_FILE" 644 "$META_TEXT"
}

dns_check_once() {
  local answer=""
  if command -v dig >/dev/null 2>&1; then
    answer="$(dig +time=1 +tries=1 "@$DNS" -t A -q "$DNS_TEST_NAME" 2>/dev/null)"
    [[ "$answer" == *"status: NXDOMAIN"* ]]
    return
  fi
  within 2 getent hosts -- "$IP_ECHO_HOST" >"$LOG_dns" 2>"$LOG_dns_error"
}

# The first ask goes straight to the tunnel's DNS server, so it need not
# wait for the system's resolver to be pointed there: it is started
# before that is done, and its answer counts as the first check.
dns_probe_start() {
  DNS_PROBE_PID=""
  [[ "$LOG_dns" != /dev/null ]] && command -v dig >/dev/null 2>&1 || return 0
  dig +time=1 +tries=1 "@$DNS" -t A -q "$DNS_TEST_NAME" >"$LOG_dns" 2>/dev/null &
  DNS_PROBE_PID=$!
}

dns_probe_answer() {
  local answer="" pid="$DNS_PROBE_PID"
  DNS_PROBE_PID=""
  bounded_wait "$pid"
  IFS= read -r -d '' answer <"$LOG_dns"
  [[ "$answer" == *"status: NXDOMAIN"* ]]
}

dns_check() {
  local n=0 left=0
  for ((n = 0; n < 20; n++)); do
    if ((n == 0)) && [[ -n "$DNS_PROBE_PID" ]]; then
      dns_probe_answer && return 0
    else
      dns_check_once && return 0
    fi
    seconds_left_to left
    ((left > 1)) || return 1
    nap 0.25
  done
  return 1
}

egress_check() {
  egress_start || return 1
  egress_wait
}

# The egress check in the background: it waits on the network while the
# DNS check does too.
egress_start() {
  local secs=12 left=""
  EGRESS_PID=""
  seconds_left_to left
  ((left < secs)) && secs="$left"
  ((secs > 0)) || return 1
  curl -4 -fsS --connect-timeout 5 --max-time "$secs" -o "$LOG_egress" -- "$IP_ECHO_URL" 2>"$LOG_egress_error" &
  EGRESS_PID=$!
}

egress_wait() {
  local pid="$EGRESS_PID"
  [[ -n "$pid" ]] || return 1
  EGRESS_PID=""
  bounded_wait "$pid"
}

install_helpers() {
  local old=""
  root_dir "$SOFT_DIR" 755
  # Found at the start of a bring-up; looked up here when run on its own.
  [[ -n "$DESKTOP_USER" ]] || find_desktop_user
  install_root_file "$SOFT_DIR/cleanup-killswitch.sh" 755 <<'SOFT_CLEANUP'
#@script cleanup-killswitch.sh
SOFT_CLEANUP
  install_root_file "$SOFT_DIR/path-adapt.sh" 755 <<'SOFT_PATH'
#@script path-adapt.sh
SOFT_PATH
  install_root_file "$SOFT_DIR/recover-swap.sh" 755 <<'RECOVER_SWAP'
#@script recover-swap.sh
RECOVER_SWAP
  # Left by older versions.
  for old in "$SOFT_DIR/peer-check.sh" /etc/NetworkManager/dispatcher.d/50-tesmoravpn; do
    [[ -e "$old" || -L "$old" ]] && rm -f -- "$old"
  done
  [[ -n "$DESKTOP_USER" ]] || return 0
  install_root_file "$SOFT_DIR/teardown.sh" 755 <<'SOFT_TEARDOWN'
#@script teardown.sh
SOFT_TEARDOWN
  install_sudoers_dropin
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

DNS_TEST_NAME='@deploy:dns_test_name@'
IP_ECHO_HOST='@deploy:ip_echo_host@'
IP_ECHO_URL="https://$IP_ECHO_HOST/"

# The caller reads one message on standard error; it is kept as
# descriptor 3 for that alone. Everything else said there (a tool's
# complaint, bash's own "Terminated" for a tool killed by a signal sent
# to the whole group) goes to a root-only log. Processes that outlive
# the script never hold it, so the caller's pipe closes when it ends.
begin_bringup() {
  GW="" GW_IF="" UNDERLAY_SRC="" LAN_HOST="" WAN_HOST="" API_IP="" ROUTE_IP="" ROUTE_HOST="" ROUTE_PORT=""
  FRESH_EP="" FRESH_STEALTH="" CHOOSE_EP="" CHOOSE_IP="" STEALTH_DIAL="" WSTUNNEL_RUN="" ENGINE_EP=""
  find_state_uid
  find_desktop_user
  exec 3>&2
  trap on_exit EXIT
  trap on_signal TERM INT HUP
  # The naps' pipe, made once here rather than in each subshell that naps.
  nap 0
  start_watchdog
  # After the watchdog, whose subshell lasts the whole run: forked later,
  # it would hold the copies' input open.
  start_root_copies
  open_logs
  exec 2>>"$LOG_script"
}

# The physical path: its gateway and link (the routes may still be
# settling after a network change), its address, and what the server and
# the service are known as on it.
find_underlay() {
  local i=0 pair=""
  # Name lookups wait on the network: they run while the links are looked
  # at. The server's name is most often the one dialled. A held run asks
  # no resolver (learn_held_addresses).
  if ((KS_HELD)); then
    early_start api resolve_ipv4 "$API_HOST"
  else
    early_start api within 2 getent ahostsv4 -- "$API_HOST"
  fi
  if [[ -z "$STEALTH_REMOTE" && -n "${ENDPOINT%%:*}" && ! "${ENDPOINT%%:*}" =~ $IPV4_RE ]]; then
    EARLY_HOST="${ENDPOINT%%:*}"
    early_start endpoint resolve_ipv4 "$EARLY_HOST"
  fi
  for ((i = 0; i < 4; i++)); do
    pick_underlay_to pair "$IFACE_NAME" && {
      GW="${pair%% *}"
      GW_IF="${pair#* }"
    }
    [[ -n "$GW" && -n "$GW_IF" ]] && break
    GW=""
    GW_IF=""
    nap 0.25
  done
  [[ -n "$GW" && -n "$GW_IF" ]] || fail 3 "underlay not ready"
  first_ipv4_addr "$GW_IF"
  UNDERLAY_SRC="$FIRST_ADDR"
  [[ "$UNDERLAY_SRC" =~ $IPV4_RE ]] || UNDERLAY_SRC=""
  LAN_HOST="${ENDPOINT_LAN%%:*}"
  WAN_HOST="${ENDPOINT_WAN%%:*}"
  [[ "$LAN_HOST" =~ $IPV4_RE ]] || LAN_HOST=""
  [[ "$WAN_HOST" =~ $IPV4_RE ]] || WAN_HOST=""
  if [[ -z "$LAN_HOST" ]] && is_rfc1918 "${ENDPOINT%%:*}"; then
    LAN_HOST="${ENDPOINT%%:*}"
    [[ -n "$ENDPOINT_LAN" ]] || ENDPOINT_LAN="$ENDPOINT"
  fi
  early_take_to API_IP api
  API_IP="${API_IP%%[[:space:]]*}"
  [[ "$API_IP" =~ $IPV4_RE ]] || API_IP=""
}

# A fresh read of the peer, then the endpoint decision.
choose_endpoint() {
  local host="" status=""
  local -a fresh=()
  STATE_DIR="$RUNTIME_DIR" NEW_SRC="$UNDERLAY_SRC" NEW_GW="$GW" NEW_GW_IF="$GW_IF"
  # The read dials the address found above; it looks nothing up again.
  [[ -n "$API_IP" ]] && KNOWN_IPV4[$API_HOST]="$API_IP"
  # The read serves the user found at the start, whether sudo or polkit
  # named them; the read itself knows only sudo's name.
  mapfile -t fresh < <(SUDO_USER="$DESKTOP_USER" maybe_fresh_lines "$GW" "$GW_IF" "$UNDERLAY_SRC")
  status="${fresh[0]:-}"
  if [[ "$status" == 200 ]]; then
    FRESH_EP="${fresh[1]:-}"
    FRESH_STEALTH="${fresh[2]:-}"
    if ((KS_HELD)); then
      held_endpoint_known FRESH_EP
      held_endpoint_known FRESH_STEALTH
    fi
    apply_endpoint_choice
  elif [[ -n "$STEALTH_REMOTE" ]]; then
    host="${STEALTH_REMOTE%%:*}"
    if is_rfc1918 "$host" && [[ -n "$UNDERLAY_SRC" ]] && same_24 "$host" "$UNDERLAY_SRC"; then
      CHOOSE_IP="$(resolve_ipv4 "$host")"
      CHOOSE_EP="$STEALTH_LOCAL"
      STEALTH_DIAL=""
    else
      apply_endpoint_choice
    fi
  else
    host="${ENDPOINT%%:*}"
    if is_rfc1918 "$host" && [[ -n "$UNDERLAY_SRC" ]] && same_24 "$host" "$UNDERLAY_SRC"; then
      CHOOSE_EP="$ENDPOINT"
      CHOOSE_IP="$host"
    else
      apply_endpoint_choice
    fi
  fi
}

# held_endpoint_known VAR: a held run cannot dial an endpoint whose name it
# could not look up without asking outside the tunnel; such an endpoint of
# the fresh read counts as not given, and the configured one is dialled.
held_endpoint_known() {
  local -n _hek="$1"
  local _host="${_hek%%:*}" _ip=""
  held_name_ok "$_host" || return 0
  _ip="$(resolve_ipv4 "$_host")"
  if [[ "$_ip" =~ $IPV4_RE ]]; then
    KNOWN_IPV4[$_host]="$_ip"
  else
    _hek=""
  fi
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

# The address the underlay must reach, and the endpoint the engine dials.
settle_route() {
  if [[ -n "$STEALTH_REMOTE" ]]; then
    [[ -n "$STEALTH_DIAL" ]] && STEALTH_REMOTE="$STEALTH_DIAL"
    ROUTE_HOST="${STEALTH_REMOTE%%:*}"
    ROUTE_PORT="${STEALTH_REMOTE##*:}"
    ROUTE_IP="$CHOOSE_IP"
    ENDPOINT="$STEALTH_LOCAL"
  else
    ENDPOINT="$CHOOSE_EP"
    ROUTE_HOST="${ENDPOINT%%:*}"
    ROUTE_PORT="${ENDPOINT##*:}"
    ROUTE_IP="$CHOOSE_IP"
  fi
  if ! [[ "$ROUTE_IP" =~ $IPV4_RE ]]; then
    # The early lookup answers for its own name, even when it found none.
    if [[ -n "$EARLY_HOST" && "$ROUTE_HOST" == "$EARLY_HOST" ]] && early_take_to ROUTE_IP endpoint; then
      :
    else
      ROUTE_IP="$(resolve_ipv4 "$ROUTE_HOST")"
    fi
  fi
  early_forget endpoint
  if [[ ! "$ROUTE_IP" =~ $IPV4_RE || "$ROUTE_IP" == 127.0.0.1 || ! "$ROUTE_PORT" =~ ^[0-9]{1,5}$ ]]; then
    fail 9 "WireGuard handshake with the VPN server failed; normal internet was left unchanged"
  fi
  ENGINE_EP="$ROUTE_IP:$ROUTE_PORT"
  [[ -n "$STEALTH_REMOTE" ]] && ENGINE_EP="$STEALTH_LOCAL"
}

# The engine's root-only configuration; the user's saved files learn the
# endpoint chosen here. Replacing a running tunnel: the new server's
# accept goes in before anything dials it.
prepare_engine() {
  prepare_engine_config "$ENGINE_EP"
  # Most connects dial the endpoint both files already name: they are then
  # left as they are.
  if [[ -z "$STEALTH_REMOTE" ]] && ! [[ "${#SAVED_EPS[@]}" == 2 && "${SAVED_EPS[0]}" == "$ENDPOINT" &&
    "${SAVED_EPS[1]}" == "$ENDPOINT" ]]; then
    rewrite_saved_endpoint "$ENDPOINT" "$WG_CONF" "$UAPI"
  fi
  if ((KS_HELD)); then
    install_killswitch hold || fail 9 "Could not replace the firewall kill switch."
  fi
}

# The stealth transport, from a copy only root can replace.
start_transport() {
  local let_out=""
  if [[ -n "$STEALTH_REMOTE" ]]; then
    install_engine "$WSTUNNEL" wstunnel || fail 10a "stealth engine missing: $WSTUNNEL"
    WSTUNNEL_RUN="$ENGINE_COPY"
    stealth_paths_ok "$WSTUNNEL_RUN" "$STEALTH_PREFIX" || fail 10b "failed to start stealth transport"
    STAGE=11
    let_out="$ROUTE_IP"
    start_stealth "$WSTUNNEL_RUN" || fail 10b "failed to start stealth transport"
    # The transport dialled another address than the one let out.
    if ((KS_HELD)) && [[ "$ROUTE_IP" != "$let_out" ]]; then
      install_killswitch hold || fail 11 "Could not replace the firewall kill switch."
    fi
  elif [[ -n "$WSTUNNEL" ]]; then
    # A plain tunnel keeps root's copy of the transport at hand as well, so
    # that a switch to Stealth repairs the running session without a prompt.
    WSTUNNEL_RUN=""
    install_engine "$WSTUNNEL" wstunnel && WSTUNNEL_RUN="$ENGINE_COPY"
  fi
}

# The server's host routes go on the underlay before any handshake.
pin_server_routes() {
  STAGE=11
  prepare_repath "$GW_IF" ""
  follow_underlay_route "$ROUTE_IP" "$GW" "$GW_IF" "$UNDERLAY_SRC" || fail 11 "endpoint route missing"
  if [[ -n "$WAN_HOST" && "$WAN_HOST" != "$ROUTE_IP" && "$WAN_HOST" != 127.0.0.1 ]]; then
    follow_underlay_route "$WAN_HOST" "$GW" "$GW_IF" "$UNDERLAY_SRC"
  fi
}

# Kernel WireGuard where there is one, else the userspace engine.
start_engine() {
  STAGE=12c
  # A link left by an earlier engine goes; most connects find none (where
  # sysfs is missing, the delete is simply tried).
  if [[ -e "/sys/class/net/$IFACE_NAME" || ! -d /sys/class/net ]]; then
    ip link delete "$IFACE_NAME" >/dev/null 2>&1
  fi
  if command -v wg >/dev/null 2>&1 && ip link add "$IFACE_NAME" type wireguard 2>"$LOG_kernel"; then
    ENGINE=kernel
    IFACE="$IFACE_NAME"
    # The kernel's packets have no socket owner: the kill switch knows
    # them by this mark.
    if ! [[ -s "$ROOT_WG_CONF" ]] || ! wg setconf "$IFACE_NAME" "$ROOT_WG_CONF" 2>>"$LOG_kernel" ||
      ! wg set "$IFACE_NAME" fwmark "$KILLSWITCH_FWMARK" 2>>"$LOG_kernel"; then
      fail 12a "failed to configure kernel WireGuard" "$LOG_kernel"
    fi
  else
    ENGINE=userspace
    ENGINE_COPY=""
    install_engine "$WG_GO" wireguard-go
    start_userspace_engine "$ENGINE_COPY" ||
      fail 12b "failed to start WireGuard engine" "$LOG_go" "$LOG_kernel"
    configure_userspace || fail 12c "failed to configure userspace WireGuard"
  fi
}

raise_link() {
  printf '%s\n' "$IFACE_NAME" >"$IFACE_FILE"
  STAGE=14
  # One ip for the address, the link and the probe's route. It stops at the
  # first refusal: the address alone is then tried again, as only its
  # failure fails the step, and the rest goes on regardless. The route is
  # added, never replaced: a network of the same range keeps its own.
  local batch="" rest=""
  printf -v rest 'link set %s up\nlink set %s mtu 1280\nroute add 10.0.0.0/24 dev %s\n' "$IFACE_NAME" \
    "$IFACE_NAME" "$IFACE_NAME"
  printf -v batch 'address replace %s dev %s\n%s' "$ADDR" "$IFACE_NAME" "$rest"
  if ! ip -batch - <<<"$batch" >"$LOG_addr" 2>&1; then
    ip addr replace "$ADDR" dev "$IFACE_NAME" >"$LOG_addr" 2>&1 ||
      fail 14 "Could not start the tunnel. Try connecting again."
    ip -force -batch - <<<"$rest" >/dev/null 2>&1
  fi
  STAGE=16
  # The underlay's side was prepared before the link existed.
  loosen_rp_filter "$IFACE_NAME"
}

# A reply through the tunnel itself proves the handshake; the first one is
# enough.
prove_handshake() {
  # With local network access a LAN in the private ranges has a connected
  # route at least as specific as the one above, and the kill switch lets
  # it out: the probe and DNS addresses keep host routes into the tunnel,
  # or the DNS would leave on the LAN.
  if [[ "$ALLOW_LAN" == 1 ]]; then
    ip route replace 10.0.0.1/32 dev "$IFACE_NAME" >/dev/null 2>&1 || fail 16 "Could not start the tunnel. Try connecting again."
    if [[ "$DNS" =~ $IPV4_RE && "$DNS" != 10.0.0.1 ]]; then
      ip route replace "$DNS/32" dev "$IFACE_NAME" >/dev/null 2>&1 || fail 16 "Could not start the tunnel. Try connecting again."
    fi
  fi
  bounded ping -n -q -c 1 -w 3 -i 0.2 -I "$IFACE_NAME" 10.0.0.1 >"$LOG_handshake" 2>&1 ||
    fail 16 "WireGuard handshake with the VPN server failed; normal internet was left unchanged"
}

# Routes into the tunnel, then both kill-switch layers.
block_outside_tunnel() {
  endpoint_route_ok "$ROUTE_IP" "$GW_IF" || fail 17 "endpoint route missing"
  if ! block_routes_at_once; then
    block_routes_one_by_one
  fi
  install_killswitch ||
    fail 20 "Could not install the firewall kill switch; install nftables or iptables and try again. Normal internet was left unchanged"
}

# The link is new, so none of the split routes can exist yet: one ip adds
# them and both blackholes. It stops at the first refusal (another
# program's route in the way); each step is then taken on its own.
block_routes_at_once() {
  local batch=""
  STAGE=20
  printf -v batch 'route add %s dev %s\n' 0.0.0.0/1 "$IFACE_NAME" 128.0.0.0/1 "$IFACE_NAME"
  batch+="route replace blackhole default metric 1 proto $TESMORA_ROUTE_PROTO"$'\n'
  ipv6_enabled && batch+="route replace blackhole ::/0 metric 1 proto $TESMORA_ROUTE_PROTO"$'\n'
  ip -batch - <<<"$batch" >/dev/null 2>&1
}

# The signal row stays 20: what the batch left is undone with the rest.
block_routes_one_by_one() {
  local batch=""
  printf -v batch 'route %s %s dev %s\n' del 0.0.0.0/1 "$IFACE_NAME" del 128.0.0.0/1 "$IFACE_NAME" \
    add 0.0.0.0/1 "$IFACE_NAME" add 128.0.0.0/1 "$IFACE_NAME"
  ip -force -batch - <<<"$batch" >/dev/null 2>&1
  ip route replace blackhole default metric 1 proto "$TESMORA_ROUTE_PROTO" 2>"$LOG_killswitch_error" >/dev/null ||
    fail 19a "Could not install the VPN kill switch; normal internet was left unchanged" "$LOG_killswitch_error"
  # With IPv6 off at boot nothing can leave over it: there is no route to
  # add.
  if ipv6_enabled; then
    ip -6 route replace blackhole default metric 1 proto "$TESMORA_ROUTE_PROTO" 2>"$LOG_killswitch_v6_error" >/dev/null ||
      fail 19b "Could not install the IPv6 VPN kill switch; normal internet was left unchanged" "$LOG_killswitch_v6_error"
  fi
}

# DNS into the tunnel, the record, and proof that both work.
point_dns_and_prove() {
  STAGE=V
  LINKS_FILE="${META_FILE}.links"
  dns_probe_start
  apply_tunnel_dns "$DNS" "$GW_IF" "$LINKS_FILE" || resolver_fallback "$DNS" "$DNS_BACKUP"
  # The egress check starts beside the DNS check and the record. It names
  # the host, so it may fail while the tunnel's DNS is not answering yet:
  # it is then run once more after the DNS check.
  egress_start
  write_iface_meta
  dns_check || fail V "VPN DNS validation failed; normal internet was restored"
  egress_wait || egress_check || fail V "VPN internet egress validation failed; normal internet was restored"
}

# Nothing from here on can fail the bring-up. A signal is let pass, not
# ignored: an ignored signal would stay ignored in the handshake publisher
# started below, which could then only be killed.
finish_bringup() {
  trap ':' TERM INT HUP
  [[ -n "$WATCHDOG_PID" ]] && kill -TERM "$WATCHDOG_PID" 2>/dev/null
  WATCHDOG_PID=""
  exec 3>&-
  # NetworkManager's answer and the first handshake publication are
  # waited for beside the helpers' install.
  hold_nm_connectivity &
  local nm=$! first=""
  publish_watcher_once "$RUNTIME_DIR" "$STATE_UID" &
  first=$!
  install_helpers
  wait "$first"
  start_handshake_publisher "$RUNTIME_DIR" "$STATE_UID" published
  wait "$nm"
  printf 'ok iface=%s engine=%s\n' "$IFACE_NAME" "$ENGINE"
  exit 0
}

bringup_main() {
  begin_bringup
  remove_earlier_tunnel
  find_underlay
  choose_endpoint
  settle_route
  prepare_engine
  start_transport
  pin_server_routes
  start_engine
  raise_link
  prove_handshake
  block_outside_tunnel
  point_dns_and_prove
  finish_bringup
}

bringup_main
