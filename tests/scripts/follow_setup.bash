# The real client in a process that stays, for the suites that follow a
# session over time: its commands answer through a pipe while the watcher
# thread runs. Needs the harness and connect_driver's app tree.
# shellcheck shell=bash

# The connect through the command table, in a process that then stays and
# answers the commands written to $H/commands (its watcher runs meanwhile).
client_start() { # EXPECTED_CONNECT_ANSWER
  mkfifo -m 0600 "$H/commands" && chown "$TEST_UID" "$H/commands" || return 1
  as_user "$APP/connect_driver" "$APP" --hold /run/tesmora-test/commands <"$H/request.json" \
    >"$H/client.out" 2>"$H/client.err" 3>&- &
  _wait_for 1200 grep -q '^watcher_armed=' "$H/client.out" ||
    { echo "no connect answer:" >&2; cat "$H/client.out" "$H/client.err" >&2; return 1; }
  [ "$(head -n 1 "$H/client.out")" = "$1" ] || { cat "$H/client.out" "$H/client.err" >&2; return 1; }
  [ "$(sed -n 2p "$H/client.out")" = watcher_armed=true ]
}

_lines() { wc -l <"$H/client.out"; }
_more_lines() { (($(_lines) > $1)); }

# ask COMMAND [ARGS_JSON]: the holding client's answer to one command.
ask() {
  local n
  n="$(_lines)"
  printf '%s\n' "$*" >"$H/commands"
  _wait_for 600 _more_lines "$n" || { echo "the client did not answer $1" >&2; return 1; }
  sed -n "$((n + 1))p" "$H/client.out" | sed "s/^$1 //"
}

# json_get JSON KEY: one value of an object, as Python prints it.
json_get() { "$PY" -c 'import json,sys; v=json.loads(sys.argv[1])[sys.argv[2]]; print(json.dumps(v) if isinstance(v,bool) else v)' "$1" "$2"; }

# The gateway of uplink N.
uplink_gw() { if [[ "$1" == 1 ]]; then echo "$GW1"; else echo "$GW2"; fi; }

# The endpoint's host route leaves through uplink N.
endpoint_on() { # N ADDRESS
  [[ "$(in_client ip -4 route show "$2/32")" == "$2 via $(uplink_gw "$1") dev up$1"* ]]
}

