#!/bin/bash
set -euo pipefail
#@block root_env.sh
enter_root_env || exit 1
#@block basics.sh
#@block meta_rewrite.sh
ENDPOINT_IP=@ENDPOINT_IP@
NEW_GW=@NEW_GW@
NEW_GW_IF=@NEW_GW_IF@
META_FILE=@META_FILE@
IFACE=@IFACE@

: "$ENDPOINT_IP" "$NEW_GW" "$NEW_GW_IF" "$META_FILE" "$IFACE"
if ! is_ipv4 "$ENDPOINT_IP" || ! is_ipv4 "$NEW_GW" || { [[ -n "$NEW_GW_IF" ]] && ! iface_name_ok "$NEW_GW_IF"; } ||
  [[ "$META_FILE" != /* || "$META_FILE" == *..* ]]; then
  echo "invalid route values" >&2
  exit 2
fi

# Replaced, never deleted first: a failed replace must not leave the
# endpoint's packets to fall into the tunnel's own routes. Only our own pin
# (route protocol 117, as the bring-up tags it) moves: the bring-up
# recorded any route it replaced, and one put there since is someone
# else's.
CURRENT="$(ip -4 route show table main exact "$ENDPOINT_IP/32" 2>/dev/null | grep -v ' metric [1-9]' | head -n 1)" ||
  CURRENT=""
if [[ -n "${CURRENT// /}" && " $CURRENT " != *" proto 117 "* ]]; then
  echo "the endpoint's host route is not ours" >&2
  exit 1
fi
if [[ -n "$NEW_GW_IF" ]]; then
  ip route replace "$ENDPOINT_IP/32" via "$NEW_GW" dev "$NEW_GW_IF" proto 117
else
  ip route replace "$ENDPOINT_IP/32" via "$NEW_GW" proto 117
fi
ROUTE="$(ip -4 route get "$ENDPOINT_IP" 2>/dev/null | head -n 1)" || ROUTE=""
if [[ -n "$NEW_GW_IF" && " $ROUTE " != *" dev $NEW_GW_IF "* ]]; then
  echo "endpoint route missing" >&2
  exit 1
fi

# The recorded underlay follows the route, so that the next change is
# seen as one.
# shellcheck disable=SC2034 # read through name references
META_ORDER=(gateway gw_if)
# shellcheck disable=SC2034
declare -A META_VALUES=([gateway]="$NEW_GW" [gw_if]="$NEW_GW_IF")
if [[ -f "$META_FILE" && ! -L "$META_FILE" ]]; then
  rewrite_meta_keys "$META_FILE" "${META_FILE%/*}" gw_if META_ORDER META_VALUES
fi
printf 'ok refreshed endpoint=%s via=%s dev=%s iface=%s\n' "$ENDPOINT_IP" "$NEW_GW" "$NEW_GW_IF" "$IFACE"
