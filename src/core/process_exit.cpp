/*
 * Flushes C++ and C streams by hand, since _Exit flushes neither.
 */
#include "core/process_exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

void leave_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}
