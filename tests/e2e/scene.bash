# The namespace scene the real-window end-to-end runs share: the harness
# with the stand-in service and a real wireguard-go peer, the client as the
# test desktop user under Xvfb, the router's leak counter, and the checks
# that the client left nothing behind. Sourced by run-connect-test.sh and
# run-repair-test.sh, which set `repo` and `here` first.
# shellcheck shell=bash
# shellcheck disable=SC2154 # repo and here are set by the script that sources this file

scene_skip() {
  echo "SKIP: $*"
  exit 77
}

# Skips (status 77) where this machine cannot hold the scene.
scene_require() { # BIN
  [[ $EUID -eq 0 ]] || scene_skip "network namespaces need root"
  local tool
  for tool in xvfb-run dbus-run-session WebKitWebDriver node gnome-keyring-daemon wireguard-go wg nft dnsmasq curl; do
    command -v "$tool" >/dev/null 2>&1 || scene_skip "$tool is not installed (make deps installs it)"
  done
  unshare --mount --net true 2>/dev/null || scene_skip "this machine cannot make mount and network namespaces"
  [[ -x "$1" ]] || { echo "no client at $1" >&2; exit 1; }
}

# The harness up, with ARTIFACTS made and TEST (a file beside this one)
# where the desktop user runs it. The caller sets HARNESS_* first.
scene_start() { # ARTIFACTS TEST
  # The bring-up and the swap have deadlines of their own (38 s, 8 s) that a
  # machine loaded several times over by other runs exceeds on program
  # starts alone (CTest keeps the suite's own tests away meanwhile). The
  # scene runs ahead of those runs, so that a deadline meets this client's
  # work and not theirs.
  renice -n -10 -p "$$" >/dev/null || echo "could not raise this test's priority" >&2
  # shellcheck source=/dev/null
  source "$repo/tests/scripts/harness/harness.bash"
  trap 'harness_teardown' EXIT
  harness_setup || { echo "harness set-up failed" >&2; exit 1; }
  mkdir -p "$1" "$H/e2e" || exit 1
  # The test user writes its screenshots and asks here.
  chmod 0777 "$H/e2e"
  # The window tests switch the pkexec stand-in's prompt themselves.
  chmod 1777 "$H/standin"
  cp "$here/$2" "$here"/webdriver.mjs "$here"/repair_scene.mjs "$H/e2e/" && chmod 0644 "$H/e2e/"*.mjs || exit 1
  printf '{"mode":"auto"}\n' >"$H/service/captcha.json"
}

# The build tree's layout: the engines in bin/ beside the client. Only root
# can write anywhere on this path, as the bring-up wants of an engine it
# runs as root. Prints the client's path inside the scene.
scene_app() { # BIN
  local stealth
  stealth="$(dirname "$1")/bin/wstunnel"
  mkdir -p "$H/app/bin" && cp "$1" "$H/app/tesmoravpn" && cp "$(command -v wireguard-go)" "$H/app/bin/wireguard-go" ||
    return 1
  if [[ -x "$stealth" ]]; then cp "$stealth" "$H/app/bin/wstunnel" || return 1; fi
  chmod 0755 "$H/app" "$H/app/tesmoravpn" "$H/app/bin" "$H/app/bin/"* || return 1
  printf '%s\n' /run/tesmora-test/app/tesmoravpn
}

# The counter sees the whole session, not only the connected part: the
# sign-in before the connect and the peer's deletion after the disconnect go
# to the service outside the tunnel, as they should; before its kill switch
# is up the bring-up asks the network's resolver (dig, which skips
# /etc/hosts) for the server's address; and once the engine is gone a late
# packet from the server is answered with "port unreachable". Everything
# else must be WireGuard to the server. What else was counted goes to the
# set "seen", to show when the check fails.
scene_leak_rules() {
  leak_allow udp "$SERVER_IP" "$WG_PORT"
  leak_allow tcp "$SERVICE_IP" 443
  leak_allow udp "$SERVER_IP" 53
  in_router nft insert rule inet tesmora_leak forward iifname '{ "dn1", "dn2" }' ip daddr "$SERVER_IP" \
    icmp type destination-unreachable icmp code port-unreachable accept || return 1
  in_router nft add set inet tesmora_leak seen '{ type ipv4_addr . inet_proto . inet_service; flags dynamic; }' &&
    in_router nft insert rule inet tesmora_leak forward iifname '{ "dn1", "dn2" }' \
      ip daddr . meta l4proto . th dport != @allowed add @seen '{ ip daddr . meta l4proto . th dport }'
}

# The client's network state before the run, for scene_left_clean.
scene_snapshot() {
  leak_reset
  # shellcheck source=/dev/null
  source "$repo/tests/scripts/teardown_setup.bash"
  # iptables-nft leaves its base chains once the kill switch used them.
  base_chains
  snapshot before
  in_client cat /etc/resolv.conf >"$H/resolv.before"
}

# TEST run by the desktop user inside: a private bus with an unlocked
# keyring, Xvfb, the client at CLIENT, the test's own NAME=VALUE settings.
# Its status is the test's.
scene_window() { # CLIENT TEST [NAME=VALUE…]
  # shellcheck disable=SC2016 # expanded by the inner shell
  as_user env TESMORA_BIN="$1" TESMORA_ARTIFACTS=/run/tesmora-test/e2e "${@:3}" \
    TESMORA_SERVICE_STATE=/run/tesmora-test/service TESMORA_API_HOST="$API_HOST" TESMORA_ECHO_HOST="$IP_ECHO_HOST" \
    XDG_RUNTIME_DIR="/home/$TEST_USER" GDK_GL=disable WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 \
    timeout 1100 dbus-run-session -- bash -c '
      printf "%s" "$(head -c 18 /dev/urandom | base64)" |
        timeout 20 gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null || exit 1
      exec xvfb-run -a -s "-screen 0 1280x1024x24" node --test --test-concurrency=1 "/run/tesmora-test/e2e/$1"
    ' _ "$2" 9>&-
}

# Status 1, with what is wrong on standard error, when traffic left outside
# the tunnel or the client left anything of its own behind.
scene_left_clean() {
  local fail=0
  assert_no_leak || { echo "traffic left the client outside the tunnel" >&2; fail=1; }
  in_client ip link show tesmora0 >/dev/null 2>&1 && { echo "tesmora0 is still there" >&2; fail=1; }
  in_client nft list table inet tesmoravpn_killswitch >/dev/null 2>&1 && { echo "the kill switch is still there" >&2; fail=1; }
  in_client cat /etc/resolv.conf | cmp -s - "$H/resolv.before" || { echo "/etc/resolv.conf changed" >&2; fail=1; }
  # resolved forgets a link when it is deleted; the stand-in keeps its files.
  rm -rf "$H/standin/resolved/tesmora0"
  assert_snapshot before || { echo "the client's network state differs from before" >&2; fail=1; }
  return "$fail"
}

# The test runs as the desktop user and asks for what only root can do
# here: its wish goes into e2e/ask, and HANDLER (called with the wish in
# this loop's own shell, so that what it keeps lasts between wishes)
# answers with scene_answer ("WISH [RESULT…]" in e2e/answer).
scene_answer() { printf '%s\n' "$*" >"$H/e2e/answer.tmp" && mv "$H/e2e/answer.tmp" "$H/e2e/answer"; }
scene_asks() { # HANDLER
  local want
  while sleep 0.1; do
    [[ -f "$H/e2e/ask" ]] || continue
    want="$(head -c 32 "$H/e2e/ask")"
    want="${want%$'\n'}"
    rm -f "$H/e2e/ask"
    "$1" "$want"
  done
}

# The network goes away under the tunnel, as on a suspend (uplink 1 down
# and the network manager with no other connection)…
scene_uplink_down() {
  printf 'up1:ethernet:connected\nup2:ethernet:disconnected\n' >"$H/standin/nm/devices"
  in_client ip link set up1 down
}
# …and comes back with its default route.
scene_uplink_up() {
  in_client ip link set up1 up
  _wait_for 200 in_client grep -qx up /sys/class/net/up1/operstate
  client_use_uplink 1
  printf 'up1:ethernet:connected\nup2:ethernet:connected\n' >"$H/standin/nm/devices"
}
