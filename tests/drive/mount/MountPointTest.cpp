#include "drive/mount/DokanMount.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

using tarvel::test::ScopedEnv;
using tarvel::test::TempDir;

namespace {

TEST(PrintfDokanError, WritesEachResultsText)
{
    const struct {
        int result;
        const char* text;
    } cases[] = {
        {0, "Success\n"},
        {-1, "Error\n"},
        {-2, "Bad Drive letter\n"},
        {-3, "Can't install driver\n"},
        {-4, "Driver something wrong\n"},
        {-5, "==============================\nCan't assign a drive letter\n==============================\n"},
        {-6, "Mount point error\n"},
        {-7, "Version error\n"},
        {-8, "Unknown error: -8\n"},
        {42, "Unknown error: 42\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        printfDokanError(c.result);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.text) << c.result;
    }
}

TEST(MountFolder, DriveLettersMapToTheirFolderUnderTheBase)
{
    ScopedEnv base("TARVEL_MOUNT_BASE", "/tmp/base");
    EXPECT_EQ(GetMountFolder(L"E"), std::filesystem::path("/tmp/base/E"));
    EXPECT_EQ(GetMountFolder(L"e:"), std::filesystem::path("/tmp/base/E"));
    EXPECT_EQ(GetMountFolder(L"/mnt/drive"), std::filesystem::path("/mnt/drive"));
    EXPECT_EQ(GetMountFolder(L"EF"), std::filesystem::path("EF"));
    EXPECT_TRUE(IsDriveLetterMountPoint(L"Z:"));
    EXPECT_FALSE(IsDriveLetterMountPoint(L"1"));
    EXPECT_FALSE(IsDriveLetterMountPoint(L"E:/"));
}

// A folder bind-mounted onto itself for the life of the object.
class BindMount {
public:
    explicit BindMount(const std::filesystem::path& folder) : folder_(folder)
    {
        ok_ = ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount()
    {
        if (ok_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }

private:
    std::filesystem::path folder_;
    bool ok_ = false;
};

TEST(MountFolder, OnlyAnEmptyFolderThatIsNoMountPointTakesAVolume)
{
    TempDir dir("mountcheck");
    std::filesystem::create_directory(dir / "empty");
    std::filesystem::create_directory(dir / "full");
    std::ofstream(dir / "full" / "f") << "x";
    std::ofstream(dir / "file") << "x";
    std::filesystem::create_directory(dir / "mounted");

    EXPECT_EQ(CheckMountFolder(dir / "empty"), DOKAN_SUCCESS);
    EXPECT_EQ(CheckMountFolder(dir / "full"), DOKAN_MOUNT_POINT_ERROR);
    EXPECT_EQ(CheckMountFolder(dir / "file"), DOKAN_MOUNT_POINT_ERROR);
    EXPECT_EQ(CheckMountFolder(dir / "missing"), DOKAN_MOUNT_POINT_ERROR);
    EXPECT_EQ(CheckMountFolder(""), DOKAN_MOUNT_POINT_ERROR);
    {
        BindMount bind(dir / "mounted");
        ASSERT_TRUE(bind.ok()) << "bind mount needs root";
        EXPECT_EQ(CheckMountFolder(dir / "mounted"), DOKAN_MOUNT_POINT_ERROR);
    }
    EXPECT_EQ(CheckMountFolder(dir / "mounted"), DOKAN_SUCCESS);
}

} // namespace
