#pragma once
// Mounts a test makes for itself, each always taken down when the object goes (also when the test
// fails). Both need root (CAP_SYS_ADMIN); mounted() says whether it worked.

#include <string>

namespace tarvel::test {

// A small tmpfs on a folder (made if missing).
class ScopedTmpfs {
public:
    explicit ScopedTmpfs(const std::string& folder);
    ~ScopedTmpfs();
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

private:
    std::string folder_;
    bool mounted_ = false;
    int error_ = 0;
};

// A FUSE mount whose server never answers: the device is opened and mounted on the folder, and
// nothing ever reads it, so every request to the mount (even a stat of its root) waits. Taken
// down by aborting its connection through the fuse control file system, which fails whatever
// waits, then detaching the mount. The folder must exist and must not be removed before this
// object goes. A child process that inherits the device should close deviceFd() first thing, or
// it keeps the connection alive should the test process be killed.
class SilentFuseMount {
public:
    explicit SilentFuseMount(const std::string& folder);
    ~SilentFuseMount();
    SilentFuseMount(const SilentFuseMount&) = delete;
    SilentFuseMount& operator=(const SilentFuseMount&) = delete;
    bool mounted() const { return mounted_; }
    int error() const { return error_; }
    int deviceFd() const { return fd_; }
    static constexpr const char* kType = "fuse.tarvel-silent";

private:
    std::string folder_;
    int fd_ = -1;
    bool mounted_ = false;
    int error_ = 0;
};

// Aborts the FUSE connection of the mount shown at the folder (by its device in the mount table),
// mounting the control file system on a private folder when it is not mounted already. True when
// the abort was written.
bool AbortFuseConnection(const std::string& folder);

} // namespace tarvel::test
