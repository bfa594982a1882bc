/*
 * Runs the application and hands its exit status to leave_process.
 */
#include "app/commands.h"
#include "core/process_exit.h"

int main(int argc, char** argv) { leave_process(run(argc, argv)); }
