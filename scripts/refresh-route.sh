#!/bin/bash
set -euo pipefail
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022
cd / || exit 1
# The caller's directory and environment reach no tool run as root; only who they are stays.
for _var in $(compgen -e); do [[ "$_var" =~ ^(PATH|SUDO_USER|SUDO_UID|SUDO_GID|PKEXEC_UID)$ ]] || unset "$_var" 2>/dev/null || :; done
ENDPOINT_IP=@ENDPOINT_IP@
NEW_GW=@NEW_GW@
NEW_GW_IF=@NEW_GW_IF@
META_FILE=@META_FILE@
IFACE=@IFACE@

: "$ENDPOINT_IP" "$NEW_GW" "$NEW_GW_IF" "$META_FILE" "$IFACE"
IPV4_RE='^([0-9]{1,3}\.){3}[0-9]{1,3}$'
if [[ ! "$ENDPOINT_IP" =~ $IPV4_RE || ! "$NEW_GW" =~ $IPV4_RE ||
  ! "$NEW_GW_IF" =~ ^([A-Za-z0-9_.:-]{1,15})?$ || "$META_FILE" != /* || "$META_FILE" == *..* ]]; then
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
if [[ -f "$META_FILE" ]]; then
  TMP="$(mktemp "$META_FILE.XXXXXX")"
  trap 'rm -f -- "$TMP"' EXIT
  SEEN_GW=0
  SEEN_IF=0
  while IFS= read -r LINE || [[ -n "$LINE" ]]; do
    case "$LINE" in
      gateway=*) LINE="gateway=$NEW_GW" SEEN_GW=1 ;;
      gw_if=*) LINE="gw_if=$NEW_GW_IF" SEEN_IF=1 ;;
    esac
    printf '%s\n' "$LINE"
  done <"$META_FILE" >"$TMP"
  if ((SEEN_GW == 0)); then printf 'gateway=%s\n' "$NEW_GW" >>"$TMP"; fi
  if ((SEEN_IF == 0)) && [[ -n "$NEW_GW_IF" ]]; then printf 'gw_if=%s\n' "$NEW_GW_IF" >>"$TMP"; fi
  chown root:root "$TMP"
  chmod 0644 "$TMP"
  mv -f -- "$TMP" "$META_FILE"
fi
printf 'ok refreshed endpoint=%s via=%s dev=%s iface=%s\n' "$ENDPOINT_IP" "$NEW_GW" "$NEW_GW_IF" "$IFACE"
