// The drive's callbacks, as the host is given them, refuse to run beside one another: in builds
// with callback checks each one aborts with a clear message when it starts while a callback runs
// on another thread.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "drive/callbacks/OneCallbackAtATime.h"
#include "drive/mount/DokanMount.h"

namespace {

using tarvel::drive::OneCallbackAtATime;

// Every drive callback the host may call, called with arguments the guard never lets it look at.
std::vector<std::pair<std::string, std::function<void()>>> EveryCallback(const DOKAN_OPERATIONS& ops)
{
    const wchar_t* f = L"\\P\\x.txt";
    return {
        {"ZQFsCreateFile", [=] { ops.ZwCreateFile(f, nullptr, 0, 0, 0, 0, 0, nullptr); }},
        {"ZQFsCleanup", [=] { ops.Cleanup(f, nullptr); }},
        {"ZQFsCloseFile", [=] { ops.CloseFile(f, nullptr); }},
        {"ZQFsReadFile", [=] { ops.ReadFile(f, nullptr, 0, nullptr, 0, nullptr); }},
        {"ZQFsWriteFile", [=] { ops.WriteFile(f, nullptr, 0, nullptr, 0, nullptr); }},
        {"ZQFsFlushFileBuffers", [=] { ops.FlushFileBuffers(f, nullptr); }},
        {"ZQFsGetFileInformation", [=] { ops.GetFileInformation(f, nullptr, nullptr); }},
        {"ZQFsFindFiles", [=] { ops.FindFiles(f, nullptr, nullptr); }},
        {"ZQFsSetFileAttributes", [=] { ops.SetFileAttributes(f, 0, nullptr); }},
        {"ZQFsSetFileTime", [=] { ops.SetFileTime(f, nullptr, nullptr, nullptr, nullptr); }},
        {"ZQFsDeleteFile", [=] { ops.DeleteFile(f, nullptr); }},
        {"ZQFsDeleteDirectory", [=] { ops.DeleteDirectory(f, nullptr); }},
        {"ZQFsMoveFile", [=] { ops.MoveFile(f, f, FALSE, nullptr); }},
        {"ZQFsSetEndOfFile", [=] { ops.SetEndOfFile(f, 0, nullptr); }},
        {"ZQFsSetAllocationSize", [=] { ops.SetAllocationSize(f, 0, nullptr); }},
        {"ZQFsLockFile", [=] { ops.LockFile(f, 0, 1, nullptr); }},
        {"ZQFsUnlockFile", [=] { ops.UnlockFile(f, 0, 1, nullptr); }},
        {"ZQFsGetDiskFreeSpace", [=] { ops.GetDiskFreeSpace(nullptr, nullptr, nullptr, nullptr); }},
        {"ZQFsGetVolumeInformation",
         [=] { ops.GetVolumeInformation(nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr); }},
        {"ZQFsGetFileSecurity", [=] { ops.GetFileSecurity(f, nullptr, nullptr, 0, nullptr, nullptr); }},
        {"ZQFsSetFileSecurity", [=] { ops.SetFileSecurity(f, nullptr, nullptr, 0, nullptr); }},
        {"ZQFsFindStreams", [=] { ops.FindStreams(f, nullptr, nullptr); }},
    };
}

// Runs `call` while another thread is inside a callback (its guard held), as a host serving two
// requests at once would.
void WhileAnotherThreadIsInside(const std::function<void()>& call)
{
    std::promise<void> inside;
    std::promise<void> done;
    std::thread other([&] {
        const OneCallbackAtATime running("ZQFsWriteFile");
        inside.set_value();
        done.get_future().wait();
    });
    inside.get_future().wait();
    call();
    done.set_value();
    other.join();
}

TEST(OneCallbackAtATimeDeathTest, EveryCallbackAbortsWhenAnotherRunsOnAnotherThread)
{
    if (!tarvel::drive::kCallbackChecks) GTEST_SKIP() << "built without callback checks";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const DOKAN_OPERATIONS ops = MakeDriveOperations();
    for (const auto& [name, call] : EveryCallback(ops)) {
        SCOPED_TRACE(name);
        EXPECT_DEATH(WhileAnotherThreadIsInside(call),
                     "drive callback " + name + " started while ZQFsWriteFile runs on another thread");
    }
}

TEST(OneCallbackAtATimeTest, CallbacksInTurnFromManyThreadsAndNestedOnOneThreadAreFine)
{
    for (int i = 0; i < 4; ++i)
        std::thread([] {
            const OneCallbackAtATime outer("ZQFsMoveFile");
            const OneCallbackAtATime inner("ZQFsDeleteFile"); // one callback using another
        }).join();
    {
        const OneCallbackAtATime again("ZQFsReadFile");
    }
    SUCCEED();
}

} // namespace
