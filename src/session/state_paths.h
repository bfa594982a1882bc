// Where the tunnel's state lives: the per-user directory ~/.tesmoravpn
// (written here, read by the root scripts), the privileged directory
// /var/lib/tesmoravpn/state/<uid> (written by the root scripts, read
// here), and the two engines shipped in the application's resource
// directory. Nothing is cached: every call looks again.
#pragma once

#include "core/result.h"
#include "shell/framework.h"

#include <filesystem>
#include <string>
#include <string_view>


// ~/.tesmoravpn, created if missing and set to 0700 on every call.
Result<std::filesystem::path> state_dir();

// The root side's fixed places: the installed helpers' directory (with
// state/<uid> below it), the sudoers drop-in that lets the desktop user run
// them without a password, and the package's cleanup script. Tests point
// them into a scratch directory.
struct PrivilegedPlaces {
    std::filesystem::path soft_dir = "/var/lib/tesmoravpn";
    std::filesystem::path sudoers_dropin = "/etc/sudoers.d/tesmoravpn-soft";
    std::filesystem::path package_cleanup = "/usr/lib/tesmoravpn/killswitch-cleanup.sh";
};
PrivilegedPlaces privileged_places();
void set_privileged_places_for_tests(PrivilegedPlaces places);

// An installed helper: <soft_dir>/NAME.
std::filesystem::path installed_helper_path(std::string_view name);

// <soft_dir>/state/<uid>, the effective uid (what `id -u` prints).
// Neither created nor checked here.
Result<std::filesystem::path> privileged_state_dir();
// The same, the uid asked of an `id` program: its failures are errors.
Result<std::filesystem::path> privileged_state_dir_with(const std::string& id_program);

Result<std::filesystem::path> iface_path();
Result<std::filesystem::path> pid_path();
Result<std::filesystem::path> stealth_pid_path();
Result<std::filesystem::path> conf_path();
Result<std::filesystem::path> peer_id_path();
Result<std::filesystem::path> meta_path();

// Both write the file whole or not at all: a new file beside it, flushed
// to disk and renamed over it, so a reader or a process ended at any moment
// finds the old content or the new; a link in the file's place is
// replaced, never followed. The error is the system's text.
//
// Mode 0600 from the first byte, whatever the file it replaces had.
Result<bool> write_secret_file(const std::filesystem::path& file, std::string_view bytes);

// The mode of the file it replaces, or 0666 under the umask for a new one.
Result<bool> write_plain_file(const std::filesystem::path& file, std::string_view bytes);

// The shipped engines: <resources>/bin/NAME, else
// <resources>/resources/bin/NAME; anything that exists there counts.
Result<std::filesystem::path> resolve_wireguard_go(const AppHandle& app);
Result<std::filesystem::path> resolve_wstunnel(const AppHandle& app);

// The command body: whether the WireGuard engine is there; never fails.
bool wireguard_available(const AppHandle& app);
