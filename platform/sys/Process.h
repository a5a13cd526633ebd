#pragma once
// This process, its threads and other processes, as the rest of the program needs them.

#include <optional>
#include <string>

namespace tarvel::platform::sys {

// The path of this program's executable; nullopt when the kernel will not say.
std::optional<std::string> OwnExecutable();
// The path of another process's executable; nullopt when it is gone or not ours to see.
std::optional<std::string> ExecutableOfProcess(unsigned long processId);

// The home folder of the user this process runs as, from the user database; empty when unknown.
std::string HomeFolderOfCurrentUser();

// Whether standard output is a terminal.
bool StandardOutputIsTerminal();

// Puts the calling thread into the scheduler's batch class: work that may wait for interactive
// work. False when the system refused.
bool RunThisThreadAsBatch();

// Handlers run around every fork of this process: before it, then in the parent and in the child
// after it. Plain function pointers: they run where little else may.
bool AddForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());

} // namespace tarvel::platform::sys
