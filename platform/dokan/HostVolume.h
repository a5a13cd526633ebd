#pragma once
// What the three parts of the FUSE host behind DokanMain share: one running volume, its opens as
// the callbacks see them, and what the thread serving a request knows of it. HostOperations.cpp
// turns each FUSE request into callbacks, HostServing.cpp reads the requests and serves them side
// by side, HostMount.cpp mounts a volume and takes it down. Not for use outside platform/dokan.

#define FUSE_USE_VERSION 35

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fuse.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/dokan/Dokan.h"
#include "platform/dokan/RequestOrder.h"
#include "platform/fusering/FuseRing.h"
#include "platform/win/Win32Error.h"

namespace tarvel::platform::dokanhost {

using Clock = std::chrono::steady_clock;

// A line for the debug output (HostMount.cpp).
void Trace(const std::string& text);

// One open on the volume, as the callbacks see it.

struct Instance;

struct Open {
    DOKAN_FILE_INFO info{};
    Instance* volume = nullptr;
    std::string fusePath; // the path the open was last seen under
    std::wstring path;    // the same in Windows form
    bool closed = false;
    uint64_t node = 0;     // the kernel's node of the opened object; 0 while unknown
    // Of a folder open: the handle libfuse made for it and gave the kernel (its opendir reply
    // names it). libfuse frees that handle only in the folder's release.
    uint64_t folderHandle = 0;
    bool nameless = false; // every name of the object is gone (unlinked, or replaced by a rename)
    // A folder listing, taken at offset 0 and served from here for later offsets. A large folder's
    // listing is held in three blocks, not in one allocation per name: the names one after the
    // other (each followed by a NUL), the attributes, and per entry where its name and attributes
    // are. Entries that carry their kind only share one set of attributes while they are alike (a
    // listing of 20,000 names then holds about 1,000 stat structures, not 20,000).
    struct Listing {
        static constexpr uint32_t kNone = UINT32_MAX;
        struct Entry {
            uint32_t name = 0; // offset into names
            uint32_t stat = kNone;
            bool attributes = false; // the stat holds the entry's attributes, not only its kind
        };
        std::string names;
        std::vector<Entry> entries;
        std::vector<struct stat> stats;
        // What FillStat made a stat from: kind-only entries made from the same share one.
        struct StatSource {
            DWORD attributes = 0;
            ULONGLONG size = 0;
            FILETIME access{}, write{};
            bool operator==(const StatSource& o) const
            {
                return attributes == o.attributes && size == o.size &&
                       access.dwLowDateTime == o.access.dwLowDateTime &&
                       access.dwHighDateTime == o.access.dwHighDateTime &&
                       write.dwLowDateTime == o.write.dwLowDateTime && write.dwHighDateTime == o.write.dwHighDateTime;
            }
        };
        uint32_t sharedStat = kNone; // the stat kind-only entries share lately
        StatSource shared;           // what it was made from
        const char* Name(const Entry& e) const { return names.data() + e.name; }
        uint32_t AddStat(const struct stat& st)
        {
            stats.push_back(st);
            return static_cast<uint32_t>(stats.size() - 1);
        }
    };
    Listing listing;
    bool entriesRead = false; // the folder was read in full for them (AddAttributes)
};

// One running volume.
struct Instance {
    std::string folder;
    std::optional<std::string> device; // of the mount, as the mount table showed it once mounted
    PDOKAN_OPTIONS options = nullptr;
    PDOKAN_OPERATIONS ops = nullptr;
    int wakeFd = -1;
    uid_t uid = 0;
    gid_t gid = 0;
    std::thread::id loopThread;
    // Changed only by requests served alone (opens, releases, renames, deletes); file requests
    // read them.
    std::unordered_set<Open*> opens;
    // Opens whose object has no name left, by kernel node. The kernel asks for their attributes,
    // and changes them, by node alone (fstat, fchmod, futimens), where the path-based layer can
    // only answer ESTALE; such requests are served through one of these opens instead.
    std::unordered_multimap<uint64_t, Open*> nameless;
    // Which requests may be served at the same time, by the device's threads or the rings'.
    RequestOrder order;
    std::unique_ptr<FuseRing> ring;      // requests over io_uring, when the kernel offers them
    std::atomic<bool> ringFailed{false}; // a ring queue broke: the session ends

    // Thread id → process id, since FUSE reports the calling thread.
    std::mutex tgidMutex;
    std::unordered_map<pid_t, std::pair<pid_t, Clock::time_point>> tgidCache;

    std::atomic<bool> stopRequested{false};
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
};

// The volume whose request this thread serves (a ring thread); the loop thread is loopThread.
inline thread_local Instance* tServingVolume = nullptr;

// The request this thread serves, as its header names it. A create learns its object's node only
// from its own reply, which passes through HostWritev on this thread.
struct CurrentRequest {
    uint32_t opcode = 0;
    uint64_t unique = 0;
    uint64_t node = 0;
    Open* created = nullptr; // the open a create made, waiting for its node
    Open* openedFolder = nullptr; // the open an opendir made, waiting for libfuse's handle
};
inline thread_local CurrentRequest tRequest;

// A read reply whose body lies in a buffer the library does not own (the ring's payload buffer, or
// the serving thread's own read buffer: OpReadBuf): the library frees the buffers of a read's reply
// once the reply is out, so HostWritev takes that buffer out of it as the reply passes.
inline thread_local fuse_bufvec* tLentBody = nullptr;

// Runs a callback that has no result to report; an exception is traced and goes no further (this
// runs in destructors and at the end of the volume too).
template <typename Call> void Quietly(const char* what, Call call)
{
    try {
        call();
    } catch (const std::exception& e) {
        Trace(std::string(what) + " failed: " + e.what());
    } catch (...) {
        Trace(std::string(what) + " failed");
    }
}

// The end of an open: Cleanup, then CloseFile, once. The last error Cleanup left is returned: a
// deletion it called off (DeleteOnClose cleared) leaves its reason there.
inline DWORD CloseOpen(Instance& v, Open& o)
{
    if (o.closed) return ERROR_SUCCESS;
    o.closed = true;
    DWORD error = ERROR_SUCCESS;
    if (v.ops->Cleanup)
        Quietly("Cleanup", [&] {
            SetLastError(ERROR_SUCCESS);
            v.ops->Cleanup(o.path.c_str(), &o.info);
            error = GetLastError();
        });
    if (v.ops->CloseFile) Quietly("CloseFile", [&] { v.ops->CloseFile(o.path.c_str(), &o.info); });
    return error;
}

// The FUSE operations that serve a volume's requests (HostOperations.cpp).
fuse_operations MakeOperations();

// Serves the session until it is removed, unmounted from outside, or fails; true when it ended
// without error (HostServing.cpp).
bool ServeLoop(Instance& v, fuse* f);

// Releases, through libfuse, the folders the kernel never released (HostServing.cpp).
void ReleaseFoldersLeftOpen(Instance& v, fuse_session* se);

} // namespace tarvel::platform::dokanhost
