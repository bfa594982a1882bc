# The engine's configuration: root-only copies of the user's uapi.txt and
# wg.conf (made by py/root_copies.py, which also hands the engine its
# copy), checked line by line, and the user's saved files taught the
# endpoint chosen.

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
#@python root_copies.py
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
