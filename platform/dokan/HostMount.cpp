// DokanMain and DokanRemoveMountPoint over a FUSE 3 session (the high-level, path-based API, which
// matches the callbacks' path-based world): the mount of a volume, the watcher that unmounts it
// should the host die, and its end. The session itself is served in HostServing.cpp.

#include "platform/dokan/HostVolume.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/dokan/DokanHost.h"
#include "platform/fileapi/FileApi.h"
#include "platform/win/DebugOutput.h"

namespace tarvel::platform::dokanhost {
namespace {

// How long DokanRemoveMountPoint waits for the loop to finish before it detaches the mount itself.
constexpr auto kRemoveWait = std::chrono::seconds(10);

std::mutex gInstancesMutex;
std::map<std::string, std::shared_ptr<Instance>> gInstances;

// Unmount when the host dies: a small child process that waits for the host's end of a pipe to
// close. A byte before the close means the host unmounted by itself; a bare end of file means the
// host is gone and the child detaches the mount. (libfuse's own auto_unmount keeps a helper and a
// socket alive for every mount until the process ends, and then unmounts by path whatever is
// mounted there by then.)

struct Watcher {
    pid_t pid = -1;
    int fd = -1;
};

Watcher StartWatcher(const std::string& folder)
{
    Watcher w;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return w;
    const bool root = geteuid() == 0;
    // A child of its own rather than a helper started the usual way: the watcher must outlive this
    // process (a session of its own, every signal blocked) to detach the mount once the host is gone.
    // Everything the child needs is prepared here: after fork only async-signal-safe calls.
    const char* helper =
        access("/usr/bin/fusermount3", X_OK) == 0 ? "/usr/bin/fusermount3" : "/bin/fusermount3";
    const char* argv[] = {"fusermount3", "-u", "-q", "-z", "--", folder.c_str(), nullptr};
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return w;
    }
    if (pid == 0) {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, nullptr);
        setsid();
        if (fds[0] != 3) dup2(fds[0], 3);
        close_range(4, ~0U, 0);
        close(0);
        close(1);
        close(2);
        if (open("/dev/null", O_RDWR) == 0) {
            dup2(0, 1);
            dup2(0, 2);
        }
        if (chdir("/") != 0) _exit(1);
        char byte;
        ssize_t n;
        do n = read(3, &byte, 1);
        while (n < 0 && errno == EINTR);
        if (n == 1) _exit(0);
        if (root) {
            umount2(folder.c_str(), MNT_DETACH);
            _exit(0);
        }
        sigprocmask(SIG_UNBLOCK, &all, nullptr);
        execv(helper, const_cast<char* const*>(argv));
        _exit(1);
    }
    close(fds[0]);
    w.pid = pid;
    w.fd = fds[1];
    return w;
}

void StopWatcher(Watcher& w)
{
    if (w.fd >= 0) {
        const char byte = 1;
        ssize_t n;
        do n = write(w.fd, &byte, 1);
        while (n < 0 && errno == EINTR);
        close(w.fd);
        w.fd = -1;
    }
    if (w.pid > 0) {
        while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {}
        w.pid = -1;
    }
}

// Mount options may not hold commas, and the label is only a name for `mount` listings.
std::string OptionText(const WCHAR* text, const char* fallback)
{
    std::string out;
    if (text)
        for (const WCHAR* p = text; *p; ++p)
            out.push_back(
                (*p < 128 && (std::isalnum(static_cast<int>(*p)) || *p == '-' || *p == '_' || *p == '.'))
                    ? static_cast<char>(*p)
                    : '_');
    return out.empty() ? fallback : out;
}

void FuseLog(fuse_log_level level, const char* fmt, va_list ap)
{
    if (level > FUSE_LOG_WARNING) return;
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    std::string line(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    Trace("fuse: " + line);
}


// The folder a volume is mounted at.
struct MountFolder {
    std::string path;
    bool letter = false; // a drive letter's folder: the host's to make and to remove
    bool made = false;   // made here, so removed again at the end

    void RemoveIfMade() const
    {
        if (made) rmdir(path.c_str());
    }
    // What DokanMain returns when the folder cannot take the volume.
    int Refused() const { return letter ? DOKAN_MOUNT_ERROR : DOKAN_MOUNT_POINT_ERROR; }
};

// Finds, and for a drive letter makes, the folder of a mount point, and checks that it is an empty
// folder nothing is mounted at. DOKAN_SUCCESS, or the error DokanMain returns (a folder made here
// is gone again then).
int PrepareMountFolder(std::wstring_view mountPoint, MountFolder& out)
{
    out.letter =
        mountPoint.size() <= 3 && !mountPoint.empty() && (mountPoint.size() == 1 || mountPoint[1] == L':');
    auto folder = DokanMountFolder(mountPoint);
    if (!folder) return out.letter ? DOKAN_DRIVE_LETTER_ERROR : DOKAN_MOUNT_POINT_ERROR;

    // A drive letter's folder is the host's to make and to remove; a folder mount point is the
    // caller's.
    if (out.letter) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(*folder).parent_path(), ec);
        // Now that the base exists, its real path names the folder.
        folder = DokanMountFolder(mountPoint);
        if (!folder) return DOKAN_DRIVE_LETTER_ERROR;
        if (mkdir(folder->c_str(), 0700) == 0)
            out.made = true;
        else if (errno != EEXIST)
            return DOKAN_DRIVE_LETTER_ERROR;
    }
    out.path = std::move(*folder);
    // The mount table first: asking a dead mount for its type could hang.
    if (IsMountPoint(out.path)) {
        Trace(out.path + " is already a mount point");
        return out.Refused();
    }
    struct stat st {};
    int err = 0;
    if (lstat(out.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        !FolderIsEmpty(AT_FDCWD, out.path.c_str(), err)) {
        Trace(out.path + " is not an empty folder");
        out.RemoveIfMade();
        return out.Refused();
    }
    return DOKAN_SUCCESS;
}

// The options a volume is mounted with: its names in `mount` listings (the volume label and the
// file-system name) and whether it is read-only.
std::string MountOptions(PDOKAN_OPTIONS options, PDOKAN_OPERATIONS operations)
{
    std::string fsName = "dokan", subtype = "dokan";
    if (operations->GetVolumeInformation) {
        WCHAR label[MAX_PATH + 1]{}, fs[MAX_PATH + 1]{};
        DWORD serial = 0, component = 0, flags = 0;
        DOKAN_FILE_INFO info{};
        info.DokanOptions = options;
        info.ProcessId = static_cast<ULONG>(getpid());
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        // One character short of the buffers, so the texts stay terminated.
        Quietly("GetVolumeInformation", [&] {
            status = operations->GetVolumeInformation(label, MAX_PATH, &serial, &component, &flags, fs,
                                                      MAX_PATH, &info);
        });
        if (NT_SUCCESS(status)) {
            fsName = OptionText(label, "dokan");
            subtype = OptionText(fs, "dokan");
        }
    }
    std::string mountOptions = "fsname=" + fsName + ",subtype=" + subtype;
    if (options->Options & DOKAN_OPTION_WRITE_PROTECT) mountOptions += ",ro";
    return mountOptions;
}

// The libfuse session of a volume, not mounted yet; null when it cannot be made.
fuse* NewSession(Instance& v)
{
    std::vector<std::string> argStrings = {"tarvel-dokan", "-o", MountOptions(v.options, v.ops)};
    if ((v.options->Options & DOKAN_OPTION_DEBUG) && (v.options->Options & DOKAN_OPTION_STDERR))
        argStrings.push_back("-d");
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());

    const fuse_operations fuseOps = MakeOperations();
    fuse* f = fuse_new(&args, &fuseOps, sizeof fuseOps, &v);
    fuse_opt_free_args(&args);
    return f;
}

// The end of a mounted volume once its session is over: the mount goes, every open the kernel never
// released ends, the callbacks hear of the unmount (when they heard of the mount), and the session
// and its rings are taken down.
void Unmount(Instance& v, fuse* f, Watcher& watcher, bool served, DOKAN_FILE_INFO& volumeInfo)
{
    // Lazy: the mount point goes at once, even while programs hold files open there; their
    // further requests fail because the session's device is closed here too.
    fuse_unmount(f);
    // libfuse leaves the mount of a connection that was aborted (by the kernel's request time-out,
    // or by hand) in place. Ours, and only ours, is still shown by its device: detach it.
    if (v.device && MountDevice(v.folder) == v.device) DetachMountLazily(v.folder);
    // Opens the kernel never released end now, so every callback context is freed; folders go
    // through libfuse first, which frees its own handles of them.
    ReleaseFoldersLeftOpen(v, fuse_get_session(f));
    for (Open* o : v.opens) {
        CloseOpen(v, *o);
        delete o;
    }
    v.opens.clear();
    v.nameless.clear();
    if (served && v.ops->Unmounted) Quietly("Unmounted", [&] { v.ops->Unmounted(&volumeInfo); });
    StopWatcher(watcher);
    // The ring threads stop once the unmount (and any detach above) is done, and before
    // fuse_destroy: it takes away libfuse's per-thread state, which a thread still running then
    // would leave behind.
    if (v.ring) v.ring->Stop();
    fuse_destroy(f);
    // Only now that the device is closed does the kernel name no ring buffer any more.
    v.ring.reset();
}

// The volume is no longer listed, its folder goes if the host made it, and whoever waits for its
// end (DokanRemoveMountPoint) hears of it. Returns `result`.
int Finish(Instance& v, const MountFolder& folder, int result)
{
    {
        std::lock_guard lock(gInstancesMutex);
        gInstances.erase(v.folder);
    }
    folder.RemoveIfMade();
    {
        std::lock_guard lock(v.mutex);
        if (v.wakeFd >= 0) close(v.wakeFd);
        v.wakeFd = -1;
        v.finished = true;
    }
    v.ended.notify_all();
    return result;
}

} // namespace

void Trace(const std::string& text)
{
    OutputDebugStringA(("[Tarvel] dokan: " + text + "\n").c_str());
}

} // namespace tarvel::platform::dokanhost

using namespace tarvel::platform;
using namespace tarvel::platform::dokanhost;

int DokanMain(PDOKAN_OPTIONS options, PDOKAN_OPERATIONS operations)
{
    if (!options || !operations) return DOKAN_ERROR;
    if (options->Version < DOKAN_MINIMUM_COMPATIBLE_VERSION) return DOKAN_VERSION_ERROR;
    if (!options->MountPoint) return DOKAN_MOUNT_POINT_ERROR;
    static std::once_flag logOnce;
    std::call_once(logOnce, [] { fuse_set_log_func(FuseLog); });

    MountFolder folder;
    const int prepared = PrepareMountFolder(options->MountPoint, folder);
    if (prepared != DOKAN_SUCCESS) return prepared;

    auto instance = std::make_shared<Instance>();
    Instance& v = *instance;
    v.folder = folder.path;
    v.options = options;
    v.ops = operations;
    v.uid = geteuid();
    v.gid = getegid();
    v.loopThread = std::this_thread::get_id();
    {
        std::lock_guard lock(gInstancesMutex);
        if (!gInstances.emplace(v.folder, instance).second) {
            folder.RemoveIfMade();
            return folder.Refused();
        }
    }
    {
        // The volume is listed already: a removal may be reading the descriptor right now.
        std::lock_guard lock(v.mutex);
        v.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    if (v.wakeFd < 0) return Finish(v, folder, DOKAN_START_ERROR);
    // Other users reach the device through the set-user-id fusermount3; it only has to exist.
    if (access("/dev/fuse", F_OK) != 0) return Finish(v, folder, DOKAN_DRIVER_INSTALL_ERROR);

    fuse* f = NewSession(v);
    if (!f) return Finish(v, folder, DOKAN_START_ERROR);
    // The watcher comes first: a host killed right after the mount, before a watcher stood by,
    // would leave its mount behind.
    Watcher watcher = StartWatcher(v.folder);
    if (watcher.pid < 0) Trace("no unmount watcher for " + v.folder);
    if (fuse_mount(f, v.folder.c_str()) != 0) {
        StopWatcher(watcher);
        fuse_destroy(f);
        return Finish(v, folder, DOKAN_MOUNT_ERROR);
    }
    v.device = MountDevice(v.folder);

    bool ok = true;
    DOKAN_FILE_INFO volumeInfo{};
    volumeInfo.DokanOptions = options;
    volumeInfo.ProcessId = static_cast<ULONG>(getpid());
    const bool serve = !v.stopRequested.load();
    if (serve) {
        if (operations->Mounted) Quietly("Mounted", [&] { operations->Mounted(&volumeInfo); });
        ok = ServeLoop(v, f);
    }
    Unmount(v, f, watcher, serve, volumeInfo);
    return Finish(v, folder, ok ? DOKAN_SUCCESS : DOKAN_ERROR);
}

BOOL DokanRemoveMountPoint(LPCWSTR mountPoint)
{
    if (!mountPoint) return FALSE;
    auto folder = DokanMountFolder(mountPoint);
    if (!folder) return FALSE;
    std::shared_ptr<Instance> instance;
    {
        std::lock_guard lock(gInstancesMutex);
        if (auto it = gInstances.find(*folder); it != gInstances.end()) instance = it->second;
    }
    if (!instance) {
        // Not served by this process: a FUSE mount left by a host that is gone, or another's. Only
        // a FUSE volume is ever taken down this way; a bind mount or any other file system mounted
        // at the folder is somebody else's and stays.
        if (!IsMountPoint(*folder)) return FALSE;
        if (FileSystemTypeAt(*folder).rfind("fuse", 0) != 0) return FALSE;
        DetachMountLazily(*folder);
        return IsMountPoint(*folder) ? FALSE : TRUE;
    }
    instance->stopRequested.store(true);
    {
        const uint64_t one = 1;
        std::lock_guard lock(instance->mutex);
        if (!instance->finished && instance->wakeFd >= 0 && write(instance->wakeFd, &one, sizeof one) < 0)
            Trace("waking the volume loop failed");
    }
    // From a callback the loop cannot end before this returns.
    if (instance->loopThread == std::this_thread::get_id() || tServingVolume == instance.get()) return TRUE;
    std::unique_lock lock(instance->mutex);
    if (instance->ended.wait_for(lock, kRemoveWait, [&] { return instance->finished; })) return TRUE;
    lock.unlock();
    // A callback is stuck: take the mount point away from users now; the loop ends when the
    // callback returns.
    Trace("volume loop at " + *folder + " did not end in time; detaching the mount");
    DetachMountLazily(*folder);
    return IsMountPoint(*folder) ? FALSE : TRUE;
}
