#include "drive/box/FolderNameIndex.h"

#include "platform/fileapi/PathText.h"
#include "platform/sys/FileSystems.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

} // namespace

struct FolderNameIndex::State {
    struct Folder {
        int dirfd = -1;
        dev_t dev = 0;
        ino_t ino = 0;
        std::string rule;
        KeyOf keyOf;
        std::unordered_map<std::wstring, std::set<std::wstring>> byKey;
        std::unordered_set<std::string> pending; // names an event touched since the last look
        std::uint64_t lastUse = 0;
    };

    std::mutex mutex;
    std::size_t maxFolders;
    int inotifyFd = -1;
    bool inotifyTried = false;
    std::map<int, Folder> folders; // by watch descriptor
    std::uint64_t clock = 0;
    std::size_t folderReads = 0;

    ~State()
    {
        DropAll();
        if (inotifyFd >= 0) close(inotifyFd);
    }

    bool Ready()
    {
        if (!inotifyTried) {
            inotifyTried = true;
            inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        }
        return inotifyFd >= 0;
    }

    void Drop(std::map<int, Folder>::iterator it, bool removeWatch)
    {
        if (removeWatch) inotify_rm_watch(inotifyFd, it->first);
        close(it->second.dirfd);
        // The rule may carry key bytes.
        explicit_bzero(it->second.rule.data(), it->second.rule.size());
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

    // Takes every queued event. Names are only marked: what they hold is looked at afterwards.
    void Drain()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        for (bool more = true; more;) {
            const ssize_t got = read(inotifyFd, buffer, sizeof(buffer));
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                break; // EAGAIN: the queue is empty
            }
            // A read takes every queued event that fits; with room left for the largest one, the
            // queue was empty, and another read would only say so.
            more = static_cast<std::size_t>(got) > sizeof(buffer) - (sizeof(inotify_event) + NAME_MAX + 1);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    DropAll();
                    continue;
                }
                auto it = folders.find(event->wd);
                if (it == folders.end()) continue;
                if (event->mask & IN_IGNORED) {
                    Drop(it, false); // the watch is gone: the folder was removed or unmounted
                    continue;
                }
                if (event->mask & IN_DELETE_SELF) {
                    Drop(it, true);
                    continue;
                }
                if (event->len > 0) it->second.pending.emplace(event->name, strnlen(event->name, event->len));
            }
        }
        for (auto& [wd, folder] : folders) {
            for (const std::string& name : folder.pending) {
                struct stat st {};
                if (fstatat(folder.dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                    Insert(folder, name);
                else
                    Erase(folder, name);
            }
            folder.pending.clear();
        }
    }

    Folder* Find(dev_t dev, ino_t ino)
    {
        for (auto& [wd, folder] : folders)
            if (folder.dev == dev && folder.ino == ino) return &folder;
        return nullptr;
    }

    // Watches and reads a folder. Null when it cannot be indexed soundly.
    Folder* Build(const std::string& path, const std::string& rule, const KeyOf& keyOf)
    {
        const int dirfd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirfd < 0) return nullptr;
        struct stat st {};
        // Only a local file system reports every change, by any process, to the watch.
        if (fstat(dirfd, &st) != 0 || !tarvel::platform::sys::OnLocalFileSystem(dirfd)) {
            close(dirfd);
            return nullptr;
        }
        if (folders.size() >= maxFolders) {
            auto oldest = std::min_element(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
                return a.second.lastUse < b.second.lastUse;
            });
            Drop(oldest, true);
        }
        // Watched through the descriptor, so the watch is on the folder that is read below even if
        // the path changes meanwhile; and before the read, so no change after it goes unseen.
        const std::string self = "/proc/self/fd/" + std::to_string(dirfd);
        const int wd = inotify_add_watch(inotifyFd, self.c_str(), kWatchMask);
        if (wd < 0) {
            close(dirfd);
            return nullptr;
        }
        auto existing = folders.find(wd); // the same folder under another rule
        if (existing != folders.end()) Drop(existing, false);

        Folder folder;
        folder.dirfd = dirfd;
        folder.dev = st.st_dev;
        folder.ino = st.st_ino;
        folder.rule = rule;
        folder.keyOf = keyOf;
        const int listFd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = listFd < 0 ? nullptr : fdopendir(listFd);
        if (!dir) {
            if (listFd >= 0) close(listFd);
            inotify_rm_watch(inotifyFd, wd);
            close(dirfd);
            return nullptr;
        }
        errno = 0;
        while (const dirent* entry = readdir(dir)) Insert(folder, entry->d_name);
        const int readError = errno;
        closedir(dir);
        if (readError != 0) {
            inotify_rm_watch(inotifyFd, wd);
            close(dirfd);
            return nullptr;
        }
        ++folderReads;
        return &folders.emplace(wd, std::move(folder)).first->second;
    }
};

FolderNameIndex::FolderNameIndex(std::size_t maxFolders) : state_(std::make_unique<State>())
{
    state_->maxFolders = std::max<std::size_t>(maxFolders, 1);
}

FolderNameIndex::~FolderNameIndex() = default;

std::optional<std::vector<std::wstring>> FolderNameIndex::Lookup(const std::string& folder,
                                                                 const std::string& rule, const KeyOf& keyOf,
                                                                 const std::wstring& key)
{
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (!s.Ready()) return std::nullopt;
    s.Drain();
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    State::Folder* indexed = s.Find(st.st_dev, st.st_ino);
    if (indexed == nullptr || indexed->rule != rule) {
        indexed = s.Build(folder, rule, keyOf);
        if (indexed == nullptr) return std::nullopt;
        const dev_t dev = indexed->dev;
        const ino_t ino = indexed->ino;
        s.Drain(); // what changed while the folder was read (which may also drop it again)
        indexed = s.Find(dev, ino);
        if (indexed == nullptr || indexed->rule != rule) return std::nullopt;
    }
    indexed->lastUse = ++s.clock;
    std::vector<std::wstring> names;
    auto it = indexed->byKey.find(key);
    if (it != indexed->byKey.end()) names.assign(it->second.begin(), it->second.end());
    return names;
}

void FolderNameIndex::Clear()
{
    std::lock_guard lock(state_->mutex);
    if (state_->inotifyFd >= 0) state_->Drain();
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
