// Starting a program with its three standard streams on pipes, collecting
// what it writes and its exit status. Shared by the privileged runners.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

// A program and its arguments, not yet started. The program is looked up
// on PATH; the child inherits the environment and working directory.
struct Command {
    std::string program;
    std::vector<std::string> args;
};

// The raw wait status and everything the child wrote.
struct ScriptOutput {
    int status = 0;
    std::string out;
    std::string err;
};

// True for a normal exit with status 0.
bool exited_successfully(int wait_status);

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a
// core was written.
std::string describe_exit_status(int wait_status);

// Makes a spawned program start with the default signal dispositions and an
// empty signal mask: the application ignores SIGPIPE, and programs that
// inherit that see writes into closed pipes fail instead of ending.
void spawnattr_default_signals(posix_spawnattr_t* attr);
