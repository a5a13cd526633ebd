#pragma once
// The machine's registry, kept as a typed, file-backed store under one root folder
// (/var/lib/tarvel/registry unless TARVEL_REGISTRY_DIR names another). docs/registry.md gives the
// on-disk layout.
//
// WinRegistryKey has the shape of the registry key class the settings store was written against:
// it is made from "ROOT_NAME\sub\key", opens lazily on first use, and reports every failure as an
// exception of the Poco::Exception family, so displayText() reads "Class: message" (for example
// "Not found: Cannot open registry key: HKEY_LOCAL_MACHINE\Software\Holmvard").
//
// Key and value names compare without regard to case and keep the case they were first written
// with, so "SOFTWARE\x" and "Software\x" name the same key. Every change replaces one file
// atomically under a lock that both threads and processes honour; a reader never sees half a
// write, and needs no lock.

#include "platform/win/Win32Types.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::platform {

namespace registry {
struct StoredValue;
}

// Ends every wait for the store's writers' lock in this process at once and fails later writes
// (the service's stop); `false` allows them again. A writer waits 5 s at most in any case.
void CancelRegistryWaits(bool cancel = true);

// The root folder of the store: $TARVEL_REGISTRY_DIR when set and not empty, else
// /var/lib/tarvel/registry. Read at every call, so a test may point it elsewhere.
std::filesystem::path DefaultRegistryRoot();

// Each local user's own values live in a store of their own beside the machine's: a key opened
// with this root sees that user's values only. `storeRoot` empty means DefaultRegistryRoot().
std::filesystem::path UserRegistryRoot(uid_t uid, const std::filesystem::path& storeRoot = {});
// Makes that user's store when missing, that user's and readable by that user alone (root only).
// Throws Poco::SystemException when something else stands at its place.
void PrepareUserRegistry(uid_t uid, gid_t gid, const std::filesystem::path& storeRoot = {});

class WinRegistryKey {
public:
    using Keys = std::vector<std::string>;
    using Values = std::vector<std::string>;

    enum Type {
        REGT_NONE = 0,
        REGT_STRING = 1,
        REGT_STRING_EXPAND = 2,
        REGT_BINARY = 3,
        REGT_DWORD = 4,
        REGT_DWORD_BIG_ENDIAN = 5,
        REGT_QWORD = 11
    };

    // `key` is a root key name ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT",
    // "HKEY_CURRENT_CONFIG", "HKEY_USERS", "HKEY_PERFORMANCE_DATA", spelled exactly so), "\", then
    // the subkey path. Throws Poco::InvalidArgumentException for a path without "\" or an unknown
    // root name. A read-only key opens an existing key; a writable key creates it, with its missing
    // parents, on first use. `extraSam` (KEY_WOW64_64KEY and the like) is accepted for the
    // caller's sake; the store has a single view. `storeRoot` empty means DefaultRegistryRoot(),
    // taken when the object is made.
    explicit WinRegistryKey(const std::string& key, bool readOnly = false, REGSAM extraSam = 0,
                            std::filesystem::path storeRoot = {});
    ~WinRegistryKey();
    WinRegistryKey(const WinRegistryKey&) = delete;
    WinRegistryKey& operator=(const WinRegistryKey&) = delete;

    // An empty value name denotes the key's default value. Writers throw
    // Poco::InvalidAccessException on a read-only key and Poco::SystemException when the store
    // cannot be written.
    void setString(const std::string& name, const std::string& value);       // REG_SZ
    void setStringExpand(const std::string& name, const std::string& value); // REG_EXPAND_SZ
    void setBinary(const std::string& name, const std::vector<char>& value); // REG_BINARY
    void setInt(const std::string& name, int value);                         // REG_DWORD
    void setInt64(const std::string& name, std::int64_t value);              // REG_QWORD
    // REG_DWORD_BIG_ENDIAN: the four bytes of `value`, most significant first.
    void setIntBigEndian(const std::string& name, DWORD value);

    // Readers throw Poco::NotFoundException when the key or the value is missing or the value has
    // another type, Poco::DataFormatException when the key's file is damaged.
    // REG_SZ or REG_EXPAND_SZ; variables are not expanded.
    std::string getString(const std::string& name);
    std::vector<char> getBinary(const std::string& name);
    // REG_DWORD, or REG_DWORD_BIG_ENDIAN read as its four bytes lie (no byte swap).
    int getInt(const std::string& name);
    std::int64_t getInt64(const std::string& name);

    // Throws Poco::NotFoundException when the value is missing.
    void deleteValue(const std::string& name);
    // Deletes the key with all its subkeys; a key that does not exist is already deleted. The root
    // key itself cannot be deleted (Poco::InvalidArgumentException).
    void deleteKey();

    bool exists();                        // the key exists
    bool exists(const std::string& name); // the value exists under the key
    Type type(const std::string& name);   // throws Poco::NotFoundException when missing
    void subKeys(Keys& keys);             // appends the subkeys' names, as written
    void values(Values& vals);            // appends the values' names, as written

    // The local user the key's values belong to: the owner of its value file (0: the machine's,
    // readable by all). Empty when the key or its value file does not exist.
    std::optional<uid_t> valuesOwner();
    // Hands the key's values to a local user: from now on its value file is that user's and
    // readable by that user (and root) only, through every later write. Creates the key (and an
    // empty value file) when missing.
    void setValuesOwner(uid_t uid, gid_t gid);

    bool isReadOnly() const { return readOnly_; }
    // "ROOT_NAME\subkey" as given, for messages.
    std::string key() const;

private:
    std::string key(const std::string& valueName) const;
    std::filesystem::path rootFolder() const;
    void requireWritable() const;
    registry::StoredValue getValue(const std::string& name);
    void setValue(const std::string& name, DWORD type, std::string data);

    std::filesystem::path storeRoot_;
    std::string rootName_;
    std::string subKey_;
    std::vector<std::string> components_;
    bool readOnly_;
    REGSAM extraSam_;
};

} // namespace tarvel::platform
