#pragma once
// What the desktop agent needs from the system it runs on, behind small calls so that the agent's
// own code stays portable: the per-user single-instance lock, the user's folders, private folders
// and files whose modes do not depend on the umask, files replaced whole, and starting a helper
// program without a shell. Paths are UTF-8. Nothing here keeps state beyond the lock object; any
// thread may call these functions.

#include <string>
#include <vector>

namespace platform::desktop {

// An exclusive lock on a file, held until Release or destruction. The file is opened close-on-exec,
// so a program the holder starts never inherits the lock and never keeps it past the holder's end.
class InstanceLock {
public:
    enum class State {
        Held,         // this object holds the lock
        HeldElsewhere, // another process holds it
        Unavailable,  // the file could not be opened or locked for another reason
    };

    explicit InstanceLock(const std::string& path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    State state() const { return state_; }
    void Release();

private:
    int fd_ = -1;
    State state_ = State::Unavailable;
};

// $XDG_RUNTIME_DIR when set and absolute, else /tmp/tarvel-<uid> (made 0700 when missing). Empty
// when that fallback is not a private folder of the calling user: in a folder every user can write,
// another user may have made it first, to hold the agent's lock or plant links.
std::string RuntimeFolder();
// The running program's full path, from /proc/self/exe; empty when it cannot be read.
std::string ExecutablePath();
// $HOME when set, else the user database's home folder; empty when neither is known.
std::string HomeFolder();
// $XDG_DATA_HOME when set and absolute, else $HOME/.local/share; empty without a home folder.
std::string DataHomeFolder();

// Folders of the calling user's own (platform/sys/OwnFolders.h): 0, or the errno that says why the
// folder is not one. OwnFolderError checks without changing anything: a folder, not a link, that
// the user owns, whose permission bits lie within `allowed` (0755: nobody else writes it), on a way
// from "/" that no other user can change. MakeOwnFolder makes the folder with `mode` whatever the
// umask (its parent must be there) or takes the existing one, narrowing a folder of the user's to
// `mode`, and then checks it; `made` tells whether it made it.
int OwnFolderError(const std::string& path, unsigned allowed);
int MakeOwnFolder(const std::string& path, unsigned mode, bool* made = nullptr);

// MakeOwnFolder with 0700: true when a private folder of the user's own is there afterwards.
bool MakePrivateFolder(const std::string& path);
// True when the path is a folder (not a link) of the calling user's own that only that user can
// enter (OwnFolderError with 0700).
bool IsOwnPrivateFolder(const std::string& path);
// MakePrivateFolder for every missing folder on the way to `path`, and `path` itself.
bool MakePrivateFolders(const std::string& path);

bool PathExists(const std::string& path);
bool IsFolder(const std::string& path);
// A folder that holds no entry; false for anything else or when it cannot be listed.
bool IsEmptyFolder(const std::string& path);
// True when the folder is a mount point (its device differs from its parent's, or it is listed as
// a mount point of this process's mount namespace).
bool IsMountPoint(const std::string& path);

// Writes the bytes to a new file beside `path` with `mode` (whatever the umask), syncs it and
// renames it over `path`, so readers see the old content or the new one, never a part. False, with
// the old file untouched and no temporary file left, when any step fails (a full disk included).
bool ReplaceFile(const std::string& path, const void* data, std::size_t length, unsigned mode);
// Overwrites an existing regular file's bytes in place and syncs them; false when there is no such
// file or a step fails.
bool OverwriteFile(const std::string& path, const void* data, std::size_t length);
// Deletes the file; true when no file is at the path afterwards (also when there was none).
bool RemoveFile(const std::string& path);

// Starts the program (searched in PATH) with the arguments as they are, no shell between, and
// waits for it to end. The exit status, or -1 when it could not be started or did not exit normally.
int RunProgram(const std::vector<std::string>& argv);

} // namespace platform::desktop
