// Running a script text as root: interactively through polkit, or without
// a prompt through sudo -n. Both hand the script to `bash -s` on standard
// input, so it never touches the disk.
#pragma once

#include "privileged/child_process.h"
#include "core/result.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Set while the process does unattended privileged work (soft disconnect,
// the watcher's release and rebuild). Code that only needs to know whether
// some soft work is going on reads this; the runners do not (see below).
extern std::atomic<bool> SOFT_ELEVATED;

// Held for the whole of a pkexec run, so that prompts come one at a time.
extern std::mutex PKEXEC_LOCK;

// Marks the soft work of the current thread. The runners decide by this
// thread's mark, not by SOFT_ELEVATED, so an interactive connect on one
// thread is never refused because a soft teardown runs on another, and a
// soft run never loses its longer limit because an interactive one ended.
// Also raises SOFT_ELEVATED for its lifetime (lowered when the outermost
// scope on this thread ends, also when unwinding).
class SoftElevationScope {
public:
    SoftElevationScope();
    ~SoftElevationScope();
    SoftElevationScope(const SoftElevationScope&) = delete;
    SoftElevationScope& operator=(const SoftElevationScope&) = delete;

private:
    bool outer_;
};

// True inside a SoftElevationScope on the calling thread.
bool soft_elevation_active();

// One bash word that expands to exactly `value`.
std::string shell_quote(std::string_view value);

// Runs the script through `pkexec bash -s --`. Error texts as shown to the
// user: "soft recovery cannot use interactive elevation", "pkexec: …",
// "privilege operation failed: <stderr>".
Result<bool> run_elevated(std::string_view script);

// Runs the script through `sudo -n timeout <20|30> bash -s --`.
Result<bool> run_elevated_noninteractive(std::string_view script);

// Starts the command with its standard streams on pipes, feeds it the
// script on standard input from a writer thread, and collects both outputs
// and the exit status. A failed write of the script decides the result
// only when the child exited with status 0; a failing child reports its
// own failure.
Result<ScriptOutput> command_with_script(const Command& command, std::string_view script);

// Runs the program (found on PATH) with standard input empty and collects
// both outputs and the exit status; no time limit of its own. The error is
// the system's text when the program cannot be started.
Result<ScriptOutput> run_captured(const Command& command);

// True when the program could be started and exited with status 0.
bool command_succeeded(const std::string& program, const std::vector<std::string>& args);
