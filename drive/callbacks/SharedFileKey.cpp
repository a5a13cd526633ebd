#include "drive/callbacks/SharedFileKey.h"

#include "platform/sys/Memory.h"

#include <cstring>
#include <map>
#include <utility>

namespace {

using Identity = std::pair<std::uint64_t, std::uint64_t>;

std::mutex& RegistryMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// Never destroyed: contexts may still go at exit.
std::map<Identity, std::weak_ptr<SharedFileKey>>& Registry()
{
    static auto* registry = new std::map<Identity, std::weak_ptr<SharedFileKey>>;
    return *registry;
}

} // namespace

SharedFileKey::~SharedFileKey()
{
    tarvel::platform::sys::WipeSecret(fileKey, sizeof fileKey);
    std::lock_guard lock(RegistryMutex());
    auto it = Registry().find({device, inode});
    // A later open may already have put a new entry in the place of this one (after this one's
    // last holder went): that one stays.
    if (it != Registry().end() && it->second.expired()) Registry().erase(it);
}

void SharedFileKey::SetLocked(std::uint8_t fileLevel, const unsigned char* key,
                              std::shared_ptr<FileKeystream> made)
{
    level = fileLevel;
    if (fileLevel != 0 && key != nullptr) {
        std::memcpy(fileKey, key, sizeof fileKey);
        keystream = made && made->valid() ? std::move(made)
                                          : std::make_shared<FileKeystream>(fileKey, sizeof fileKey);
    } else {
        tarvel::platform::sys::WipeSecret(fileKey, sizeof fileKey);
        keystream.reset();
    }
    hasKey = true;
    ++generation;
}

void SharedFileKey::ClearLocked()
{
    tarvel::platform::sys::WipeSecret(fileKey, sizeof fileKey);
    keystream.reset();
    hasKey = false;
    ++generation;
}

std::shared_ptr<SharedFileKey> JoinSharedFileKey(HANDLE handle)
{
    ULONGLONG device = 0, inode = 0;
    if (!tarvel::platform::GetFileIdentity(handle, device, inode)) return nullptr;
    std::lock_guard lock(RegistryMutex());
    std::weak_ptr<SharedFileKey>& slot = Registry()[{device, inode}];
    if (auto existing = slot.lock()) return existing;
    auto made = std::make_shared<SharedFileKey>();
    made->device = device;
    made->inode = inode;
    slot = made;
    return made;
}

void SyncFileKey(FILE_CONTEXT& context)
{
    SharedFileKey* shared = context.sharedKey.get();
    if (shared == nullptr) return;
    std::lock_guard lock(shared->mutex);
    if (shared->generation == context.sharedGeneration) return;
    context.sharedGeneration = shared->generation;
    if (shared->hasKey) {
        context.level = shared->level;
        std::memcpy(context.fileKey, shared->fileKey, sizeof context.fileKey);
        context.keystream = shared->keystream;
    } else {
        // The file lost its header (emptied while a new one could not be written): no open
        // reaches its content under a key it no longer has.
        tarvel::platform::sys::WipeSecret(context.fileKey, sizeof context.fileKey);
        context.keystream.reset();
    }
}

std::size_t SharedFileKeyCount()
{
    std::lock_guard lock(RegistryMutex());
    std::size_t live = 0;
    for (const auto& [identity, entry] : Registry())
        if (!entry.expired()) ++live;
    return live;
}
