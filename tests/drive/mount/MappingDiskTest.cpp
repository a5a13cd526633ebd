// The mount manager in this process, on a real mount: drive letters, the bookmark, a second mount
// while one runs, mount points that cannot take a volume, and the order of unmounting.

#include "drive/mount/MappingDisk.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Common/accesslog/AccessLogDb.h"
#include "Common/util/Utils.h"
#include "drive/accesslog/AccessLogQueue.h"
#include "drive/mount/DokanMount.h"
#include "drive/mount/ShellLink.h"
#include "platform/mounttable/MountTable.h"
#include "tests/drive/box/BoxOracle.h"
#include "tests/drive/mount/MountFixture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;
using tarvel::platform::IsMountPoint;
using namespace tarvel::test::mount;
using tarvel::test::Bytes;
using tarvel::test::ScopedEnv;
using tarvel::test::TempDir;

namespace {

// Runs Mount on a thread of its own, as the agent does, and always unmounts at the end.
class RunningDisk {
public:
    explicit RunningDisk(MappingDisk& disk) : disk_(disk)
    {
        result_ = std::async(std::launch::async, [this] { return disk_.Mount(); }).share();
    }
    ~RunningDisk()
    {
        if (!unmounted_ || result_.wait_for(0ms) != std::future_status::ready) Unmount();
    }
    void Unmount()
    {
        unmounted_ = true;
        disk_.m_pImp->Unmount();
        if (result_.wait_for(20s) != std::future_status::ready) ADD_FAILURE() << "Mount did not return";
    }
    // Mount's result once it has returned; nullopt while it still runs after the limit.
    std::optional<bool> Result(std::chrono::milliseconds limit)
    {
        if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return result_.get();
    }

private:
    MappingDisk& disk_;
    std::shared_future<bool> result_;
    bool unmounted_ = false;
};

class MappingDiskTest : public ::testing::Test {
protected:
    TempDir dir{"mappingdisk"};
    ScopedEnv base{"TARVEL_MOUNT_BASE", (dir / "base").string()};
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    DriveKeys keys;
    MappingDiskPara para;

    void SetUp() override
    {
        fs::create_directories(dir / "plain");
        para.fileSuffix = L".QUORV";
        para.nameSuffix = L"@TV";
        para.volumeLabel = L"Tarvel";
        para.accessLogDbPath = (dir / "_ZQPARecord.db").string();
        ASSERT_EQ(InitAccessLogDb(para.accessLogDbPath, false), 0);
    }

    void AddPlainBox(MappingDisk& disk)
    {
        SafeboxData box;
        box.name = L"Plain";
        box.realPath = Utf8ToWide((dir / "plain").string() + "/");
        disk.m_pImp->AddSafebox(box);
    }

    std::string Bookmarks() { return ReadText(dir / "config" / "gtk-3.0" / "bookmarks"); }
};

TEST_F(MappingDiskTest, DriveLetterMountsOnItsFolderWithOneBookmark)
{
    const fs::path letterFolder = dir / "base" / "E";
    const std::string line = MakeBookmarkLine(letterFolder, L"Tarvel") + "\n";
    MappingDisk disk(L"E", para);
    AddPlainBox(disk);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("mount " + std::to_string(round + 1));
        RunningDisk running(disk);
        ASSERT_TRUE(WaitForMountState(letterFolder, true, 10s));
        WriteBytes(letterFolder / "Plain" / "x.txt", Bytes{'x'});
        EXPECT_EQ(ReadBytes(dir / "plain" / "x.txt"), Bytes{'x'});
        EXPECT_EQ(disk.GetMountRootDirectory(), L"E:");
        // The bookmark comes from the mounting thread shortly after the drive starts.
        for (int i = 0; i < 200 && Bookmarks() != line; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(Bookmarks(), line);

        // A second mount of the same object while its drive runs starts nothing and leaves the
        // drive as it is; the volume is served by the helper, never by this process.
        // The helper says "mounted" once it sees its volume in the mount table, shortly after.
        for (int i = 0; i < 1000 && !disk.m_pImp->IsVolumeUp(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(disk.m_pImp->IsVolumeUp());
        EXPECT_FALSE(disk.Mount());
        EXPECT_EQ(ActiveMappingDiskPara.load(), nullptr);
        EXPECT_TRUE(GetSafeboxTable()->boxes.empty());
        EXPECT_TRUE(IsMountPoint(letterFolder));
        EXPECT_EQ(ReadBytes(letterFolder / "Plain" / "x.txt"), Bytes{'x'});

        running.Unmount();
        EXPECT_EQ(running.Result(0ms), std::optional<bool>(true));
        EXPECT_FALSE(IsMountPoint(letterFolder));
        EXPECT_TRUE(fs::is_directory(letterFolder)) << "a letter's folder stays";
        EXPECT_EQ(Bookmarks(), "");
        EXPECT_FALSE(disk.m_pImp->IsVolumeUp());
        EXPECT_EQ(disk.m_pImp->LastEndReason(), "unmounted on request");
    }
}

TEST_F(MappingDiskTest, FolderMountPointIsCreatedAndRemovedButNeverEmptiedRecursively)
{
    const fs::path folder = dir / "deep" / "mnt";
    MappingDisk disk(Utf8ToWide(folder.string()), para);
    AddPlainBox(disk);
    RunningDisk running(disk);
    ASSERT_TRUE(WaitForMountState(folder, true, 10s));
    WriteBytes(folder / "Plain" / "keep.txt", Bytes{'k'});
    running.Unmount();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(ReadBytes(dir / "plain" / "keep.txt"), Bytes{'k'});
}

TEST_F(MappingDiskTest, MountPointThatCannotTakeAVolumeFailsAtOnceWithItsText)
{
    WriteBytes(dir / "file", Bytes{'x'});
    fs::create_directories(dir / "full");
    WriteBytes(dir / "full" / "f", Bytes{'x'});
    for (const fs::path& target : {dir / "file", dir / "full"}) {
        SCOPED_TRACE(target.string());
        MappingDisk disk(Utf8ToWide(target.string()), para);
        AddPlainBox(disk);
        ::testing::internal::CaptureStderr();
        auto result = std::async(std::launch::async, [&] { return disk.Mount(); });
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "Mount hung";
        EXPECT_FALSE(result.get());
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("Mount point error\n"), std::string::npos);
        EXPECT_FALSE(DriveMountedFlag.load());
        disk.m_pImp->Unmount();
    }
    EXPECT_EQ(ReadBytes(dir / "full" / "f"), Bytes{'x'}) << "nothing removed from a refused folder";
    EXPECT_EQ(ReadBytes(dir / "file"), Bytes{'x'});
}

TEST_F(MappingDiskTest, ABoxOverlappingTheMountFolderIsRefusedBeforeAnythingIsMade)
{
    for (const fs::path& target : {dir / "plain", dir / "plain" / "mnt"}) {
        SCOPED_TRACE(target.string());
        MappingDisk disk(Utf8ToWide(target.string()), para);
        AddPlainBox(disk);
        ::testing::internal::CaptureStderr();
        auto result = std::async(std::launch::async, [&] { return disk.Mount(); });
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "Mount hung";
        EXPECT_FALSE(result.get());
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("box Plain overlaps"), std::string::npos);
        // The refusal ends this mount: the next one may start, and an unmount has nothing to wait for.
        EXPECT_FALSE(disk.m_pImp->IsStartingOrRunning());
        EXPECT_NE(disk.LastEndReason().find("overlaps the mount folder"), std::string::npos) << disk.LastEndReason();
        EXPECT_FALSE(DriveMountedFlag.load());
        EXPECT_FALSE(IsDriveStartingOrRunning());
        EXPECT_FALSE(fs::exists(dir / "plain" / "mnt")) << "no folder made inside the box";
        EXPECT_EQ(Bookmarks(), "");
    }
}

TEST_F(MappingDiskTest, NoBoxesMountsNothing)
{
    MappingDisk disk(Utf8ToWide((dir / "mnt").string()), para);
    EXPECT_FALSE(disk.Mount());
    EXPECT_FALSE(fs::exists(dir / "mnt"));
}

TEST_F(MappingDiskTest, UnmountBeforeTheDriveThreadStartsLeavesNoMount)
{
    // An unmount that comes while a mount is announced but its drive thread has not started yet must
    // make that mount start nothing, never leave a volume nobody will remove.
    const fs::path folder = dir / "mnt";
    fs::create_directories(folder);
    SafeboxData box;
    box.name = L"Plain";
    box.realPath = Utf8ToWide((dir / "plain").string() + "/");
    InsertSafeboxes({box});
    ReserveDriveStart();
    auto unmount =
        std::async(std::launch::async, [&] { return ZQDokanUnMount(Utf8ToWide(folder.string())); });
    std::this_thread::sleep_for(100ms); // the unmount is now waiting for the announced start
    EXPECT_EQ(unmount.wait_for(0ms), std::future_status::timeout);
    EXPECT_FALSE(ZQDokanMount(Utf8ToWide(folder.string()), {box}, &para, true));
    ASSERT_EQ(unmount.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(unmount.get()) << "there was nothing to remove";
    EXPECT_FALSE(IsMountPoint(folder));
    EXPECT_FALSE(DriveMountedFlag.load());
    EXPECT_TRUE(GetSafeboxTable()->boxes.empty());
}

TEST_F(MappingDiskTest, UnmountRightAfterMountIsCalledLeavesNoMount)
{
    // The unmount overtakes a mount whose drive is still coming up: it asks again until the volume
    // that appears has gone.
    const fs::path folder = dir / "mnt";
    for (int i = 0; i < 3; ++i) {
        MappingDisk disk(Utf8ToWide(folder.string()), para);
        AddPlainBox(disk);
        std::promise<void> entered;
        auto mounted = std::async(std::launch::async, [&] {
            entered.set_value();
            return disk.Mount();
        });
        entered.get_future().wait();
        // Mount announces its start first thing; an unmount from before that cannot know of it.
        for (int wait = 0; wait < 1000 && !disk.m_pImp->IsStartingOrRunning(); ++wait)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(disk.m_pImp->IsStartingOrRunning() || mounted.wait_for(0ms) == std::future_status::ready);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
        disk.m_pImp->Unmount();
        ASSERT_EQ(mounted.wait_for(20s), std::future_status::ready) << "Mount did not return";
        EXPECT_FALSE(IsMountPoint(folder)) << i;
        EXPECT_FALSE(DriveMountedFlag.load());
    }
}

TEST_F(MappingDiskTest, RecordsAreStoredBeforeUnmountReturns)
{
    const fs::path folder = dir / "mnt";
    MappingDisk disk(Utf8ToWide(folder.string()), para);
    AddPlainBox(disk);
    RunningDisk running(disk);
    ASSERT_TRUE(WaitForMountState(folder, true, 10s));
    fs::create_directory(folder / "Plain" / "made");
    running.Unmount();
    std::vector<LONGLONG> times;
    ASSERT_EQ(GetAccessLogTimes(para.accessLogDbPath, false, times), 0);
    EXPECT_FALSE(times.empty()) << "the folder create was not stored by the time unmount returned";
}

} // namespace
