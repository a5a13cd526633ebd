#pragma once
// The on-disk side of the registry store: the folder of each key, the value file inside it and the
// lock that serialises writers. docs/registry.md describes the layout; WinRegistryKey is the only
// user.

#include "platform/win/Win32Types.h"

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
// Replaces the value file atomically: temporary file, fsync, rename, fsync of the folder.
void WriteValues(const std::filesystem::path& keyFolder, const std::vector<StoredValue>& values);

// Names of the subkey folders of a key folder, decoded, as written.
std::vector<std::string> ListSubKeys(const std::filesystem::path& keyFolder);

// Takes a key folder out of view at once (rename into the store's root), then removes it.
void RemoveKeyFolder(const std::filesystem::path& storeRoot, const std::filesystem::path& keyFolder);

// Exclusive right to change the store: a process-wide mutex plus flock on "<root>/.lock", so
// threads and separate processes agree. Creates the root folder when it is missing; throws
// Poco::SystemException when it cannot be made or locked.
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
