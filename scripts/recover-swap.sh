#!/bin/bash
set -uo pipefail
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022
cd / || exit 1
# The caller's directory and environment reach no tool run as root; only who they are stays.
for _var in $(compgen -e); do [[ "$_var" =~ ^(PATH|SUDO_USER|SUDO_UID|SUDO_GID|PKEXEC_UID)$ ]] || unset "$_var" 2>/dev/null || :; done
#@block endpoint_choice.sh
#@block fresh_peer_read.sh
#@block stealth_transport.sh
#@block handshake_publisher.sh
#@block dns_restore.sh

recovery_main() {
  return 1
}

recovery_main "$@"
