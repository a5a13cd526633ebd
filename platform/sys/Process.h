#pragma once
// This process, its threads and other processes, as the rest of the program needs them.

#include <sys/types.h>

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

// The user and group whose rights the calling thread's file-system calls carry, and as whom the
// files it creates are made.
uid_t FileSystemUser();
gid_t FileSystemGroup();

// For its lifetime, the calling thread's file-system calls carry the rights of another user and
// make files as that user; other threads keep their own. So root can act in a folder of a user's
// own exactly as that user could, no more: links and modes that user controls grant root nothing.
// Only root may take on another user; `Taken()` says whether the switch happened.
class FileSystemIdentity {
public:
    FileSystemIdentity(uid_t uid, gid_t gid);
    ~FileSystemIdentity();
    FileSystemIdentity(const FileSystemIdentity&) = delete;
    FileSystemIdentity& operator=(const FileSystemIdentity&) = delete;
    bool Taken() const { return taken_; }

private:
    uid_t oldUid_;
    gid_t oldGid_;
    bool taken_ = false;
};

} // namespace tarvel::platform::sys
