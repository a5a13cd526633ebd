#include "drive/mount/DokanMount.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "Common/util/Utils.h"
#include "drive/accesslog/AccessLogQueue.h"
#include "drive/callbacks/NewFileKeys.h"
#include "drive/box/PathMapping.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<bool> DriveMountedFlag{false};

namespace {

// How long an unmount waits for the main loop to end after asking for the removal. The host ends its
// loop at once on a removal (open files do not hold a lazy unmount back); the bound only keeps a
// broken host from hanging the caller.
constexpr auto kLoopEndBound = 15s;
// How often the removal is asked for again while the loop runs on: a removal that came while the host
// was still setting the volume up may have found nothing to remove.
constexpr auto kRemovalRetry = 200ms;

// The state shared by the drive thread and the unmounting thread.
std::mutex driveMutex;
std::condition_variable driveChanged;
bool loopRunning = false;     // DokanMain is running or about to run
int startsPending = 0;        // reserved starts that have not reached ZQDokanMount's decision yet
bool unmountUnderWay = false; // a ZQDokanUnMount is tearing the drive down

fs::path driveFolder; // the folder of the drive that runs or is claimed (under driveMutex)

// A folder as one spelling, so that "mnt", "./mnt/" and its absolute path compare equal.
fs::path NormalFolder(const fs::path& folder)
{
    std::error_code ec;
    fs::path out = fs::absolute(folder, ec).lexically_normal();
    if (!out.has_filename()) out = out.parent_path();
    return out;
}

// The console lines every mount starts with: the trace flag and the boxes of the table.
void PrintMountStart(bool debugLog, std::size_t boxCount)
{
    std::printf("log?: %s\n", debugLog ? "true" : "false");
    std::printf("mount, #safebox = %u:\n", static_cast<unsigned>(boxCount));
    {
        auto table = GetSafeboxTable();
        unsigned n = 0;
        for (const auto& [name, box] : table->boxes)
            std::printf("%u. name = %ls, real = %ls\n", ++n, name.c_str(), box.realPath.c_str());
    }
    std::fflush(stdout);
}

// Publishes para as the active parameters, starts the access-log writer and runs the host's main
// loop on the folder until the volume is removed: DokanMain's result.
int RunDriveLoop(const std::wstring& mountPoint, const fs::path& folder, MappingDiskPara* para)
{
    SetAccessLogDbPath(para->accessLogDbPath);
    ActiveMappingDiskPara = para;
    HasSecurityPrivilege = AddSeSecurityNamePrivilege();

    const std::wstring folderText = Utf8ToWide(folder.string());
    DOKAN_OPTIONS options{};
    options.Version = DOKAN_VERSION;
    options.ThreadCount = 1;
    options.Options = DOKAN_OPTION_NETWORK;
    options.GlobalContext = 0;
    options.MountPoint = folderText.c_str();
    options.UNCName = nullptr;
    options.Timeout = 0;
    options.AllocationUnitSize = 4096;
    options.SectorSize = 2048;
    DOKAN_OPERATIONS operations = MakeDriveOperations();
    DokanDbgPrint("%d:%s, options and operations set\n", 3, "ZQDokanMount");

    std::printf("ZQMount, mount path = %ls\n", mountPoint.c_str());
    std::fflush(stdout);
    bool writerStarted = StartAccessLogWriter();
    DokanDbgPrint("%d:%s, writer %s\n", 4, "ZQDokanMount", writerStarted ? "started" : "not started");

    return DokanMain(&options, &operations);
}

} // namespace

void ReserveDriveStart()
{
    std::lock_guard lock(driveMutex);
    ++startsPending;
}

void ReleaseDriveStart()
{
    {
        std::lock_guard lock(driveMutex);
        if (startsPending > 0) --startsPending;
    }
    driveChanged.notify_all();
}

bool IsDriveStartingOrRunning()
{
    std::lock_guard lock(driveMutex);
    return startsPending > 0 || loopRunning;
}

bool ZQDokanMount(const std::wstring& mountPoint, const std::vector<SafeboxData>& boxes,
                  MappingDiskPara* para, bool startReserved, int* mainResult)
{
    int unused = 0;
    int& outcome = mainResult ? *mainResult : unused;
    outcome = DOKAN_ERROR;
    DokanDbgPrint("%d:%s, \n", 1, "ZQDokanMount");
    const bool debugLog = para && para->debugLog;
    PrintMountStart(debugLog, boxes.size());

    const fs::path folder = GetMountFolder(mountPoint);
    if (auto box = BoxOverlappingMountFolder(folder, boxes)) {
        std::fprintf(stderr, "the backing folder of box %s overlaps the mount folder %s\n",
                     WideToUtf8(*box).c_str(), folder.c_str());
        std::fflush(stderr);
        if (startReserved) ReleaseDriveStart();
        return false;
    }
    // Decide under the lock whether this call starts the drive: a second mount must change nothing of
    // the running drive (its parameters, mount point and writer stay), and a mount that an unmount
    // overtook starts nothing.
    bool refused = false;
    int folderCheck = DOKAN_SUCCESS;
    {
        std::lock_guard lock(driveMutex);
        if (startReserved && startsPending > 0) --startsPending;
        if (!para || DriveMountedFlag.load() || unmountUnderWay) {
            refused = true;
        } else if ((folderCheck = CheckMountFolder(folder)) == DOKAN_SUCCESS) {
            DriveMountedFlag = true;
            loopRunning = true;
            driveFolder = NormalFolder(folder);
        }
    }
    driveChanged.notify_all();
    if (refused) {
        DokanDbgPrint("%d:%s, a drive is mounted already\n", 2, "ZQDokanMount");
        return false;
    }
    if (folderCheck != DOKAN_SUCCESS) {
        outcome = folderCheck;
        printfDokanError(folderCheck);
        return false;
    }

    DriveDebugFlag = debugLog;
    const int result = RunDriveLoop(mountPoint, folder, para);
    outcome = result;
    printfDokanError(result);

    {
        std::lock_guard lock(driveMutex);
        loopRunning = false;
    }
    driveChanged.notify_all();
    DokanDbgPrint("%d:%s, main loop ended: %d\n", 5, "ZQDokanMount", result);
    return result == DOKAN_SUCCESS;
}

bool ZQDokanUnMount(const std::wstring& mountPoint)
{
    DokanDbgPrint("%d:%s, \n", 1, "ZQDokanUnMount");
    const fs::path folder = GetMountFolder(mountPoint);
    const std::wstring folderText = Utf8ToWide(folder.string());
    const auto deadline = std::chrono::steady_clock::now() + kLoopEndBound;

    bool removed = false;
    bool loopEnded = false;
    {
        std::unique_lock lock(driveMutex);
        // The drive of another mount point is not this call's to tear down.
        if (loopRunning && driveFolder != NormalFolder(folder)) {
            lock.unlock();
            std::printf("unmount failed\n");
            std::fflush(stdout);
            DokanDbgPrint("%d:%s, no drive at this mount point\n", 4, "ZQDokanUnMount");
            return false;
        }
        unmountUnderWay = true;
        for (;;) {
            if (!loopRunning && startsPending == 0) {
                loopEnded = true;
                break;
            }
            // Only a volume this process serves is removed: whatever else is mounted at the folder
            // (another program's volume) is left alone, and with no loop running nothing is ours.
            if (loopRunning) {
                lock.unlock();
                removed = DokanRemoveMountPoint(folderText.c_str()) || removed;
                lock.lock();
            }
            if (driveChanged.wait_for(lock, kRemovalRetry, [] { return !loopRunning && startsPending == 0; }))
                continue;
            if (std::chrono::steady_clock::now() >= deadline) break;
        }
    }

    if (!loopEnded) {
        {
            std::lock_guard lock(driveMutex);
            unmountUnderWay = false;
        }
        std::printf("unmount failed\n");
        std::fflush(stdout);
        DokanDbgPrint("%d:%s, the main loop did not end\n", 2, "ZQDokanUnMount");
        return false;
    }

    // The loop has ended: no callback runs any more, so the writer can be drained and the tables and
    // parameters dropped.
    StopAccessLogWriter();
    StopNewFileKeyMaker();
    ClearSafeboxTable();
    ActiveMappingDiskPara = nullptr;
    {
        std::lock_guard lock(driveMutex);
        DriveMountedFlag = false;
        unmountUnderWay = false;
        driveFolder.clear();
    }
    std::printf(removed ? "unmount success\n" : "unmount failed\n");
    std::fflush(stdout);
    DokanDbgPrint("%d:%s, done\n", 3, "ZQDokanUnMount");
    return removed;
}
