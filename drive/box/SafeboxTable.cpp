/*
 * Keeps two process-wide stores of published snapshots: the box table with its name list, and each
 * LevelKeyTable's map of level-key texts together with the keys decoded from them. A writer builds
 * a whole new snapshot from a copy of the current one and swaps it in under a short lock. A reader
 * copies the shared_ptr under that lock and then uses its copy without any lock. Snapshots that
 * are replaced are freed by their last holder, which for level keys wipes the decoded bytes.
 */
#include "drive/box/SafeboxTable.h"

#include "drive/format/FileCrypto.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

std::atomic<MappingDiskPara*> ActiveMappingDiskPara{nullptr};

namespace {

bool IsLevelId(int level)
{
    return level >= 0 && level <= 255;
}

// The box table: writers serialise on writeMutex and publish a new snapshot under readMutex;
// readers only copy the pointer under readMutex. Built on first use, so a static initialiser of
// another file may already consult it.
struct TableState {
    std::mutex readMutex;
    std::mutex writeMutex;
    std::shared_ptr<const SafeboxTable> current = std::make_shared<const SafeboxTable>();
};

TableState& State()
{
    // A function-local static is initialised once and thread-safely on first call, whatever the
    // order of static initialisers across files.
    static TableState state;
    return state;
}

void PublishTable(std::shared_ptr<const SafeboxTable> table)
{
    std::shared_ptr<const SafeboxTable> previous;
    {
        std::lock_guard lock(State().readMutex);
        previous = std::exchange(State().current, std::move(table));
    }
    // The old table is released outside the lock: a reader may still hold it.
}

// Refuses empty, ".", ".." and any name holding '\' or '/'; "Box" passes, "a\b" does not.
bool IsBoxName(const std::wstring& name)
{
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"\\/") == std::wstring::npos;
}

} // namespace

bool AddLevelKey(LevelKeyMap& keys, int level, const std::vector<char>& keyText)
{
    if (!IsLevelId(level)) return false;
    // emplace leaves an existing entry alone, so the first text given for a level stays and the
    // call returns false.
    return keys.emplace(level, keyText).second;
}

// One published map with its keys decoded; never changed once published.
struct LevelKeyTable::Published {
    LevelKeyMap texts;
    std::unordered_map<int, ByteVec> keys;

    Published() = default;
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;
    ~Published()
    {
        // Wipes every decoded key when the last holder of this snapshot lets go, so a replaced key
        // does not stay in memory.
        for (auto& entry : keys) OPENSSL_cleanse(entry.second.data(), entry.second.size());
    }
};

std::shared_ptr<const LevelKeyTable::Published> LevelKeyTable::Decode(LevelKeyMap texts)
{
    auto published = std::make_shared<Published>();
    std::lock_guard lock(KeySlotMutex);
    // operator[] creates an entry for every level of the map, even when its text does not decode,
    // so each level in texts also has one in keys.
    for (const auto& [level, text] : texts) DecodeLevelKeyText(text, published->keys[level]);
    published->texts = std::move(texts);
    return published;
}

LevelKeyTable::LevelKeyTable() : keys_(Decode({})) {}

// Shares the other table's snapshot rather than copying the map; this is safe because a published
// snapshot is never changed.
LevelKeyTable::LevelKeyTable(const LevelKeyTable& other) : keys_(other.Current()) {}

LevelKeyTable& LevelKeyTable::operator=(const LevelKeyTable& other)
{
    if (this != &other) Publish(other.Current());
    return *this;
}

std::shared_ptr<const LevelKeyTable::Published> LevelKeyTable::Current() const
{
    std::lock_guard lock(mutex_);
    return keys_;
}

std::shared_ptr<const LevelKeyMap> LevelKeyTable::Snapshot() const
{
    auto current = Current();
    // The aliasing constructor points at texts but shares ownership of the whole snapshot, so its
    // decoded keys live on until the caller drops the result.
    return std::shared_ptr<const LevelKeyMap>(current, &current->texts);
}

bool LevelKeyTable::Find(int level, std::vector<char>& keyText) const
{
    auto keys = Current();
    auto it = keys->texts.find(level);
    if (it == keys->texts.end()) return false;
    keyText = it->second;
    return true;
}

bool LevelKeyTable::Find(int level, std::vector<char>& keyText, ByteVec& levelKey) const
{
    auto keys = Current();
    auto it = keys->texts.find(level);
    auto key = keys->keys.find(level);
    if (it == keys->texts.end() || key == keys->keys.end()) return false;
    keyText = it->second;
    // The caller's old key bytes are wiped before they are overwritten with the copy.
    OPENSSL_cleanse(levelKey.data(), levelKey.size());
    levelKey = key->second;
    return true;
}

bool LevelKeyTable::Contains(int level) const
{
    return Current()->texts.count(level) != 0;
}

std::size_t LevelKeyTable::Size() const
{
    return Current()->texts.size();
}

bool LevelKeyTable::Insert(int level, const std::vector<char>& keyText)
{
    if (!IsLevelId(level)) return false;
    // Copy, change and publish under the lock, so two inserts cannot lose one another.
    std::shared_ptr<const Published> previous;
    {
        std::lock_guard lock(mutex_);
        // The duplicate check and the publish happen under the same lock, so of two inserts for
        // one level exactly one succeeds.
        if (keys_->texts.count(level) != 0) return false;
        LevelKeyMap next = keys_->texts;
        next.emplace(level, keyText);
        // Every insert decodes the whole map again, taking KeySlotMutex while mutex_ is held. The
        // old snapshot is kept in previous and freed only after the lock is released.
        previous = std::exchange(keys_, Decode(std::move(next)));
    }
    return true;
}

void LevelKeyTable::Clear()
{
    Publish(Decode({}));
}

void LevelKeyTable::Replace(LevelKeyMap keys)
{
    Publish(Decode(std::move(keys)));
}

void LevelKeyTable::Publish(std::shared_ptr<const Published> keys)
{
    std::shared_ptr<const Published> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(keys_, std::move(keys));
    }
}

std::shared_ptr<const SafeboxTable> GetSafeboxTable()
{
    std::lock_guard lock(State().readMutex);
    return State().current;
}

bool IsSafeboxKnown(const std::wstring& name)
{
    return GetSafeboxTable()->boxes.count(name) != 0;
}

bool FindSafebox(const std::wstring& name, SafeboxData& box)
{
    auto table = GetSafeboxTable();
    auto it = table->boxes.find(name);
    if (it == table->boxes.end()) return false;
    box = it->second;
    return true;
}

SafeboxNameList GetSafeboxNameList()
{
    return GetSafeboxTable()->names;
}

bool NormalizeSafebox(SafeboxData& box)
{
    if (!IsLevelId(box.level) || !IsBoxName(box.name) || box.realPath.empty()) return false;
    std::wstring path = box.realPath;
    std::replace(path.begin(), path.end(), L'\\', L'/');
    // For example "\\srv\share" becomes "//srv/share" and is refused, while "/data\box" is stored
    // as "/data/box".
    if (path.size() >= 2 && path[0] == L'/' && path[1] == L'/') return false;
    box.realPath = std::move(path);
    return true;
}

bool SafeboxLevelFromProfile(int profileLevel, int& level)
{
    // For example 254 is taken as it is, while 255 and -1 are refused.
    if (profileLevel < 0 || profileLevel >= kPersonalSafeLevel) return false;
    level = profileLevel;
    return true;
}

bool AddSafebox(const SafeboxData& box, std::vector<SafeboxData>* boxes)
{
    SafeboxData copy = box;
    // The box is checked before the writer lock is taken, so a refused box never blocks other
    // writers.
    if (!NormalizeSafebox(copy)) return false;
    {
        // writeMutex is held from copying the table to publishing it, so two adds cannot both
        // start from the same old table and lose one box. The lock order is writeMutex, then
        // readMutex inside GetSafeboxTable.
        std::lock_guard writer(State().writeMutex);
        auto next = std::make_shared<SafeboxTable>(*GetSafeboxTable());
        next->boxes.emplace(copy.name, copy);
        next->names.push_back(copy.name);
        PublishTable(std::move(next));
    }
    if (boxes) boxes->push_back(std::move(copy));
    return true;
}

std::size_t AddSafeboxes(const std::vector<SafeboxData>& boxes)
{
    std::size_t refused = 0;
    std::lock_guard writer(State().writeMutex);
    auto next = std::make_shared<SafeboxTable>(*GetSafeboxTable());
    for (const SafeboxData& box : boxes) {
        SafeboxData copy = box;
        if (!NormalizeSafebox(copy)) {
            ++refused;
            continue;
        }
        // The name goes into the list before the emplace, because the emplace moves copy away. A
        // duplicate is still listed while the table keeps the first box.
        next->names.push_back(copy.name);
        next->boxes.emplace(copy.name, std::move(copy));
    }
    PublishTable(std::move(next));
    return refused;
}

std::size_t InsertSafeboxes(const std::vector<SafeboxData>& boxes)
{
    std::size_t refused = 0;
    std::lock_guard writer(State().writeMutex);
    auto next = std::make_shared<SafeboxTable>(*GetSafeboxTable());
    for (const SafeboxData& box : boxes) {
        SafeboxData copy = box;
        if (!NormalizeSafebox(copy)) {
            ++refused;
            continue;
        }
        next->boxes.emplace(copy.name, std::move(copy));
    }
    PublishTable(std::move(next));
    return refused;
}

void ClearSafeboxTable()
{
    // The clear takes the writer lock so that no add that already copied the old table can publish
    // those boxes after the clear.
    std::lock_guard writer(State().writeMutex);
    PublishTable(std::make_shared<const SafeboxTable>());
}
