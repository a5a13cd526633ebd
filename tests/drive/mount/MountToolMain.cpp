// tarvel-mount-tool CONFIG.json MOUNT-FOLDER
//
// Mounts the boxes the configuration names at the folder and stays in the foreground until SIGINT or
// SIGTERM, then unmounts and exits 0. Exit status 2 for bad arguments or configuration, 1 when the
// drive could not be mounted, ended by itself or did not end in order. For tests, benchmarks and checking the drive by hand;
// it is not installed with the product.
//
// A thin front of the mount manager: the volume is served by the drive helper the manager starts,
// never by this process, so this process may look at its mount like any other program.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <signal.h>
#include <time.h>

#include "Common/accesslog/AccessLogDb.h"
#include "Common/util/Utils.h"
#include "drive/mount/DokanMount.h"
#include "drive/mount/MappingDisk.h"
#include "platform/mounttable/MountTable.h"
#include "platform/dokan/DokanHost.h"
#include "tests/drive/mount/MountToolConfig.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvel::platform::IsMountPoint;

namespace {

constexpr int kExitBadInput = 2;
constexpr int kExitMountFailed = 1;

void Fail(const std::string& message)
{
    std::fprintf(stderr, "tarvel-mount-tool: %s\n", message.c_str());
}

// Waits up to the time-out for SIGINT or SIGTERM (blocked in every thread); true when one came.
bool WaitForStopSignal(const sigset_t& signals, std::chrono::milliseconds timeout)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    ts.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
    return sigtimedwait(&signals, nullptr, &ts) > 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Signals are taken synchronously by the main thread only, from the first instruction on: a stop
    // that comes while the tool starts up ends it cleanly (the drive's threads inherit the mask and
    // never see them).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (argc != 3) {
        std::fprintf(stderr, "usage: tarvel-mount-tool CONFIG.json MOUNT-FOLDER\n");
        return kExitBadInput;
    }
    tarvel::tool::MountToolConfig config;
    std::string error;
    if (!tarvel::tool::LoadMountToolConfig(argv[1], config, error)) {
        Fail(std::string(argv[1]) + ": " + error);
        return kExitBadInput;
    }
    std::error_code ec;
    fs::path mountFolder = fs::absolute(argv[2], ec);
    if (ec || std::string(argv[2]).empty()) {
        Fail(std::string("bad mount folder: ") + argv[2]);
        return kExitBadInput;
    }
    mountFolder = mountFolder.lexically_normal();
    if (mountFolder.has_filename() == false) mountFolder = mountFolder.parent_path();
    const std::string badFolder =
        mountFolder.string() + ": the mount folder must be an empty folder that is not a mount point";
    // A drive killed with its watcher left its volume behind: the new one takes its place.
    ReleaseDeadDriveVolume(Utf8ToWide(mountFolder.string()));
    // The mount table first: a volume still there (a dead one may not answer a look at it) is refused.
    if (IsMountPoint(mountFolder)) {
        Fail(badFolder);
        return kExitBadInput;
    }
    if (auto box = BoxOverlappingMountFolder(mountFolder, config.boxes)) {
        Fail("box \"" + WideToUtf8(*box) + "\": its backing folder is, holds or lies in the mount folder " +
             mountFolder.string());
        return kExitBadInput;
    }
    if (fs::exists(mountFolder, ec) && CheckMountFolder(mountFolder) != DOKAN_SUCCESS) {
        Fail(badFolder);
        return kExitBadInput;
    }
    int dbResult = InitAccessLogDb(config.para.accessLogDbPath, false);
    if (dbResult != 0) {
        Fail(config.para.accessLogDbPath + ": not a usable access-log database (code " +
             std::to_string(dbResult) + ")");
        return kExitBadInput;
    }

    // Under a file-size limit a write past it fails that one write (EFBIG) instead of ending the
    // volume with everybody's open files.
    signal(SIGXFSZ, SIG_IGN);
    // A stop that came while the tool started: nothing was mounted, nothing is to be undone.
    if (WaitForStopSignal(stopSignals, 0ms)) return 0;

    MappingDisk disk(Utf8ToWide(mountFolder.string()), config.para);
    for (const auto& [level, text] : config.levelKeys) disk.m_pImp->AddLevelKey(level, text);
    disk.m_pImp->AddSafeboxes(config.boxes);

    std::atomic<bool> mountEnded{false};
    bool mountResult = false;
    std::thread mountThread([&] {
        mountResult = disk.Mount();
        mountEnded = true;
    });

    bool announced = false;
    bool stopRequested = false;
    while (!mountEnded) {
        if (WaitForStopSignal(stopSignals, 50ms)) {
            stopRequested = true;
            break;
        }
        if (!announced && disk.IsVolumeUp()) {
            announced = true;
            std::printf("tarvel-mount-tool: mounted %s\n", mountFolder.c_str());
            std::fflush(stdout);
        }
    }

    // A stop that came before the mount thread announced its start finds nothing to remove yet: it
    // is asked for again until the mount thread has ended.
    for (int attempt = 0; attempt < 30; ++attempt) {
        disk.m_pImp->Unmount();
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (!mountEnded && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        if (mountEnded) break;
    }
    mountThread.join();
    if (tarvel::platform::IsMountPoint(mountFolder.string())) {
        Fail("the volume at " + mountFolder.string() + " could not be removed");
        return kExitMountFailed;
    }
    if (stopRequested) {
        // A stop that came while the volume was still coming up ends the drive before it ran: that
        // too is the end that was asked for.
        if (mountResult || disk.LastEndReason().find("(unmounted on request)") != std::string::npos) return 0;
        Fail("the drive did not end in order: " + disk.LastEndReason());
        return kExitMountFailed;
    }
    Fail("the drive ended without being asked to" + std::string(mountResult ? "" : " (mount failed)") + ": " +
         disk.LastEndReason());
    return kExitMountFailed;
}
