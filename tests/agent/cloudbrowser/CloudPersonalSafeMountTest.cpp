// A file the cloud work job encrypts for the personal safe opens through the drive: written into the
// personal safe's backing folder, it reads back as its plain bytes through a real mount served by
// tarvel-mount-tool.

#include "agent/cloudbrowser/CloudWorkJob.h"
#include "drive/format/EncryptedFileHeader.h"
#include "tests/drive/mount/MountFixture.h"
#include "tests/support/TempDir.h"

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

namespace {

using namespace tarvel::test::mount;
using tarvel::test::Bytes;
using tarvel::test::TempDir;

// The backing bytes of a file the job encrypts: header, then the encrypted content.
Bytes CloudEncrypted(const Bytes& plain, const Bytes& personalKey)
{
    Bytes content = plain;
    CloudWorkJob job;
    job.SetEncryptFile(static_cast<std::int64_t>(content.size()), content, kPersonalLevel, kKeyTypeAes,
                       personalKey.data(), static_cast<int>(personalKey.size()));
    job.Run();
    std::int64_t size = 0;
    std::unique_ptr<BYTE[]> header;
    EXPECT_EQ(job.GetCryptResult(size, header), 0);
    if (!header || size != 1024) return {};
    Bytes file(header.get(), header.get() + size);
    file.insert(file.end(), content.begin(), content.end());
    return file;
}

Bytes Pattern(size_t length, unsigned char seed)
{
    Bytes b(length);
    for (size_t i = 0; i < length; ++i) b[i] = static_cast<unsigned char>(seed + 7 * i);
    return b;
}

TEST(CloudPersonalSafe, EncryptedFileOpensThroughTheDrive)
{
    TempDir dir{"cloudsafe"};
    DriveKeys keys;
    const fs::path mine = dir / "mine";
    const fs::path home = dir / "config";
    const fs::path mnt = dir / "mnt";
    for (const auto& p : {mine, home}) fs::create_directories(p);
    const fs::path config = dir / "drive.json";
    std::ofstream(config) << MakeConfig(keys, dir / "_ZQPARecord.db", {{"Mine", mine, 255, true, false}});

    const Bytes plain = Pattern(9000, 5);
    WriteBytes(mine / EncryptedComponent("from-cloud.bin.QUORV", keys.nameKey), CloudEncrypted(plain, keys.personalKey));
    WriteBytes(mine / EncryptedComponent("empty.txt.QUORV", keys.nameKey), CloudEncrypted({}, keys.personalKey));

    ToolMount tool(config, mnt, home, dir / "tool.log");
    ASSERT_TRUE(tool.WaitMounted()) << tool.Log();
    EXPECT_EQ(ReadBytes(mnt / "Mine" / "from-cloud.bin"), plain);
    EXPECT_EQ(fs::file_size(mnt / "Mine" / "from-cloud.bin"), plain.size());
    EXPECT_TRUE(ReadBytes(mnt / "Mine" / "empty.txt").empty());
    EXPECT_EQ(fs::file_size(mnt / "Mine" / "empty.txt"), 0u);
    EXPECT_EQ(tool.Stop(), 0) << tool.Log();
}

}  // namespace
