// The way out of a process whose detached threads may still be at work:
// the network-change watcher in the middle of a step, a command body on
// the blocking pool. Returning from main would run the static destructors
// under them, and a thread touching an object being destroyed ends the
// process in a crash instead of an exit.
#pragma once

// Writes out what the standard streams still buffer, then ends the process
// with STATUS at once, running no static destructor or exit handler.
[[noreturn]] void leave_process(int status);
