#pragma once
// Small files that several programs read and rewrite (the file manager's bookmarks): read whole,
// replaced whole so that no reader sees half a file, and changed under a lock of their own.

#include <string>

namespace tarvel::platform::sys {

// Reads the whole file into `text`; a missing file reads as empty. False, errno set, otherwise.
bool ReadWholeFile(const std::string& path, std::string& text);

// Writes the text to a new file beside the target (made exclusively under a random name, mode
// 0600: see CreateNewFile), syncs it and renames it over the target. 0, or the errno of the step
// that failed (the new file is then removed).
int ReplaceWholeFile(const std::string& path, const std::string& text);

// Makes a fresh folder (mode 0700) under $XDG_RUNTIME_DIR, else the system's temporary folder, and
// writes the bytes whole to a new file `name` in it, created with O_EXCL | O_NOFOLLOW (mode 0600), so
// that nothing planted there can take the write. `folder` and `file` are set once each exists (for
// RemovePrivateFile even after a failure). 0, or the errno of the step that failed.
int WritePrivateTempFile(const std::string& name, const std::string& text, std::string& folder, std::string& file);
// Removes the file (when set) and then the folder (when set); a missing one is no error.
void RemovePrivateTempFile(const std::string& folder, const std::string& file);

// An exclusive lock on a lock file (created when missing) for the object's life. Only programs
// that take the same lock wait for each other.
class FileLock {
public:
    explicit FileLock(const std::string& lockFile);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace tarvel::platform::sys
