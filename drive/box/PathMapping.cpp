#include "drive/box/PathMapping.h"

#include "platform/win/DebugOutput.h"
#include "platform/win/Win32Error.h"

#include "drive/box/FolderNameIndex.h"
#include "platform/fileapi/PathText.h"
#include "platform/sys/Capabilities.h"
#include "platform/sys/FileSystems.h"
#include "platform/sys/Memory.h"


#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

std::atomic<std::int32_t> CreateCounter{0};
std::atomic<std::uint64_t> RenameCounter{0};
std::atomic<bool> DriveDebugFlag{false};
std::atomic<bool> HasSecurityPrivilege{false};

namespace {

void PrintConsole(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// Whether a relative path holds a "." or ".." component (separators '/' and '\\').
bool HasDotComponent(std::wstring_view relative)
{
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = start;
        while (end < relative.size() && !IsSeparator(relative[end])) ++end;
        const std::wstring_view part = relative.substr(start, end - start);
        if (part == L"." || part == L"..") return true;
        start = end + 1;
    }
    return false;
}

// The last component of path[from..]: what follows its last separator.
std::wstring LastComponent(std::wstring_view path, std::size_t from)
{
    const std::wstring_view tail = from < path.size() ? path.substr(from) : std::wstring_view();
    std::size_t start = tail.size();
    while (start > 0 && !IsSeparator(tail[start - 1])) --start;
    return std::wstring(tail.substr(start));
}

// The name components met lately, under the key they were met with. Every request maps its path
// several times (as a folder, as a file, once more for the host's lookup before the open), so the
// encrypted form of each plain name is remembered. Stored names in the form the cipher writes are
// decoded afresh each time (that is cheaper than the look-up); only names in the other forms the
// decoder accepts, which go through its stream classes, are remembered from stored to plain (such a
// form must never become the stored form of a new name, so that direction only).
//
// Two generations bound the memory: when the newer one is full it becomes the older one and the
// oldest names go. A name met again is carried into the newer generation, so a folder being worked
// through (create, read, list, delete of the same names) stays cached even when it holds more names
// than one generation.
class ComponentCache {
public:
    ~ComponentCache() { ForgetLocked(); }

    // Appends the encrypted form of one component to `out`.
    bool AppendEncrypted(std::wstring_view component, const unsigned char* nameKey, std::wstring& out)
    {
        {
            std::lock_guard lock(mutex_);
            if (SameKeyLocked(nameKey)) {
                if (const std::wstring* found = encrypted_.Find(component)) {
                    out += *found;
                    return true;
                }
            }
        }
        std::wstring name(component), encrypted;
        if (!EncryptFileNameRawKey(encrypted, name, nameKey)) return false;
        out += encrypted;
        std::lock_guard lock(mutex_);
        UseKeyLocked(nameKey);
        encrypted_.Keep(std::move(name), std::move(encrypted));
        return true;
    }

    // DecryptFileName of one stored component (without the name suffix).
    bool Decrypt(std::wstring_view stored, const unsigned char* nameKey, std::wstring& plain)
    {
        // A name in the form the cipher writes decodes in less time than a look into the cache
        // takes, and a large folder would only push every other name out of it.
        switch (DecryptWrittenFileName(stored, nameKey, plain)) {
        case NameDecryption::Done: return true;
        case NameDecryption::Failed: return false;
        case NameDecryption::OtherForm: break;
        }
        {
            std::lock_guard lock(mutex_);
            if (SameKeyLocked(nameKey)) {
                if (const std::wstring* found = plain_.Find(stored)) {
                    plain = *found;
                    return true;
                }
            }
        }
        const std::vector<char> key(reinterpret_cast<const char*>(nameKey),
                                    reinterpret_cast<const char*>(nameKey) + kNameKeySize);
        std::wstring name(stored);
        if (!DecryptFileName(name, plain, key)) return false;
        std::lock_guard lock(mutex_);
        UseKeyLocked(nameKey);
        plain_.Keep(std::move(name), plain);
        return true;
    }

private:
    // One direction: two generations of names.
    class Generations {
    public:
        const std::wstring* Find(std::wstring_view name)
        {
            if (auto it = newer_.find(name); it != newer_.end()) return &it->second;
            if (auto it = older_.find(name); it != older_.end()) {
                // Carried over as it is: no copy of either name.
                auto node = older_.extract(it);
                MakeRoom();
                return &newer_.insert(std::move(node)).position->second;
            }
            return nullptr;
        }
        void Keep(std::wstring name, std::wstring value)
        {
            MakeRoom();
            newer_.insert_or_assign(std::move(name), std::move(value));
        }
        void Clear()
        {
            newer_.clear();
            older_.clear();
        }

    private:
        void MakeRoom()
        {
            if (newer_.size() < kGenerationSize) return;
            older_ = std::move(newer_);
            newer_ = Names();
            // Sized once per generation instead of growing through every power of two.
            newer_.reserve(kGenerationSize);
        }

        static constexpr std::size_t kGenerationSize = 4096;
        // Looked up by view: a component is never copied just to be found.
        struct ViewHash {
            using is_transparent = void;
            std::size_t operator()(std::wstring_view v) const { return std::hash<std::wstring_view>{}(v); }
        };
        using Names = std::unordered_map<std::wstring, std::wstring, ViewHash, std::equal_to<>>;
        Names newer_, older_;
    };

    bool SameKeyLocked(const unsigned char* nameKey) const
    {
        return haveKey_ && std::memcmp(key_, nameKey, kNameKeySize) == 0;
    }
    void UseKeyLocked(const unsigned char* nameKey)
    {
        if (SameKeyLocked(nameKey)) return;
        ForgetLocked();
        std::memcpy(key_, nameKey, kNameKeySize);
        haveKey_ = true;
    }
    void ForgetLocked()
    {
        encrypted_.Clear();
        plain_.Clear();
        tarvel::platform::sys::WipeSecret(key_, sizeof(key_));
        haveKey_ = false;
    }

    std::mutex mutex_;
    Generations encrypted_; // plain → stored
    Generations plain_;     // stored → plain
    unsigned char key_[kNameKeySize] = {};
    bool haveKey_ = false;
};

ComponentCache& EncryptedComponents()
{
    static ComponentCache cache;
    return cache;
}

bool EncryptComponents(std::wstring& output, const std::wstring& relativePath, const unsigned char* nameKey,
                       const std::wstring& nameSuffix)
{
    output.clear();
    if (nameKey == nullptr) return false;
    // Each component after the first separator, in order; what stands before that separator is
    // not part of the path below the box.
    const std::wstring_view path(relativePath);
    std::size_t start = path.find_first_of(L"\\/");
    if (start == std::wstring_view::npos) return true;
    std::wstring result;
    result.reserve(path.size() * 2);
    while (start != std::wstring_view::npos) {
        const std::size_t end = path.find_first_of(L"\\/", start + 1);
        const std::wstring_view component =
            path.substr(start + 1, end == std::wstring_view::npos ? std::wstring_view::npos : end - start - 1);
        if (component.empty()) return false;
        result += L'/';
        if (!EncryptedComponents().AppendEncrypted(component, nameKey, result)) return false;
        result += nameSuffix;
        start = end;
    }
    output = std::move(result);
    return true;
}

// realPath + relative (which starts with '/'), without doubling the separator between them.
std::wstring JoinBacking(const std::wstring& root, const std::wstring& relative)
{
    if (!root.empty() && root.back() == L'/' && !relative.empty() && relative.front() == L'/')
        return root + relative.substr(1);
    return root + relative;
}

// `name` with its last suffixLength characters folded to lower case (ASCII letters only): equal for
// names the listing shows alike but for the case of the file suffix.
std::wstring FoldSuffix(std::wstring name, std::size_t suffixLength)
{
    for (std::size_t i = name.size() - std::min(suffixLength, name.size()); i < name.size(); ++i)
        if (name[i] >= L'A' && name[i] <= L'Z') name[i] = static_cast<wchar_t>(name[i] - L'A' + L'a');
    return name;
}

// The key the name index files a shown name under: with the file suffix (in any case) the suffix
// folded, so that names the listing shows alike but for its case meet; any other name as it is
// (folders, and files without a suffix), which never meets one of the former.
std::wstring IndexKeyOfShown(std::wstring shown, const std::wstring& fileSuffix)
{
    if (!EndsWithSuffixNoCase(shown, fileSuffix)) return shown;
    return FoldSuffix(std::move(shown), fileSuffix.size());
}

// What the listing shows for a stored name, filed under IndexKeyOfShown: the same steps as the
// search below, as a pure function of the stored bytes.
struct VariantRule {
    bool encryptNames = false;
    std::vector<char> nameKey;
    std::wstring nameSuffix;
    std::wstring fileSuffix;

    VariantRule() = default;
    VariantRule(const VariantRule&) = delete;
    VariantRule& operator=(const VariantRule&) = delete;
    ~VariantRule() { tarvel::platform::sys::WipeSecret(nameKey.data(), nameKey.size()); }

    std::optional<std::wstring> KeyOf(const std::string& storedName) const
    {
        auto stored = tarvel::platform::Utf8ToWide(storedName);
        if (!stored || stored->size() >= MAX_PATH) return std::nullopt; // the search skips these
        std::wstring shown = *stored;
        if (encryptNames) {
            if (nameSuffix.empty() || stored->size() <= nameSuffix.size() ||
                stored->compare(stored->size() - nameSuffix.size(), nameSuffix.size(), nameSuffix) != 0)
                return std::nullopt;
            if (!EncryptedComponents().Decrypt(stored->substr(0, stored->size() - nameSuffix.size()),
                                               reinterpret_cast<const unsigned char*>(nameKey.data()), shown))
                return std::nullopt;
        }
        return IndexKeyOfShown(std::move(shown), fileSuffix);
    }

    // Everything KeyOf depends on, to tell one rule from another.
    std::string Identity() const
    {
        std::string id(encryptNames ? "E" : "P");
        id.append(nameKey.begin(), nameKey.end());
        for (const std::wstring* text : {&nameSuffix, &fileSuffix}) {
            id += '\0';
            for (wchar_t c : *text) id.append(reinterpret_cast<const char*>(&c), sizeof(c));
        }
        return id;
    }
};

// The variant rule of one box, with its identity and the index's key function made once: every
// lookup of a new name asks, and building them (key bytes copied, the identity string, the
// function object) cost more than the index lookup itself. Each thread keeps the last one, and a
// rule for other keys or suffixes replaces it. The index keeps the key function of each folder it
// holds, so the function shares the (never changed) rule instead of pointing into this cache.
struct VariantLookup {
    std::shared_ptr<const VariantRule> rule;
    std::string identity;
    FolderNameIndex::KeyOf keyOf;

    ~VariantLookup() { tarvel::platform::sys::WipeSecret(identity.data(), identity.size()); }

    bool Matches(const SafeboxData& box, const std::wstring& nameSuffix, const std::wstring& fileSuffix) const
    {
        return rule && rule->encryptNames == box.encryptNames && rule->nameSuffix == nameSuffix &&
               rule->fileSuffix == fileSuffix && rule->nameKey.size() == kNameKeySize &&
               std::memcmp(rule->nameKey.data(), box.nameKey, kNameKeySize) == 0;
    }
};

const VariantLookup& ThreadVariantLookup(const SafeboxData& box, const std::wstring& nameSuffix,
                                         const std::wstring& fileSuffix)
{
    thread_local VariantLookup lookup;
    if (lookup.Matches(box, nameSuffix, fileSuffix)) return lookup;
    auto rule = std::make_shared<VariantRule>();
    rule->encryptNames = box.encryptNames;
    rule->nameKey.assign(reinterpret_cast<const char*>(box.nameKey),
                         reinterpret_cast<const char*>(box.nameKey) + kNameKeySize);
    rule->nameSuffix = nameSuffix;
    rule->fileSuffix = fileSuffix;
    tarvel::platform::sys::WipeSecret(lookup.identity.data(), lookup.identity.size());
    lookup.identity = rule->Identity();
    lookup.keyOf = [rule](const std::string& stored) { return rule->KeyOf(stored); };
    lookup.rule = std::move(rule);
    return lookup;
}

// Reads the whole folder: the way for folders the index cannot follow.
bool ScanForSuffixVariant(const std::wstring& parent, const std::wstring& wantedKey, const VariantRule& rule,
                          std::wstring& found)
{
    const std::wstring pattern = parent + L"/*";
    WIN32_FIND_DATAW data{};
    tarvel::platform::FileHandle search(FindFirstFileW(pattern.c_str(), &data));
    if (!search) return false;
    std::wstring best;
    do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const std::wstring stored = data.cFileName;
        auto storedText = tarvel::platform::WideToUtf8(stored);
        if (!storedText) continue;
        auto key = rule.KeyOf(*storedText);
        if (!key || *key != wantedKey) continue;
        if (best.empty() || stored < best) best = stored;
    } while (FindNextFileW(search.get(), &data));
    if (best.empty()) return false;
    found = parent + L"/" + best;
    return true;
}

// The backing file the listing would show as `wanted` (the drive name with fileSuffix in its stored
// case) when only the case of the suffix differs. Among several, the smallest name is taken so that
// the same file is found every time.
//
// Every create of a new file comes here (the exact name is missing), so reading the folder each
// time made filling a folder quadratic. The folder's names are therefore kept in an index that
// inotify keeps current (FolderNameIndex), keyed by the shown name with the suffix folded. Stored
// names cannot simply be computed from the wanted name: the name decoder also accepts forms the
// cipher never writes (blanks inside, '+' for '-', other padding bits), and the listing shows those
// too.
//
// folderSeen tells whether the folder was found there as a folder on the way (the index looks).
// `asked`: what the index answered for `wanted` a moment ago in this mapping, when it did.
bool FindSuffixVariant(const std::wstring& parent, const std::wstring& wanted, const std::wstring& fileSuffix,
                       const SafeboxData& box, const std::wstring& nameSuffix, std::wstring& found,
                       bool& folderSeen, std::optional<std::vector<std::wstring>> asked = std::nullopt)
{
    folderSeen = false;
    if (fileSuffix.empty() || wanted.size() <= fileSuffix.size()) return false;
    const VariantLookup& lookup = ThreadVariantLookup(box, nameSuffix, fileSuffix);
    const VariantRule& rule = *lookup.rule;
    const std::wstring wantedKey = FoldSuffix(wanted, fileSuffix.size());

    std::optional<std::vector<std::wstring>> candidates = std::move(asked);
    if (!candidates) {
        auto folder = tarvel::platform::ToPosixPath(parent);
        if (folder) candidates = SuffixVariantIndex().Lookup(*folder, lookup.identity, lookup.keyOf, wantedKey);
    }
    bool result = false;
    if (!candidates) {
        result = ScanForSuffixVariant(parent, wantedKey, rule, found);
    } else {
        folderSeen = true;
        // Ascending, so the first file is the smallest; folders and vanished entries are passed by
        // exactly as the listing's search passes them.
        for (const std::wstring& stored : *candidates) {
            const std::wstring path = parent + L"/" + stored;
            const DWORD attributes = GetFileAttributesW(path.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
            found = path;
            result = true;
            break;
        }
    }
    return result;
}

// The last component of a backing path as the name index files it; empty when the index cannot
// answer for it (no folder before it, or a name as long as the listing passes by).
std::wstring_view IndexedStoredName(const std::wstring& realPath)
{
    const std::size_t cut = realPath.find_last_of(L'/');
    if (cut == std::wstring::npos || cut == 0) return {};
    const std::wstring_view stored = std::wstring_view(realPath).substr(cut + 1);
    return stored.size() < MAX_PATH ? stored : std::wstring_view();
}

bool Holds(const std::vector<std::wstring>& candidates, std::wstring_view stored)
{
    return std::find(candidates.begin(), candidates.end(), stored) != candidates.end();
}

// Whether the backing name realPath is in its folder, as the name index says where it already
// follows that folder (nullopt otherwise: the index is never built for this, reading a whole folder
// costs more than a look at one name). `shown` is the name the listing shows for it. The index
// takes every change queued before it answers, by this drive or any other program (it follows
// local folders only), so a name it does not hold is missing now, as a failing look would say;
// on the drive's backing store a failing look costs more than the index's look at the folder.
// `candidates` gets what the index holds under the shown name's key; `alsoShown`, when given, has
// the names under that name's key put in `alsoCandidates` by the same look.
std::optional<bool> IndexHolds(const std::wstring& realPath, const std::wstring& shown, const SafeboxData& box,
                               const MappingDiskPara& para, std::optional<std::vector<std::wstring>>& candidates,
                               const std::wstring* alsoShown = nullptr,
                               std::vector<std::wstring>* alsoCandidates = nullptr)
{
    candidates.reset();
    const std::wstring_view stored = IndexedStoredName(realPath);
    if (stored.empty() || para.fileSuffix.empty()) return std::nullopt;
    const auto folder = tarvel::platform::ToPosixPath(realPath.substr(0, realPath.size() - stored.size() - 1));
    if (!folder) return std::nullopt;
    const VariantLookup& lookup = ThreadVariantLookup(box, para.nameSuffix, para.fileSuffix);
    std::wstring alsoKey;
    if (alsoShown != nullptr) alsoKey = IndexKeyOfShown(*alsoShown, para.fileSuffix);
    candidates = SuffixVariantIndex().Lookup(*folder, lookup.identity, lookup.keyOf,
                                             IndexKeyOfShown(shown, para.fileSuffix), false,
                                             {alsoShown != nullptr ? &alsoKey : nullptr, alsoCandidates});
    if (!candidates) return std::nullopt;
    return Holds(*candidates, stored);
}

// Within one create callback (TrustRecentMisses marks it), what the name index answered for a drive
// name mapped as a folder also answers for the same name mapped as a file, which comes right after:
// one look at the folder serves the request, whose answer then shows the folder at one moment. It
// is taken once, and anything the callback makes forgets it (ForgetRecentMisses).
//
// The index is asked first only while the names this thread maps as files are new ones (a folder
// being filled): for a name that exists, the look at it is needed anyway and cheaper than the
// index's look at the folder, and reading and deleting existing files looks as before.
struct FileFormAnswer {
    bool newNames = false; // the last name mapped as a file here was missing
    int scopes = 0;        // create callbacks running on this thread
    bool valid = false;
    std::wstring path; // the drive path
    std::shared_ptr<const SafeboxTable> table;
    const MappingDiskPara* para = nullptr;
    std::vector<std::wstring> candidates;

    void Clear()
    {
        if (!valid) return;
        valid = false;
        table.reset();
        candidates.clear();
    }
};

FileFormAnswer& ThreadFileFormAnswer()
{
    thread_local FileFormAnswer answer;
    return answer;
}

// The backing paths computed lately, before any look at the disk. Each request maps its drive
// path several times (as a folder and as a file, in the host's lookup and again in the open that
// follows), and building the path (splitting, suffixing, encrypting each component) costs more
// than the rest of a mapping. An entry holds only while the box table, the parameters and their
// suffixes are the ones it was made under; each thread keeps its own few.
class RecentMappings {
public:
    bool Find(const std::wstring& path, bool isFile, const std::shared_ptr<const SafeboxTable>& table,
              const MappingDiskPara* para, std::wstring& realPath) const
    {
        for (const Entry& e : entries_) {
            if (e.isFile == isFile && e.para == para && e.table == table && e.path == path &&
                e.fileSuffix == para->fileSuffix && e.nameSuffix == para->nameSuffix) {
                realPath = e.realPath;
                return true;
            }
        }
        return false;
    }

    void Keep(const std::wstring& path, bool isFile, const std::shared_ptr<const SafeboxTable>& table,
              const MappingDiskPara* para, const std::wstring& realPath)
    {
        Entry& e = entries_[next_];
        next_ = (next_ + 1) % kEntries;
        e.path = path;
        e.isFile = isFile;
        e.table = table; // held, so that no later table can take its address
        e.para = para;
        e.fileSuffix = para->fileSuffix;
        e.nameSuffix = para->nameSuffix;
        e.realPath = realPath;
    }

private:
    static constexpr std::size_t kEntries = 8;
    struct Entry {
        std::wstring path;
        bool isFile = false;
        std::shared_ptr<const SafeboxTable> table;
        const MappingDiskPara* para = nullptr;
        std::wstring fileSuffix, nameSuffix, realPath;
    };
    Entry entries_[kEntries];
    std::size_t next_ = 0;
};

RecentMappings& ThreadRecentMappings()
{
    thread_local RecentMappings mappings;
    return mappings;
}

// Whether a miss in the folder of this backing path may be remembered: only on a local file system.
// On a network or FUSE file system another machine or a server process creates names the drive
// never hears of. The answer for the last folder is kept briefly, so that a burst of lookups in one
// folder asks the kernel once.
bool MissesMayBeRemembered(const std::wstring& realPath)
{
    struct Verdict {
        std::wstring folder;
        bool local = false;
        std::chrono::steady_clock::time_point when;
    };
    thread_local Verdict last;
    const std::size_t slash = realPath.find_last_of(L"/\\");
    if (slash == std::wstring::npos) return false;
    const std::wstring folder = slash == 0 ? std::wstring(L"/") : realPath.substr(0, slash);
    const auto now = std::chrono::steady_clock::now();
    if (folder != last.folder || now - last.when > std::chrono::milliseconds(100)) {
        const auto narrow = tarvel::platform::ToPosixPath(folder);
        last.folder = folder;
        last.local = narrow && tarvel::platform::sys::OnLocalFileSystem(*narrow);
        last.when = now;
    }
    return last.local;
}

// Backing paths a probe found missing a moment ago (the name and, in a level box, every other case
// of its suffix). The host looks a new name up just before it creates it, and the create probes the
// same names again: nothing on the drive can have made them in between unless another create ran
// (CreateCounter) or a rename (RenameCounter). They serve only a create that may make the name
// (TrustRecentMisses), where what another program does to the backing folder in those microseconds
// could as well have come just after its look (the backing create itself is exclusive and finds any
// file that appeared); an open of an existing name always looks. An entry serves until the create
// callback after the one that noted it, for at most 2 ms; a create that makes a file or folder
// forgets them all (ForgetRecentMisses).
class RecentMisses {
public:
    bool trusted = false; // set by TrustRecentMisses

    bool Holds(const std::wstring& realPath) const { return trusted && Current(realPath) != nullptr; }
    // Whether the probe that found the name missing saw its folder there.
    bool FolderSeen(const std::wstring& realPath) const
    {
        const Entry* e = Current(realPath);
        return e != nullptr && e->folderSeen;
    }
    void Note(const std::wstring& realPath, bool folderSeen = false)
    {
        const DWORD error = GetLastError();
        const bool mayRemember = MissesMayBeRemembered(realPath);
        SetLastError(error);
        if (!mayRemember) return;
        Entry& e = entries_[next_];
        next_ = (next_ + 1) % kEntries;
        e.valid = true;
        e.folderSeen = folderSeen;
        e.realPath = realPath;
        e.creates = CreateCounter.load();
        e.renames = RenameCounter.load();
        e.when = std::chrono::steady_clock::now();
    }
    void Forget()
    {
        for (Entry& e : entries_) e.valid = false;
    }

private:
    static constexpr std::size_t kEntries = 4;
    static constexpr auto kLifetime = std::chrono::milliseconds(2);
    struct Entry {
        bool valid = false;
        bool folderSeen = false;
        std::wstring realPath;
        std::int32_t creates = 0;
        std::uint64_t renames = 0;
        std::chrono::steady_clock::time_point when;
    };
    const Entry* Current(const std::wstring& realPath) const
    {
        const auto now = std::chrono::steady_clock::now();
        const std::int32_t creates = CreateCounter.load();
        const std::uint64_t renames = RenameCounter.load();
        for (const Entry& e : entries_) {
            // The counter wraps; so does this difference.
            const std::uint32_t since = static_cast<std::uint32_t>(creates) - static_cast<std::uint32_t>(e.creates);
            if (e.valid && since <= 1u && renames == e.renames && now - e.when < kLifetime && e.realPath == realPath)
                return &e;
        }
        return nullptr;
    }

    Entry entries_[kEntries];
    std::size_t next_ = 0;
};

RecentMisses& ThreadRecentMisses()
{
    thread_local RecentMisses misses;
    return misses;
}

// A missing name's last error as the probes give it: not found, or, when asked, the reason.
int Missing(const std::wstring& realPath, bool wantAttributes, bool tellMissingFolder)
{
    SetLastError(tellMissingFolder ? tarvel::platform::MissingPathError(realPath.c_str()) : ERROR_FILE_NOT_FOUND);
    return wantAttributes ? static_cast<int>(INVALID_FILE_ATTRIBUTES) : 0;
}

int Result(const std::wstring& realPath, bool wantAttributes, bool tellMissingFolder)
{
    if (!wantAttributes) return 0;
    if (ThreadRecentMisses().Holds(realPath)) return Missing(realPath, wantAttributes, tellMissingFolder);
    const DWORD attributes = tellMissingFolder ? GetFileAttributesW(realPath.c_str())
                                               : tarvel::platform::ProbeFileAttributes(realPath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES && !tellMissingFolder && GetLastError() == ERROR_FILE_NOT_FOUND)
        ThreadRecentMisses().Note(realPath);
    return static_cast<int>(attributes);
}

} // namespace

FILE_CONTEXT::~FILE_CONTEXT()
{
    tarvel::platform::sys::WipeSecret(fileKey, sizeof(fileKey));
}

bool FILE_CONTEXT::SetFileKey(std::uint8_t fileLevel, const unsigned char* key, std::unique_ptr<FileKeystream> made)
{
    if (fileLevel == 0 || key == nullptr || !made || !made->valid()) return SetFileKey(fileLevel, key);
    level = fileLevel;
    std::memcpy(fileKey, key, sizeof(fileKey));
    keystream = std::move(made);
    return true;
}

bool FILE_CONTEXT::SetFileKey(std::uint8_t fileLevel, const unsigned char* key)
{
    level = fileLevel;
    keystream.reset();
    if (fileLevel == 0 || key == nullptr) {
        tarvel::platform::sys::WipeSecret(fileKey, sizeof(fileKey));
        return fileLevel == 0;
    }
    std::memcpy(fileKey, key, sizeof(fileKey));
    keystream = std::make_unique<FileKeystream>(fileKey, sizeof(fileKey));
    return keystream->valid();
}

bool FILE_CONTEXT::CryptContent(unsigned char* data, std::size_t length, std::int64_t offset) const
{
    return keystream && keystream->Apply(data, length, offset);
}

bool IsFileContext(const FILE_CONTEXT* context)
{
    return context != nullptr && context->tag == kFileContextTag;
}

namespace {

// The box's name within the path: the mapping asks it on every call, into a string it keeps.
std::wstring_view SafeboxNameViewOfPath(std::wstring_view path)
{
    if (path == L"\\" || path == L"." || path == L"..") return {};
    std::size_t first = path.find(L'\\');
    if (first == std::wstring_view::npos) return {};
    std::size_t next = path.find(L'\\', first + 1);
    if (next == std::wstring_view::npos) return path.substr(first + 1);
    return path.substr(first + 1, next - first - 1);
}

} // namespace

std::wstring GetSafeboxNameOfPath(const std::wstring& path)
{
    return std::wstring(SafeboxNameViewOfPath(path));
}

bool EncryptPathComponents(std::wstring& output, const std::wstring& relativePath,
                           const unsigned char* nameKey)
{
    MappingDiskPara* para = ActiveMappingDiskPara.load();
    if (para == nullptr) {
        output.clear();
        return false;
    }
    return EncryptComponents(output, relativePath, nameKey, para->nameSuffix);
}

DWORD MissingNameError(const std::wstring& realPath)
{
    if (ThreadRecentMisses().FolderSeen(realPath)) return ERROR_FILE_NOT_FOUND;
    return tarvel::platform::MissingPathError(realPath.c_str());
}

void ForgetRecentMisses()
{
    ThreadRecentMisses().Forget();
    ThreadFileFormAnswer().Clear();
}

TrustRecentMisses::TrustRecentMisses(bool trust) : previous_(ThreadRecentMisses().trusted)
{
    ThreadRecentMisses().trusted = trust;
    FileFormAnswer& kept = ThreadFileFormAnswer();
    kept.Clear();
    ++kept.scopes;
}

TrustRecentMisses::~TrustRecentMisses()
{
    ThreadRecentMisses().trusted = previous_;
    FileFormAnswer& kept = ThreadFileFormAnswer();
    kept.Clear();
    --kept.scopes;
}

bool DecryptNameComponent(std::wstring_view stored, const unsigned char* nameKey, std::wstring& plain)
{
    if (nameKey == nullptr) return false;
    return EncryptedComponents().Decrypt(stored, nameKey, plain);
}

bool EndsWithSuffixNoCase(const std::wstring& name, const std::wstring& suffix)
{
    if (suffix.empty() || name.size() <= suffix.size()) return false;
    auto fold = [](wchar_t c) {
        return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    };
    return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [&](wchar_t a, wchar_t b) { return fold(a) == fold(b); });
}

namespace {

using TableSnapshot = std::shared_ptr<const SafeboxTable>;

// The backing path of a drive path below a box, before any look at the disk: the box's folder
// joined with the relative path, suffixed (suffixed) and with its names encrypted as the box asks.
// False for a path the drive never maps.
bool BuildBackingPath(const std::wstring& path, const std::wstring& boxName, const SafeboxData& box,
                      const TableSnapshot& table, const MappingDiskPara* para, bool isFile, bool suffixed,
                      std::wstring& realPath)
{
    RecentMappings& recent = ThreadRecentMappings();
    if (recent.Find(path, isFile, table, para, realPath)) return true;
    std::wstring relative = path.substr(1 + boxName.size());
    // The host never sends these; refusing them keeps every mapping inside the box's folder.
    if (HasDotComponent(relative)) return false;

    if (suffixed) relative += para->fileSuffix;

    if (box.encryptNames) {
        std::wstring encrypted;
        if (!EncryptComponents(encrypted, relative, box.nameKey, para->nameSuffix)) {
            PrintConsole(kEncFileNameFailed);
            return false;
        }
        relative = std::move(encrypted);
    } else {
        std::replace(relative.begin(), relative.end(), L'\\', L'/');
    }
    realPath = JoinBacking(box.realPath, relative);
    recent.Keep(path, isFile, table, para, realPath);
    return true;
}

// In a box with a level nearly every name is a file, whose backing name carries the suffix:
// mapped as a folder (the first look of every request) it is mostly missing. Where the folder's
// name index says so for sure, the name is noted as missing and true given; no disk is looked at.
// Within a create the index's candidates for the name's file form are kept for its next mapping.
bool FolderFormSurelyMissing(const std::wstring& path, const std::wstring& boxName, const SafeboxData& box,
                             const TableSnapshot& table, const MappingDiskPara& para, const std::wstring& realPath)
{
    FileFormAnswer& kept = ThreadFileFormAnswer();
    if (!kept.newNames || ThreadRecentMisses().Holds(realPath)) return false;
    kept.Clear();
    std::optional<std::vector<std::wstring>> indexed;
    const std::wstring shown = LastComponent(path, 1 + boxName.size());
    const std::wstring fileShown = shown + para.fileSuffix;
    const std::optional<bool> holds = IndexHolds(realPath, shown, box, para, indexed,
                                                 kept.scopes > 0 ? &fileShown : nullptr, &kept.candidates);
    if (holds && kept.scopes > 0) {
        kept.valid = true;
        kept.path = path;
        kept.table = table;
        kept.para = &para;
    }
    if (holds != false) return false;
    ThreadRecentMisses().Note(realPath, true);
    return true;
}

// The answer for a file's backing name in a box with a level: the exact name, else another case
// of its suffix beside it (realPath then names that one), else missing.
int MapSuffixedFile(const std::wstring& path, const std::wstring& boxName, const SafeboxData& box,
                    const TableSnapshot& table, const MappingDiskPara& para, std::wstring& realPath,
                    bool wantAttributes, bool tellMissingFolder)
{
    FileFormAnswer& kept = ThreadFileFormAnswer();
    std::optional<std::vector<std::wstring>> indexed;
    std::optional<bool> exactIndexed;
    if (kept.valid && kept.path == path && kept.table == table && kept.para == &para) {
        const std::wstring_view stored = IndexedStoredName(realPath);
        if (!stored.empty()) {
            exactIndexed = Holds(kept.candidates, stored);
            indexed = std::move(kept.candidates);
        }
    }
    kept.Clear();
    if (ThreadRecentMisses().Holds(realPath)) return Missing(realPath, wantAttributes, tellMissingFolder);
    const std::wstring wanted = LastComponent(path, 1 + boxName.size()) + para.fileSuffix;
    // One look at the exact name serves both the variant decision and the result: the mapping
    // runs several times for every request, and a missing name costs the most to look at. Where
    // the index follows the folder it answers for a missing name instead (a new name: each create).
    if (!exactIndexed && kept.newNames) exactIndexed = IndexHolds(realPath, wanted, box, para, indexed);
    DWORD exactError = ERROR_FILE_NOT_FOUND;
    if (exactIndexed != false) {
        const DWORD exact = tarvel::platform::ProbeFileAttributes(realPath.c_str());
        if (exact != INVALID_FILE_ATTRIBUTES) {
            kept.newNames = false;
            return wantAttributes ? static_cast<int>(exact) : 0;
        }
        exactError = GetLastError();
    }
    const std::size_t cut = realPath.find_last_of(L'/');
    std::wstring found;
    bool folderSeen = false;
    if (cut != std::wstring::npos && FindSuffixVariant(realPath.substr(0, cut), wanted, para.fileSuffix, box,
                                                       para.nameSuffix, found, folderSeen, std::move(indexed))) {
        kept.newNames = false;
        realPath = std::move(found);
        return Result(realPath, wantAttributes, tellMissingFolder);
    }
    kept.newNames = true;
    if (exactError == ERROR_FILE_NOT_FOUND) ThreadRecentMisses().Note(realPath, folderSeen);
    // Whether the name or a folder on its way is missing matters only now that no variant is there.
    if (exactError == ERROR_FILE_NOT_FOUND && tellMissingFolder && !folderSeen)
        exactError = tarvel::platform::MissingPathError(realPath.c_str());
    SetLastError(exactError);
    return wantAttributes ? static_cast<int>(INVALID_FILE_ATTRIBUTES) : 0;
}

} // namespace

int MapVirtualPath(const std::wstring& path, std::wstring& realPath, std::wstring& boxName, bool isFile,
                   bool wantAttributes, bool tellMissingFolder)
{
    boxName.assign(SafeboxNameViewOfPath(path));
    realPath.clear();
    if (path == L"\\") {
        realPath = L"/";
        return Result(realPath, wantAttributes, tellMissingFolder);
    }

    const auto table = GetSafeboxTable();
    const auto entry = table->boxes.find(boxName);
    if (entry == table->boxes.end()) return -1;
    const SafeboxData& box = entry->second;

    const auto separators = std::count_if(path.begin(), path.end(), IsSeparator);
    if (separators == 1) {
        realPath = box.realPath;
        return Result(realPath, wantAttributes, tellMissingFolder);
    }
    // Drive paths start at the root; anything else cannot be placed below a box.
    if (path.empty() || path[0] != L'\\') return -1;

    MappingDiskPara* para = ActiveMappingDiskPara.load();
    if (para == nullptr) return -1;

    const bool suffixed = isFile && box.level != kPlainBoxLevel;
    if (!BuildBackingPath(path, boxName, box, table, para, isFile, suffixed, realPath)) return -1;
    if (suffixed) return MapSuffixedFile(path, boxName, box, table, *para, realPath, wantAttributes, tellMissingFolder);
    if (box.level != kPlainBoxLevel && wantAttributes &&
        FolderFormSurelyMissing(path, boxName, box, table, *para, realPath)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return static_cast<int>(INVALID_FILE_ATTRIBUTES);
    }
    return Result(realPath, wantAttributes, tellMissingFolder);
}

bool LoadFileKey(HANDLE file, std::uint8_t& level, std::vector<char>& levelKeyText, unsigned char* fileKey,
                 EncryptedFileHeader& header)
{
    if (level == 0) return true;

    unsigned char bytes[kEncryptedFileHeaderSize];
    std::size_t got = 0;
    while (got < sizeof(bytes)) {
        DWORD read = 0;
        if (!ReadFile(file, bytes + got, static_cast<DWORD>(sizeof(bytes) - got), &read, nullptr) ||
            read == 0)
            break;
        got += read;
    }
    if (got != sizeof(bytes) || !ReadEncryptedFileHeader(bytes, sizeof(bytes), header)) {
        ClearEncryptedFileHeader(header);
        return false;
    }

    std::uint8_t keyType;
    const std::uint8_t* wrapped;
    if (level == kPersonalSafeLevel) {
        keyType = header.keyType2;
        wrapped = header.wrappedKey2;
    } else {
        level = header.level;
        keyType = header.keyType1;
        wrapped = header.wrappedKey1;
    }

    std::vector<char> keyText;
    ByteVec levelKey;
    MappingDiskPara* para = ActiveMappingDiskPara.load();
    if (para == nullptr || !para->levelKeys.Find(level, keyText, levelKey)) {
        PrintConsole(kLevelKeyMissing);
        ClearEncryptedFileHeader(header);
        return false;
    }
    levelKeyText = keyText;

    ByteVec key;
    const bool unwrapped =
        DecodeSessionKey(keyType, levelKey, ByteVec(wrapped, wrapped + kHeaderWrappedKeySize), key);
    tarvel::platform::sys::WipeSecret(levelKey.data(), levelKey.size());
    if (!unwrapped || key.size() != kFileKeySize) {
        PrintConsole(kGetSessionKeyFailed);
        PrintConsole(kIncorrectHeader);
        tarvel::platform::sys::WipeSecret(key.data(), key.size());
        ClearEncryptedFileHeader(header);
        return false;
    }
    std::memcpy(fileKey, key.data(), kFileKeySize);

    ByteVec check;
    const bool checked =
        MakeKeyCheckValue(key, ByteVec(header.nonce, header.nonce + kHeaderNonceSize), check);
    tarvel::platform::sys::WipeSecret(key.data(), key.size());
    if (!checked || check.size() != kHeaderCheckSize ||
        std::memcmp(check.data(), header.check, kHeaderCheckSize) != 0) {
        PrintConsole(kIncorrectHeader);
        ClearEncryptedFileHeader(header);
        return false;
    }
    return true;
}

bool AddSeSecurityNamePrivilege()
{
    DokanDbgPrint("%d:%s, \n", 1, "AddSeSecurityNamePrivilege");
    errno = 0;
    if (tarvel::platform::sys::HasEffectiveCapability(tarvel::platform::sys::Capability::AuditControl)) return true;
    if (errno != 0) SetLastErrorFromErrno(errno);
    return false;
}

void DokanDbgPrint(const char* format, ...)
{
    if (!DriveDebugFlag.load(std::memory_order_relaxed)) return;
    char text[2048] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::string line = "[Dokany]";
    line += text;
    OutputDebugStringA(line.c_str());
}
