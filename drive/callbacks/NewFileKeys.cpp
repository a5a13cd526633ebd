#include "drive/callbacks/NewFileKeys.h"

#include "Common/crypto/CryptoLibrary.h"
#include "Common/util/Utils.h"
#include "drive/format/FileCrypto.h"
#include "platform/fileapi/FileApi.h"
#include "platform/sys/Memory.h"
#include "platform/sys/Process.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <vector>

namespace {

// How many keys stand ready at most: enough for a burst of creates to find one each while the
// maker catches up, few enough that little key material waits in memory.
constexpr std::size_t kKeptReady = 16;

void WipeBytes(ByteVec& bytes)
{
    tarvel::platform::sys::WipeSecret(bytes.data(), bytes.size());
}

// What a key is made for: the box level, the level its header names, and the keys it is wrapped
// under, read from one published state of the level-key table (whose identity is kept).
struct Recipe {
    int boxLevel = 0;
    int wrapLevel = 0;
    std::shared_ptr<const LevelKeyMap> keys; // identity of the table state the keys come from
    ByteVec levelKey;                        // wrapLevel's key, decoded
    ByteVec personalKey;                     // the personal key, for the personal safe

    Recipe() = default;
    Recipe(const Recipe&) = delete;
    Recipe& operator=(const Recipe&) = delete;
    ~Recipe()
    {
        WipeBytes(levelKey);
        WipeBytes(personalKey);
    }

    bool SameAs(const Recipe& other) const
    {
        return boxLevel == other.boxLevel && wrapLevel == other.wrapLevel && keys == other.keys;
    }
};

bool ReadRecipe(const MappingDiskPara& para, int boxLevel, Recipe& r)
{
    // The keys are read between two looks at the table's identity, so that a reload in between
    // cannot pair new keys with an old identity.
    for (int attempt = 0; attempt < 4; ++attempt) {
        r.boxLevel = boxLevel;
        r.wrapLevel = boxLevel;
        r.keys = para.levelKeys.Snapshot();
        std::vector<char> text;
        if (boxLevel == kPersonalSafeLevel) {
            if (!para.levelKeys.Find(kPersonalSafeLevel, text, r.personalKey)) return false;
            r.wrapLevel = para.personalLevel;
        }
        tarvel::platform::sys::WipeSecret(text.data(), text.size());
        // A header naming level 0 would read back as a plain file; 255 in slot 1 is never looked up.
        if (r.wrapLevel <= kPlainBoxLevel || r.wrapLevel >= kPersonalSafeLevel) return false;
        const bool found = para.levelKeys.Find(r.wrapLevel, text, r.levelKey);
        tarvel::platform::sys::WipeSecret(text.data(), text.size());
        if (!found) return false;
        if (para.levelKeys.Snapshot() == r.keys) return true;
        WipeBytes(r.levelKey);
        WipeBytes(r.personalKey);
    }
    return false;
}

bool Build(const Recipe& r, NewFileKey& out)
{
    ByteVec key;
    if (!GenerateRandomKey(key) || key.size() != kFileKeySize) return false;
    EncryptedFileHeader header;
    ClearEncryptedFileHeader(header);
    ByteVec bytes;
    bool ok = (r.boxLevel != kPersonalSafeLevel || SetTransferKeySlot(kKeyTypeAes, r.personalKey, key, header)) &&
              BuildEncryptedFileHeader(static_cast<std::uint8_t>(r.wrapLevel), kKeyTypeAes, r.levelKey, key,
                                       header) &&
              SerializeEncryptedFileHeader(header, bytes) && bytes.size() == kEncryptedFileHeaderSize;
    if (ok) {
        out.level = static_cast<std::uint8_t>(r.wrapLevel);
        std::memcpy(out.fileKey, key.data(), kFileKeySize);
        std::memcpy(out.header, bytes.data(), kEncryptedFileHeaderSize);
        out.keystream = std::make_unique<FileKeystream>(out.fileKey, kFileKeySize);
        ok = out.keystream->valid();
    }
    WipeBytes(key);
    WipeBytes(bytes);
    tarvel::platform::sys::WipeSecret(&header, sizeof header);
    if (!ok) {
        out.keystream.reset();
        tarvel::platform::sys::WipeSecret(out.fileKey, sizeof out.fileKey);
        tarvel::platform::sys::WipeSecret(out.header, sizeof out.header);
    }
    return ok;
}

void MoveKey(NewFileKey& from, NewFileKey& to)
{
    to.level = from.level;
    std::memcpy(to.fileKey, from.fileKey, kFileKeySize);
    std::memcpy(to.header, from.header, kEncryptedFileHeaderSize);
    to.keystream = std::move(from.keystream);
    tarvel::platform::sys::WipeSecret(from.fileKey, sizeof from.fileKey);
}

class Maker;
Maker& TheMaker();
void WakeTheMaker();

class Maker {
public:
    Maker()
    {
        // The crypto library's own clean-up at exit must come after the maker has stopped (at
        // exit too): take the library before the stop at exit is registered.
        HoldCryptoLibrary();
    }

    bool Take(const std::shared_ptr<const Recipe>& recipe, NewFileKey& out)
    {
        // A child of fork must never hand out a key its parent may hand out too: it makes its own.
        if (forkedChild_.load(std::memory_order_relaxed)) return false;
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        if (!wanted_ || !wanted_->SameAs(*recipe)) wanted_ = recipe;
        if (!thread_) {
            static std::once_flag registered;
            std::call_once(registered, [] {
                tarvel::platform::sys::AddForkHandlers([] { TheMaker().PrepareFork(); },
                                                       [] { TheMaker().ParentAfterFork(); },
                                                       [] { TheMaker().ChildAfterFork(); });
                std::atexit([] { StopNewFileKeyMaker(); });
            });
            thread_ = std::make_unique<std::thread>([this] { Run(); });
        }
        bool taken = false;
        const bool sameRecipe = readyFor_ && readyFor_->SameAs(*recipe);
        if (sameRecipe && !ready_.empty()) {
            MoveKey(*ready_.front(), out);
            ready_.pop_front();
            taken = true;
        }
        // Waking the maker is a system call and, on an idle processor, an interrupt: it is woken
        // to refill when half the keys are gone (or for new keys), not for every key taken, and
        // inside a request after the request is answered.
        if (!sameRecipe || ready_.size() <= kKeptReady / 2) {
            if (!tarvel::platform::DeferredWorkScope::Defer(WakeTheMaker)) wake_.notify_one();
        }
        return taken;
    }

    void Wake() { wake_.notify_one(); }

    // Around fork: the maker finishes the key it is making and starts no other until the fork is
    // done, so that the child finds none of the crypto library's locks held by a half-made key
    // (a child that makes a key of its own would wait for them forever). The lock is held across
    // the fork and let go on both sides.
    void PrepareFork()
    {
        std::unique_lock lock(mutex_);
        built_.wait(lock, [this] { return !building_; });
        lock.release();
    }
    void ParentAfterFork() { mutex_.unlock(); }
    void ChildAfterFork()
    {
        forkedChild_.store(true, std::memory_order_relaxed);
        mutex_.unlock();
    }

    void Stop()
    {
        // A child of fork has no maker thread, and what the thread held at the fork (the lock among
        // it) is its parent's: nothing is touched there.
        if (forkedChild_.load(std::memory_order_relaxed)) return;
        std::unique_ptr<std::thread> thread;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            thread.swap(thread_);
        }
        wake_.notify_all();
        if (thread) thread->join();
        std::lock_guard lock(mutex_);
        ready_.clear();
        readyFor_.reset();
        wanted_.reset();
        stopping_ = false;
    }

    std::size_t Ready()
    {
        std::lock_guard lock(mutex_);
        return ready_.size();
    }

private:
    bool WorkLocked() const
    {
        return wanted_ && (!readyFor_ || !readyFor_->SameAs(*wanted_) || ready_.size() < kKeptReady);
    }

    void Run()
    {
        RunAsBackgroundThread();
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stopping_ || WorkLocked(); });
            // Once woken it fills up, so the next wake-up comes only after many creates.
            if (stopping_) return;
            if (!readyFor_ || !readyFor_->SameAs(*wanted_)) {
                ready_.clear(); // made for another level or under replaced keys
                readyFor_ = wanted_;
            }
            const std::shared_ptr<const Recipe> recipe = readyFor_;
            building_ = true;
            lock.unlock();
            auto key = std::make_unique<NewFileKey>();
            const bool ok = Build(*recipe, *key);
            lock.lock();
            building_ = false;
            built_.notify_all();
            if (!ok) {
                // Nothing more is made for this recipe until it is asked for again.
                if (wanted_ == recipe) wanted_.reset();
                continue;
            }
            if (readyFor_ == recipe && !stopping_) ready_.push_back(std::move(key));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable built_; // a key in the making is done
    bool building_ = false;         // a key is being made, outside the lock
    std::unique_ptr<std::thread> thread_;
    static inline std::atomic<bool> forkedChild_{false}; // set in a child of fork
    bool stopping_ = false;
    std::shared_ptr<const Recipe> wanted_;   // what creates asked for last
    std::shared_ptr<const Recipe> readyFor_; // what the keys in ready_ were made for
    std::deque<std::unique_ptr<NewFileKey>> ready_;
};

// Never destroyed: it is stopped at exit (registered when its thread first starts) and at unmount.
Maker& TheMaker()
{
    static Maker* maker = new Maker;
    return *maker;
}

void WakeTheMaker()
{
    TheMaker().Wake();
}

} // namespace

NewFileKey::~NewFileKey()
{
    tarvel::platform::sys::WipeSecret(fileKey, sizeof fileKey);
    tarvel::platform::sys::WipeSecret(header, sizeof header);
}

bool MakeNewFileKey(const MappingDiskPara& para, int boxLevel, NewFileKey& out)
{
    auto recipe = std::make_shared<Recipe>();
    if (!ReadRecipe(para, boxLevel, *recipe)) return false;
    if (TheMaker().Take(recipe, out)) return true;
    return Build(*recipe, out);
}

void StopNewFileKeyMaker()
{
    TheMaker().Stop();
}

std::size_t ReadyNewFileKeys()
{
    return TheMaker().Ready();
}
