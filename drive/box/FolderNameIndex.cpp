#include "drive/box/FolderNameIndex.h"

#include "platform/fileapi/PathText.h"
#include "platform/sys/FolderWatch.h"
#include "platform/sys/Memory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

using tarvel::platform::sys::FolderId;
using tarvel::platform::sys::FolderWatches;
using tarvel::platform::sys::OpenFolder;

struct FolderNameIndex::State {
    struct Folder {
        explicit Folder(OpenFolder open) : dir(std::move(open)) {}
        OpenFolder dir;
        std::string rule;
        KeyOf keyOf;
        std::unordered_map<std::wstring, std::set<std::wstring>> byKey;
        std::unordered_set<std::string> moved; // names moved in or out since the last look
        std::uint64_t lastUse = 0;
    };

    std::mutex mutex;
    std::size_t maxFolders;
    FolderWatches watches;
    std::map<int, Folder> folders; // by watch
    std::uint64_t clock = 0;
    std::size_t folderReads = 0;

    ~State() { DropAll(); }

    bool Ready() { return watches.Ready(); }

    void Drop(std::map<int, Folder>::iterator it, bool removeWatch)
    {
        if (removeWatch) watches.Remove(it->first);
        // The rule may carry key bytes.
        tarvel::platform::sys::WipeSecret(it->second.rule.data(), it->second.rule.size());
        folders.erase(it);
    }

    void DropAll()
    {
        while (!folders.empty()) Drop(folders.begin(), true);
    }

    static void Insert(Folder& folder, const std::string& name)
    {
        auto key = folder.keyOf(name);
        if (!key) return;
        auto wide = tarvel::platform::Utf8ToWide(name);
        if (wide) folder.byKey[*key].insert(std::move(*wide));
    }

    static void Erase(Folder& folder, const std::string& name)
    {
        auto key = folder.keyOf(name);
        if (!key) return;
        auto wide = tarvel::platform::Utf8ToWide(name);
        auto it = folder.byKey.find(*key);
        if (!wide || it == folder.byKey.end()) return;
        it->second.erase(*wide);
        if (it->second.empty()) folder.byKey.erase(it);
    }

    // Takes every queued event. The events of one folder come in the order its changes were made,
    // so a name made or removed is filed or dropped as its event comes, without a look at it (a
    // create beside the drive, or by it, is one event here); a name moved in or out is only
    // marked, and what it holds is looked at once every event is in.
    void Drain()
    {
        watches.Drain([&](const FolderWatches::Event& event) {
            if (event.kind == FolderWatches::Event::Overflow) {
                DropAll();
                return;
            }
            auto it = folders.find(event.watch);
            if (it == folders.end()) return;
            switch (event.kind) {
            case FolderWatches::Event::Gone: Drop(it, false); break; // the folder was removed or unmounted
            case FolderWatches::Event::Deleted: Drop(it, true); break;
            default:
                switch (event.change) {
                case FolderWatches::Event::Made: Insert(it->second, event.name); break;
                case FolderWatches::Event::Removed: Erase(it->second, event.name); break;
                case FolderWatches::Event::Moved: it->second.moved.insert(event.name); break;
                }
                break;
            }
        });
        for (auto& [watch, folder] : folders) {
            for (const std::string& name : folder.moved) {
                if (folder.dir.Holds(name))
                    Insert(folder, name);
                else
                    Erase(folder, name);
            }
            folder.moved.clear();
        }
    }

    Folder* Find(const FolderId& id)
    {
        for (auto& [watch, folder] : folders)
            if (folder.dir.id() == id) return &folder;
        return nullptr;
    }

    // Watches and reads a folder. Null when it cannot be indexed soundly.
    Folder* Build(const std::string& path, const std::string& rule, const KeyOf& keyOf)
    {
        auto dir = OpenFolder::Open(path);
        // Only a local file system reports every change, by any process, to the watch.
        if (!dir || !dir->onLocalFileSystem()) return nullptr;
        if (folders.size() >= maxFolders) {
            auto oldest = std::min_element(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
                return a.second.lastUse < b.second.lastUse;
            });
            Drop(oldest, true);
        }
        // Watched before the read, so no change after it goes unseen.
        const int watch = watches.Add(*dir);
        if (watch < 0) return nullptr;
        auto existing = folders.find(watch); // the same folder under another rule
        if (existing != folders.end()) Drop(existing, false);

        Folder folder(std::move(*dir));
        folder.rule = rule;
        folder.keyOf = keyOf;
        if (!folder.dir.List([&](const std::string& name) { Insert(folder, name); })) {
            watches.Remove(watch);
            return nullptr;
        }
        ++folderReads;
        return &folders.emplace(watch, std::move(folder)).first->second;
    }
};

FolderNameIndex::FolderNameIndex(std::size_t maxFolders) : state_(std::make_unique<State>())
{
    state_->maxFolders = std::max<std::size_t>(maxFolders, 1);
}

FolderNameIndex::~FolderNameIndex() = default;

std::optional<std::vector<std::wstring>> FolderNameIndex::Lookup(const std::string& folder,
                                                                 const std::string& rule, const KeyOf& keyOf,
                                                                 const std::wstring& key, bool build,
                                                                 const std::pair<const std::wstring*,
                                                                                 std::vector<std::wstring>*>& also)
{
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (!s.Ready()) return std::nullopt;
    s.Drain();
    const auto id = tarvel::platform::sys::FolderIdOf(folder);
    if (!id) return std::nullopt;
    State::Folder* indexed = s.Find(*id);
    if (indexed == nullptr || indexed->rule != rule) {
        if (!build) return std::nullopt;
        indexed = s.Build(folder, rule, keyOf);
        if (indexed == nullptr) return std::nullopt;
        const FolderId built = indexed->dir.id();
        s.Drain(); // what changed while the folder was read (which may also drop it again)
        indexed = s.Find(built);
        if (indexed == nullptr || indexed->rule != rule) return std::nullopt;
    }
    indexed->lastUse = ++s.clock;
    std::vector<std::wstring> names;
    auto it = indexed->byKey.find(key);
    if (it != indexed->byKey.end()) names.assign(it->second.begin(), it->second.end());
    if (also.first != nullptr && also.second != nullptr) {
        also.second->clear();
        auto second = indexed->byKey.find(*also.first);
        if (second != indexed->byKey.end()) also.second->assign(second->second.begin(), second->second.end());
    }
    return names;
}

void FolderNameIndex::Clear()
{
    std::lock_guard lock(state_->mutex);
    state_->Drain();
    state_->DropAll();
}

std::size_t FolderNameIndex::FolderReads() const
{
    std::lock_guard lock(state_->mutex);
    return state_->folderReads;
}

FolderNameIndex& SuffixVariantIndex()
{
    static FolderNameIndex index;
    return index;
}
