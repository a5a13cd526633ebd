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
#include "platform/dokan/DokanHost.h"
#include "tests/drive/mount/MountToolConfig.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
    if (fs::exists(mountFolder, ec) && CheckMountFolder(mountFolder) != DOKAN_SUCCESS) {
        Fail(mountFolder.string() + ": the mount folder must be an empty folder that is not a mount point");
        return kExitBadInput;
    }
    int dbResult = InitAccessLogDb(config.para.accessLogDbPath, false);
    if (dbResult != 0) {
        Fail(config.para.accessLogDbPath + ": not a usable access-log database (code " +
             std::to_string(dbResult) + ")");
        return kExitBadInput;
    }

    // Signals are taken synchronously by this thread only; the drive's threads never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    MappingDisk disk(Utf8ToWide(mountFolder.string()), config.para);
    for (const auto& [level, text] : config.levelKeys) disk.m_pImp->AddLevelKey(level, text);
    for (const auto& box : config.boxes) disk.m_pImp->AddSafebox(box);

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

    disk.m_pImp->Unmount();
    mountThread.join();
    if (tarvel::platform::IsMountPoint(mountFolder.string())) {
        Fail("the volume at " + mountFolder.string() + " could not be removed");
        return kExitMountFailed;
    }
    if (stopRequested) {
        if (mountResult) return 0;
        Fail("the drive did not end in order: " + disk.LastEndReason());
        return kExitMountFailed;
    }
    Fail("the drive ended without being asked to" + std::string(mountResult ? "" : " (mount failed)") + ": " +
         disk.LastEndReason());
    return kExitMountFailed;
}
