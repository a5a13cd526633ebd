#pragma once
// Folders held open, and watches that report every name created, removed or moved in them
// (inotify). Only sound on a local file system (FileSystems.h): elsewhere names change unseen.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarvel::platform::sys {

// Which folder a path names now (device and inode).
struct FolderId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderId&) const = default;
};

// nullopt when the path is missing or no folder.
std::optional<FolderId> FolderIdOf(const std::string& path);

// A folder held open: later looks go to this folder even when its path changes meanwhile.
class OpenFolder {
public:
    // nullopt when the path is no folder that can be opened.
    static std::optional<OpenFolder> Open(const std::string& path);
    OpenFolder(OpenFolder&& other) noexcept;
    OpenFolder& operator=(OpenFolder&& other) noexcept;
    ~OpenFolder();
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    FolderId id() const { return id_; }
    bool onLocalFileSystem() const;
    // Calls `each` with every entry's name ("." and ".." too); false when the listing failed.
    bool List(const std::function<void(const std::string& name)>& each) const;
    // Whether the folder holds an entry of that name (a link is not followed).
    bool Holds(const std::string& name) const;

private:
    explicit OpenFolder(int fd, FolderId id) : fd_(fd), id_(id) {}
    friend class FolderWatches;
    int fd_ = -1;
    FolderId id_;
};

class FolderWatches {
public:
    FolderWatches() = default;
    ~FolderWatches();
    FolderWatches(const FolderWatches&) = delete;
    FolderWatches& operator=(const FolderWatches&) = delete;

    // Whether watches can be had at all (asked of the kernel once).
    bool Ready();
    // Starts watching the open folder; the watch's number, or -1. The same folder gives the same
    // number again.
    int Add(const OpenFolder& folder);
    void Remove(int watch);

    struct Event {
        enum Kind {
            Name,     // `name` was created, removed or moved in the watched folder
            Gone,     // the watch ended by itself (the folder was removed or unmounted)
            Deleted,  // the folder itself was removed; its watch is still to be removed
            Overflow, // events were lost: nothing about any folder can be trusted
        };
        Kind kind = Name;
        int watch = -1;
        std::string name;
        // For a Name event, what happened to the name: made, removed, or moved in or out (a
        // rename that exchanges two names reports each as moved out and in again, in an order
        // that leaves one of them looking gone: only a look at the folder tells).
        enum Change { Made, Removed, Moved } change = Moved;
    };
    // Takes every queued event, in order.
    void Drain(const std::function<void(const Event&)>& each);

private:
    int fd_ = -1;
    bool tried_ = false;
};

} // namespace tarvel::platform::sys
