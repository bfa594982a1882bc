# The start of every root script, before any of its own values is set:
# the caller's directory and environment reach no tool run as root; only
# who they are stays. Status 1 when / cannot be entered.
enter_root_env() {
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  export PATH
  umask 022
  cd / || return 1
  for _var in $(compgen -e); do [[ "$_var" =~ ^(PATH|SUDO_USER|SUDO_UID|SUDO_GID|PKEXEC_UID)$ ]] || unset "$_var" 2>/dev/null || :; done
  unset _var
  return 0
}
