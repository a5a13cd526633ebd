// The drive's callbacks, as the host is given them, keep their order: in builds with callback
// checks each one aborts with a clear message when it starts while a callback that reaches names
// runs on another thread; callbacks on the content of different open files may run side by side,
// two on one open may not.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "drive/callbacks/OneCallbackAtATime.h"
#include "drive/mount/DokanMount.h"

namespace {

using tarvel::drive::OneCallbackAtATime;
using tarvel::drive::OneCallbackPerFile;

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

// Two threads, each inside a callback on an open file, both inside at the same time.
void SideBySide(const DOKAN_FILE_INFO* first, const DOKAN_FILE_INFO* second)
{
    std::promise<void> inside;
    std::promise<void> done;
    std::thread other([&] {
        const OneCallbackPerFile running("ZQFsReadFile", first);
        inside.set_value();
        done.get_future().wait();
    });
    inside.get_future().wait();
    {
        const OneCallbackPerFile mine("ZQFsWriteFile", second);
    }
    done.set_value();
    other.join();
}

TEST(OneCallbackAtATimeDeathTest, FileCallbacksAbortBesideOneOnTheSameOpenAndNameCallbacksBesideAny)
{
    if (!tarvel::drive::kCallbackChecks) GTEST_SKIP() << "built without callback checks";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DOKAN_FILE_INFO open{};
    open.Context = 0x1234;
    EXPECT_DEATH(SideBySide(&open, &open), "drive callback ZQFsWriteFile started while ZQFsReadFile runs");
    std::promise<void> inside;
    EXPECT_DEATH(
        {
            std::promise<void> done;
            std::thread other([&] {
                const OneCallbackPerFile running("ZQFsReadFile", &open);
                inside.set_value();
                done.get_future().wait();
            });
            inside.get_future().wait();
            const OneCallbackAtATime names("ZQFsMoveFile");
            done.set_value();
            other.join();
        },
        "drive callback ZQFsMoveFile started while ZQFsReadFile runs");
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
    // Callbacks on two different opens run side by side.
    DOKAN_FILE_INFO first{}, second{};
    first.Context = 1;
    second.Context = 2;
    SideBySide(&first, &second);
    SUCCEED();
}

} // namespace
