#pragma once
// The on-disk side of the registry store: the folder of each key, the value file inside it and the
// lock that serialises writers. docs/registry.md describes the layout; WinRegistryKey is the only
// user.

#include "platform/win/Win32Types.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::platform::registry {

// One value as the registry keeps it: `data` holds the bytes Windows would return for the type
// (UTF-8 text without terminator for strings, little-endian numbers, big-endian for
// REG_DWORD_BIG_ENDIAN, raw bytes for REG_BINARY).
struct StoredValue {
    std::string name;
    DWORD type = REG_NONE;
    std::string data;
};

// The name every comparison of key and value names uses: upper case, code point by code point.
std::string FoldName(const std::string& name);
bool SameName(const std::string& a, const std::string& b);

// A key name as a folder name and back ('%', '/', NUL and a leading '.' are %-escaped, so no key
// folder starts with '.' and the store's own files cannot clash with a key).
std::string EncodeFolderName(const std::string& name);
std::optional<std::string> DecodeFolderName(const std::string& folder);

// The value file's text and back. Parse throws Poco::DataFormatException for damaged text.
std::string FormatValues(const std::vector<StoredValue>& values);
std::vector<StoredValue> ParseValues(const std::string& text, const std::string& where);

// The folder of a key, following each name without regard to case; nullopt when some part of it
// does not exist. Lock-free: folders only appear or vanish whole.
std::optional<std::filesystem::path> FindKeyFolder(const std::filesystem::path& rootFolder,
                                                   const std::vector<std::string>& components);
// The same, creating what is missing (folders 0755). Only under a WriteLock.
std::filesystem::path CreateKeyFolder(const std::filesystem::path& rootFolder,
                                      const std::vector<std::string>& components);

// The values of a key folder; empty when it has no value file. nullopt when the folder itself has
// gone (a concurrent delete).
std::optional<std::vector<StoredValue>> ReadValues(const std::filesystem::path& keyFolder,
                                                   const std::string& where);
// Who a key's values belong to.
struct ValuesOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Replaces the value file atomically: temporary file, fsync, rename, fsync of the folder. The new
// file keeps the old one's owner and its read bits (never write bits for others); with `owner`,
// it is handed to that user, readable by that user (and root) only (0400).
void WriteValues(const std::filesystem::path& keyFolder, const std::vector<StoredValue>& values,
                 const std::optional<ValuesOwner>& owner = std::nullopt);

// The owner of the key folder's value file; empty when it has none.
std::optional<uid_t> ValuesOwnerOf(const std::filesystem::path& keyFolder);

// Names of the subkey folders of a key folder, decoded, as written.
std::vector<std::string> ListSubKeys(const std::filesystem::path& keyFolder);

// Takes a key folder out of view at once (rename into the store's root), then removes it.
void RemoveKeyFolder(const std::filesystem::path& storeRoot, const std::filesystem::path& keyFolder);

// The store of one local user's own values: a store of the same layout in "<root>/users/<uid>",
// that user's and 0700, so that user alone reads it (and root).
std::filesystem::path UserStoreRoot(const std::filesystem::path& storeRoot, uid_t uid);
// Makes a user's store folder when missing (root only): "<root>/users" root's and 0711, the
// user's folder that user's and 0700. Throws Poco::SystemException when a folder at either name is
// a link, not a folder, or somebody else's.
void PrepareUserStore(const std::filesystem::path& storeRoot, uid_t uid, gid_t gid);

// How long a writer waits for the writers' lock before it gives up.
constexpr std::chrono::seconds kLockWait{5};

// Ends every wait for the writers' lock at once and fails later ones (cancel = true), or allows
// them again.
void CancelWaits(bool cancel);

// Exclusive right to change the store: a process-wide mutex of that store plus flock on "<root>/.lock", so
// threads and separate processes agree. The lock file is this process's user's, 0600 and of one
// link: any other file at the name is replaced by a new one first, so no other user can hold the
// writers up. Creates the root folder when it is missing; throws Poco::SystemException when it
// cannot be made or locked, or when the wait is cancelled, and Poco::TimeoutException when the
// lock is still held after kLockWait.
class WriteLock {
public:
    explicit WriteLock(const std::filesystem::path& storeRoot);
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    std::unique_lock<std::mutex> guard_;
    int fd_ = -1;
};

} // namespace tarvel::platform::registry
