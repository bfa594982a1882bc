#include "app/commands.h"

int main(int argc, char** argv) { return run(argc, argv); }
