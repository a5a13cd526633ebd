/*
 * Implements a Windows-style registry key on top of the folder store. The constructor splits
 * "ROOT\sub\path" into a root name and path components. Every typed setter encodes its value into
 * bytes and passes it to setValue, which takes the writers' lock, creates the key folder, then
 * reads, changes and rewrites the whole value file. The getters go through getValue, which reads
 * without a lock and then checks type and size. Deleting and changing the owner also take the
 * lock, while reads, existence checks and listings run lock-free. Each key resolves below
 * storeRoot_/rootName_.
 */
#include "platform/registry/WinRegistryKey.h"

#include "platform/registry/RegistryFiles.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cstdlib>

namespace tarvel::platform {

namespace {

// The constructor matches these names exactly, so case counts here even though the components
// below are matched without regard to case.
constexpr const char* kRootNames[] = {
    "HKEY_CLASSES_ROOT",  "HKEY_CURRENT_CONFIG", "HKEY_CURRENT_USER",
    "HKEY_LOCAL_MACHINE", "HKEY_USERS",          "HKEY_PERFORMANCE_DATA",
};

using registry::SameName;
using registry::StoredValue;

// Writes the low `width` bytes of v, least significant first: 0x01020304 with width 4 gives 04 03
// 02 01. Any higher bytes are dropped.
std::string LittleEndian(std::uint64_t v, std::size_t width)
{
    std::string out(width, '\0');
    for (std::size_t k = 0; k < width; ++k, v >>= 8) out[k] = static_cast<char>(v & 0xFF);
    return out;
}

// The bytes as they lie, read the way this machine reads memory (little-endian).
std::uint64_t FromLittleEndian(const std::string& bytes)
{
    std::uint64_t v = 0;
    // Walks from the last byte to the first, so the first byte ends up least significant: 04 03 02
    // 01 gives 0x01020304.
    for (std::size_t k = bytes.size(); k-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[k]);
    return v;
}

// Returns the first value whose name matches without regard to case, or end(). Because setValue
// updates a match instead of appending, names written here stay unique when case is ignored.
std::vector<StoredValue>::iterator FindValue(std::vector<StoredValue>& values, const std::string& name)
{
    return std::find_if(values.begin(), values.end(),
                        [&](const StoredValue& v) { return SameName(v.name, name); });
}

} // namespace

void CancelRegistryWaits(bool cancel)
{
    registry::CancelWaits(cancel);
}

std::filesystem::path DefaultRegistryRoot()
{
    // The variable overrides the default only when it is set and not empty.
    const char* dir = std::getenv("TARVEL_REGISTRY_DIR");
    if (dir && *dir) return dir;
    return "/var/lib/tarvel/registry";
}

std::filesystem::path UserRegistryRoot(uid_t uid, const std::filesystem::path& storeRoot)
{
    // An empty storeRoot means the default root, here and in PrepareUserRegistry.
    return registry::UserStoreRoot(storeRoot.empty() ? DefaultRegistryRoot() : storeRoot, uid);
}

void PrepareUserRegistry(uid_t uid, gid_t gid, const std::filesystem::path& storeRoot)
{
    registry::PrepareUserStore(storeRoot.empty() ? DefaultRegistryRoot() : storeRoot, uid, gid);
}

WinRegistryKey::WinRegistryKey(const std::string& key, bool readOnly, REGSAM extraSam,
                               std::filesystem::path storeRoot)
    : storeRoot_(storeRoot.empty() ? DefaultRegistryRoot() : std::move(storeRoot)), readOnly_(readOnly),
      extraSam_(extraSam)
{
    // "HKEY_CURRENT_USER\Software\App" gives rootName_ "HKEY_CURRENT_USER" and components
    // {"Software", "App"}. A bare root name with no backslash is rejected.
    const auto pos = key.find('\\');
    if (pos == std::string::npos) throw Poco::InvalidArgumentException("Not a valid registry key", key);
    rootName_ = key.substr(0, pos);
    if (std::find(std::begin(kRootNames), std::end(kRootNames), rootName_) == std::end(kRootNames))
        throw Poco::InvalidArgumentException("Not a valid root key", rootName_);
    subKey_ = key.substr(pos + 1);

    // "ROOT\" alone names the root key; one trailing "\" is tolerated, an empty name inside is not.
    std::string path = subKey_;
    if (!path.empty() && path.back() == '\\') path.pop_back();
    std::size_t start = 0;
    while (!path.empty()) {
        const auto end = path.find('\\', start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A doubled or leading backslash leaves an empty part, as in "Software\\App", and is
        // rejected.
        if (part.empty()) throw Poco::InvalidArgumentException("Not a valid registry key", key);
        components_.push_back(std::move(part));
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

WinRegistryKey::~WinRegistryKey() = default;

std::string WinRegistryKey::key() const
{
    // Rebuilt from subKey_ as it was given, so a tolerated trailing backslash stays in the name.
    return rootName_ + "\\" + subKey_;
}

std::string WinRegistryKey::key(const std::string& valueName) const
{
    std::string result = key();
    if (!valueName.empty()) {
        // Avoids a doubled separator for a root key: "HKEY_USERS\" plus "v" gives "HKEY_USERS\v".
        if (!result.empty() && result.back() != '\\') result += '\\';
        result += valueName;
    }
    return result;
}

namespace {

// One read of the key's values; throws NotFound when the key does not exist.
std::vector<StoredValue> LoadValues(const std::filesystem::path& rootFolder,
                                    const std::vector<std::string>& components, const std::string& keyName)
{
    auto folder = registry::FindKeyFolder(rootFolder, components);
    if (!folder) throw Poco::NotFoundException("Cannot open registry key", keyName);
    auto values = registry::ReadValues(*folder, keyName);
    // The folder can vanish between the lookup and the read when another writer deletes it, and
    // that counts as a missing key.
    if (!values) throw Poco::NotFoundException("Cannot open registry key", keyName);
    return std::move(*values);
}

} // namespace

void WinRegistryKey::setString(const std::string& name, const std::string& value)
{
    setValue(name, REG_SZ, value);
}

void WinRegistryKey::setStringExpand(const std::string& name, const std::string& value)
{
    setValue(name, REG_EXPAND_SZ, value);
}

void WinRegistryKey::setBinary(const std::string& name, const std::vector<char>& value)
{
    setValue(name, REG_BINARY, std::string(value.begin(), value.end()));
}

void WinRegistryKey::setInt(const std::string& name, int value)
{
    // A negative int is stored as its 32-bit pattern: -1 becomes FF FF FF FF, and getInt casts it
    // back to -1.
    setValue(name, REG_DWORD, LittleEndian(static_cast<std::uint32_t>(value), 4));
}

void WinRegistryKey::setInt64(const std::string& name, std::int64_t value)
{
    setValue(name, REG_QWORD, LittleEndian(static_cast<std::uint64_t>(value), 8));
}

void WinRegistryKey::setIntBigEndian(const std::string& name, DWORD value)
{
    std::string bytes = LittleEndian(value, 4);
    // Reversing the little-endian bytes gives the most significant byte first: 0x01020304 becomes
    // 01 02 03 04.
    std::reverse(bytes.begin(), bytes.end());
    setValue(name, REG_DWORD_BIG_ENDIAN, bytes);
}

std::string WinRegistryKey::getString(const std::string& name)
{
    const StoredValue v = getValue(name);
    if (v.type != REG_SZ && v.type != REG_EXPAND_SZ)
        throw Poco::NotFoundException("Not a string value", key(name));
    // Expand strings come back as stored, with nothing expanded.
    return v.data;
}

std::vector<char> WinRegistryKey::getBinary(const std::string& name)
{
    const StoredValue v = getValue(name);
    if (v.type != REG_BINARY) throw Poco::NotFoundException("Not a binary value", key(name));
    return std::vector<char>(v.data.begin(), v.data.end());
}

int WinRegistryKey::getInt(const std::string& name)
{
    const StoredValue v = getValue(name);
    if ((v.type != REG_DWORD && v.type != REG_DWORD_BIG_ENDIAN) || v.data.size() != 4)
        throw Poco::NotFoundException("Not a DWORD value", key(name));
    return static_cast<int>(static_cast<std::uint32_t>(FromLittleEndian(v.data)));
}

std::int64_t WinRegistryKey::getInt64(const std::string& name)
{
    const StoredValue v = getValue(name);
    if (v.type != REG_QWORD || v.data.size() != 8)
        throw Poco::NotFoundException("Not a QWORD value", key(name));
    return static_cast<std::int64_t>(FromLittleEndian(v.data));
}

void WinRegistryKey::deleteValue(const std::string& name)
{
    requireWritable();
    // The lock covers the find, read, erase and write, so another writer cannot change the file
    // between this read and the rewrite and have its change lost. Unlike setValue, this never
    // creates the key.
    registry::WriteLock lock(storeRoot_);
    auto folder = registry::FindKeyFolder(rootFolder(), components_);
    if (!folder) throw Poco::NotFoundException("Cannot open registry key", key());
    auto values = registry::ReadValues(*folder, key());
    if (!values) throw Poco::NotFoundException("Cannot open registry key", key());
    auto it = FindValue(*values, name);
    if (it == values->end()) throw Poco::NotFoundException("Registry value not found", key(name));
    values->erase(it);
    // With no owner passed, WriteValues keeps the old file's owner and read bits.
    registry::WriteValues(*folder, *values);
}

void WinRegistryKey::deleteKey()
{
    requireWritable();
    // A root key has no components, and its folder is never removed.
    if (components_.empty()) throw Poco::InvalidArgumentException("Cannot delete a root key", key());
    registry::WriteLock lock(storeRoot_);
    auto folder = registry::FindKeyFolder(rootFolder(), components_);
    // Deleting a key that does not exist is not an error.
    if (!folder) return;
    registry::RemoveKeyFolder(storeRoot_, *folder);
}

bool WinRegistryKey::exists()
{
    return registry::FindKeyFolder(rootFolder(), components_).has_value();
}

bool WinRegistryKey::exists(const std::string& name)
{
    auto folder = registry::FindKeyFolder(rootFolder(), components_);
    if (!folder) return false;
    auto values = registry::ReadValues(*folder, key());
    // Also false when the folder is deleted between the two lookups.
    return values && FindValue(*values, name) != values->end();
}

WinRegistryKey::Type WinRegistryKey::type(const std::string& name)
{
    return static_cast<Type>(getValue(name).type);
}

void WinRegistryKey::subKeys(Keys& keys)
{
    auto folder = registry::FindKeyFolder(rootFolder(), components_);
    if (!folder) throw Poco::NotFoundException("Cannot open registry key", key());
    // Appends to the caller's list without clearing it, and the same holds for values().
    for (auto& name : registry::ListSubKeys(*folder)) keys.push_back(std::move(name));
}

void WinRegistryKey::values(Values& vals)
{
    for (auto& v : LoadValues(rootFolder(), components_, key())) vals.push_back(std::move(v.name));
}

std::optional<uid_t> WinRegistryKey::valuesOwner()
{
    auto folder = registry::FindKeyFolder(rootFolder(), components_);
    if (!folder) return std::nullopt;
    // nullopt covers both a missing key and a key that has no value file.
    return registry::ValuesOwnerOf(*folder);
}

void WinRegistryKey::setValuesOwner(uid_t uid, gid_t gid)
{
    requireWritable();
    registry::WriteLock lock(storeRoot_);
    const auto folder = registry::CreateKeyFolder(rootFolder(), components_);
    // A key without a value file gets one holding no values, so there is a file to hand over to
    // the owner, readable only by that user.
    auto values = registry::ReadValues(folder, key()).value_or(std::vector<StoredValue>{});
    registry::WriteValues(folder, values, registry::ValuesOwner{uid, gid});
}

std::filesystem::path WinRegistryKey::rootFolder() const
{
    // For example "/var/lib/tarvel/registry/HKEY_CURRENT_USER"; FindKeyFolder and CreateKeyFolder
    // resolve the components below it.
    return storeRoot_ / rootName_;
}

void WinRegistryKey::requireWritable() const
{
    // Each mutating method calls this before taking the lock, so a read-only key never creates the
    // root folder or the lock file.
    if (readOnly_) throw Poco::InvalidAccessException("Registry key is read-only", key());
}

registry::StoredValue WinRegistryKey::getValue(const std::string& name)
{
    // Reads without the lock; a writer's file replacement means this sees either the old file or
    // the new one.
    auto values = LoadValues(rootFolder(), components_, key());
    auto it = FindValue(values, name);
    if (it == values.end()) throw Poco::NotFoundException("Registry value not found", key(name));
    return std::move(*it);
}

void WinRegistryKey::setValue(const std::string& name, DWORD type, std::string data)
{
    requireWritable();
    registry::WriteLock lock(storeRoot_);
    // Missing folders are created, so setting a value makes the whole key path exist.
    const auto folder = registry::CreateKeyFolder(rootFolder(), components_);
    auto values = registry::ReadValues(folder, key()).value_or(std::vector<StoredValue>{});
    auto it = FindValue(values, name);
    if (it != values.end()) {
        // The value keeps the case of the name it was created with.
        it->type = type;
        it->data = std::move(data);
    } else {
        values.push_back(StoredValue{name, type, std::move(data)});
    }
    // No owner is passed, so an owner set by setValuesOwner survives later writes.
    registry::WriteValues(folder, values);
}

} // namespace tarvel::platform
