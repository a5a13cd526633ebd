#pragma once
// An index of the names in backing folders, kept current by inotify, so that "which entries of this
// folder does the listing show under this name" costs a map lookup instead of reading (and
// decrypting) the whole folder. The path mapping asks it on every create of a new file.
//
// Soundness: a folder is indexed only on a local file system whose changes the kernel reports to
// inotify whoever makes them (ext2/3/4, tmpfs, ramfs, xfs, btrfs, f2fs); network, FUSE and overlay
// folders can change behind inotify's back and are refused (nullopt), and so is everything when
// inotify cannot be had. The watch is placed before the folder is read, and every event about a
// name only marks that name for a fresh look (fstatat) at the next lookup: the index never trusts
// what an event claims happened (an exchanging rename reports a name as moved away that is still
// there), only what the folder holds after it. A lost event queue (overflow) forgets every folder.
//
// Thread-safe: one mutex guards the whole index. The key functions run under it (they may take the
// name cipher's KeySlotMutex, so nothing holding that mutex may call in here).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class FolderNameIndex {
public:
    // The key of one stored entry name (raw bytes of the backing name), or nullopt when the entry
    // can never match. Must be a pure function of the name: it is applied when the folder is read
    // and again whenever an event names the entry.
    using KeyOf = std::function<std::optional<std::wstring>(const std::string& storedName)>;

    explicit FolderNameIndex(std::size_t maxFolders = 64);
    ~FolderNameIndex();
    FolderNameIndex(const FolderNameIndex&) = delete;
    FolderNameIndex& operator=(const FolderNameIndex&) = delete;

    // The stored names of the folder's entries (files, folders, anything) whose key is `key`, as
    // wide text in ascending order; nullopt when the folder cannot be indexed soundly (the caller
    // then reads the folder itself). `rule` identifies keyOf: a folder indexed under another rule
    // is read again. The entries' types are not kept: the caller looks at each candidate itself.
    // With build false a folder not indexed under this rule yet is not read either (nullopt): the
    // caller then looks at the name itself, which costs less than reading a whole folder.
    // `also`, when given, gets the names under a second key from the same look.
    std::optional<std::vector<std::wstring>> Lookup(const std::string& folder, const std::string& rule,
                                                    const KeyOf& keyOf, const std::wstring& key,
                                                    bool build = true,
                                                    const std::pair<const std::wstring*, std::vector<std::wstring>*>&
                                                        also = {nullptr, nullptr});

    // Forgets every folder (and its watch).
    void Clear();

    // How many times a folder was read in full; tests use it to see that the index was used.
    std::size_t FolderReads() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The process-wide index of the path mapping.
FolderNameIndex& SuffixVariantIndex();
