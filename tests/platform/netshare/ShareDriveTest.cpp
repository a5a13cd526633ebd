// The encrypted drive on top of the share mount: boxes whose backing folders are on a real smbd
// (NAS boxes), served by tarvel-mount-tool while tarvel-netshare serves the share. The files the
// server stores are checked with OpenSSL directly.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "platform/mounttable/MountTable.h"
#include "platform/netshare/NetShare.h"
#include "tests/drive/mount/MountFixture.h"
#include "tests/support/Files.h"
#include "tests/support/SambaServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
namespace ns = tarvel::platform::netshare;
using namespace tarvel::test;
using namespace tarvel::test::mount;

// Deterministic bytes that differ with the seed and along the data, so a misplaced or lost block
// shows up in the comparison.
Bytes Pattern(std::size_t size, unsigned seed)
{
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>((i * 131 + seed * 7) ^ (i >> 8));
    return out;
}

TEST(ShareDrive, BoxesOnAShareWriteReadRenameListAndDelete)
{
    SambaServer server{{"nas"}};
    ScopedEnv port{"TARVEL_SMB_PORT", std::to_string(server.port())};
    TempDir dir{"sharedrive"};
    const fs::path net = dir / "net";
    ns::ShareMount shares{TARVEL_NETSHARE_HELPER, net.string()};
    // The user is given with a domain part, so Connect has to split it off before logging on.
    ASSERT_EQ(shares.Connect("\\\\127.0.0.1\\nas", "WORKGROUP\\" + server.user(), server.password()), 0u)
        << server.Log();
    std::string teamFolder, plainFolder;
    // Resolve maps a UNC path to its folder under the share mount; folders created there appear in
    // the server's share.
    ASSERT_TRUE(shares.Resolve("\\\\127.0.0.1\\nas\\team", teamFolder));
    ASSERT_TRUE(shares.Resolve("\\\\127.0.0.1\\nas\\plain", plainFolder));
    fs::create_directory(teamFolder);
    fs::create_directory(plainFolder);
    const fs::path serverTeam = server.ShareFolder("nas") / "team";

    DriveKeys keys;
    const fs::path mnt = dir / "mnt";
    const fs::path config = dir / "drive.json";
    const fs::path home = dir / "config";
    fs::create_directories(home);
    // Team's files are stored encrypted under level key 3 and Plain's as they are, as the checks
    // below show.
    std::ofstream(config) << MakeConfig(keys, dir / "_ZQPARecord.db",
                                        {{"Team", teamFolder, 3, true, false}, {"Plain", plainFolder, 0, false, false}});
    {
        // The drive lives in this block, so it is unmounted before the share it stands on is
        // cancelled.
        ToolMount tool(config, mnt, home, dir / "tool.log");
        ASSERT_TRUE(tool.WaitMounted()) << tool.Log();

        const Bytes data = Pattern(200000, 5);
        const std::set<std::string> names = {"a@b.txt", "100% sure", "#tag", "two  blanks", "Über.doc"};
        for (const auto& name : names) WriteBytes(mnt / "Team" / name, data);
        EXPECT_EQ(FolderNames(mnt / "Team"), names);
        for (const auto& name : names) {
            EXPECT_EQ(ReadBytes(mnt / "Team" / name), data) << name;
            // Each file's backing name is the encrypted form of its name plus ".QUORV", under the
            // name key.
            const fs::path backing = serverTeam / EncryptedComponent(name + ".QUORV", keys.nameKey);
            ASSERT_TRUE(fs::exists(backing)) << name << " " << ::testing::PrintToString(FolderNames(serverTeam));
            EXPECT_EQ(fs::file_size(backing), data.size() + 1024) << name;
            Bytes plain;
            std::string error;
            // The backing file is decrypted directly here, without the mount tool, to check what
            // the server really stores.
            EXPECT_TRUE(DecryptBackingFile(ReadBytes(backing), keys.levelKey3, plain, error)) << error;
            EXPECT_EQ(plain, data) << name;
        }

        // Writes at an offset and a shorter file through the drive.
        {
            const int fd = ::open((mnt / "Team" / "a@b.txt").c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, "XYZ", 3, 70000), 3);
            ASSERT_EQ(::ftruncate(fd, 100000), 0);
            ::close(fd);
        }
        // After the write and the truncation, the file holds the first 100000 pattern bytes with
        // "XYZ" at offset 70000.
        Bytes expected(data.begin(), data.begin() + 100000);
        std::copy_n("XYZ", 3, expected.begin() + 70000);
        EXPECT_EQ(ReadBytes(mnt / "Team" / "a@b.txt"), expected);

        fs::create_directory(mnt / "Team" / "sub folder");
        fs::rename(mnt / "Team" / "a@b.txt", mnt / "Team" / "sub folder" / "moved @ here.txt");
        EXPECT_EQ(ReadBytes(mnt / "Team" / "sub folder" / "moved @ here.txt"), expected);
        EXPECT_EQ(FolderNames(mnt / "Team" / "sub folder"), (std::set<std::string>{"moved @ here.txt"}));
        fs::rename(mnt / "Team" / "#tag", mnt / "Team" / "100% sure"); // over an existing file
        // The rename replaced "100% sure" with the content of "#tag", and "#tag" is gone.
        EXPECT_EQ(FolderNames(mnt / "Team"), (std::set<std::string>{"sub folder", "100% sure", "two  blanks", "Über.doc"}));

        for (const auto& name : {"100% sure", "two  blanks", "Über.doc"}) fs::remove(mnt / "Team" / name);
        fs::remove_all(mnt / "Team" / "sub folder");
        EXPECT_TRUE(FolderNames(mnt / "Team").empty());
        // No backing files or folders may remain on the server after the deletes.
        EXPECT_TRUE(FolderNames(serverTeam).empty());

        WriteBytes(mnt / "Plain" / "p.txt", Bytes{'p', 'l'});
        EXPECT_EQ(ReadBytes(server.ShareFolder("nas") / "plain" / "p.txt"), (Bytes{'p', 'l'}));
        // Stop gives a value when the tool ended cleanly; the tool's log explains a failure.
        EXPECT_TRUE(tool.Stop().has_value()) << tool.Log();
    }
    // Cancelling the only server ends the share mount; neither the share nor the drive may stay
    // mounted.
    EXPECT_EQ(shares.Cancel("127.0.0.1", true), 0u);
    EXPECT_FALSE(tarvel::platform::IsMountPoint(net.string()));
    EXPECT_FALSE(tarvel::platform::IsMountPoint(mnt.string()));
}

} // namespace
