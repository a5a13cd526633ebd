#include "agent/app/ConsoleApp.h"

int main(int argc, char** argv) { return RunAgent(argc, argv); }

// fontconfig (reached through the tray icon and the toolkit) keeps its caches for the life of the
// process; in a build with the leak checker they are not the program's leaks. Unused otherwise.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
