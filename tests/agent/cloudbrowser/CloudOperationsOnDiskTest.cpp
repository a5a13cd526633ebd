// The browser's file operations as the user meets their results on disk: an opened file of an
// encrypted box and a copy added to the personal safe, read back through a real mount of the drive
// (tarvel-mount-tool), and writes into a folder on a small file system that fills up.

#include "tests/agent/OpenedFolders.h"
#include "tests/agent/cloudbrowser/CloudBrowserFixture.h"

#include "Common/accesslog/AccessLogDb.h"
#include "agent/core/LocalFolders.h"
#include "agent/cloudbrowser/CloudFileOperations.h"
#include "tests/drive/format/Oracle.h"
#include "tests/drive/mount/MountFixture.h"
#include "tests/support/SqliteOracle.h"

#include <sys/mount.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

using namespace tarvel;
using namespace tarvel::test;
using namespace tarvel::test::mount;

namespace {

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Names(const fs::path& folder)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The drive's keys in the profile: its name key, its level-3 key as the role's key pair, and its
// personal key as the account's.
class CloudOperationsOnDisk : public CloudBrowserTest {
protected:
    DriveKeys keys_;
    Bytes levelKey1_ = oracle::Pattern(32, 0x21);
    std::string db_ = (dir / "data" / "_ZQPARecord.db").string();
    fs::path safe_ = dir / "local" / "MySafebox" / kAccount;
    tarvel::test::OpenedFolders opened_;

    void SetUp() override
    {
        CloudBrowserTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::copy(keys_.nameKey.begin(), keys_.nameKey.end(), profile_->nameKey.begin());
        profile_->role_level = 3;
        RoleKeyPair pair;
        pair.keyalgo = kKeyAlgoAes;
        pair.keylen = 32;
        pair.key_level = 3;
        pair.prikey = oracle::Base64(keys_.levelKey3);
        profile_->rolekeypairs.push_back(pair);
        pair.key_level = 1;
        pair.prikey = oracle::Base64(levelKey1_);
        profile_->rolekeypairs.push_back(pair);
        ASSERT_TRUE(SetUserPersonalKey(kAccount, keys_.personalKey.data()));
        fs::create_directories(dir / "data");
        ASSERT_EQ(InitAccessLogDb(db_, false), 0);
    }
    void TearDown() override
    {
        CloudBrowserTest::TearDown();
    }

    CloudFileOperations::Host Host(std::wstring driveCache = {})
    {
        CloudFileOperations::Host h;
        h.account = [] { return std::string(kAccount); };
        h.accessLogPath = [this] { return db_; };
        h.driveCacheFolder = [driveCache] { return driveCache; };
        return h;
    }

    std::vector<std::string> Records()
    {
        return SqliteOracle(db_).Rows("SELECT fileName, filePath, action, isFile FROM accessLog ORDER BY accessTime");
    }

    std::vector<std::string> Opened() const { return opened_.Paths(); }

    static int RowOf(const CloudBrowserModel& m, const std::wstring& text)
    {
        for (std::size_t i = 0; i < m.Rows().size(); ++i)
            if (m.Rows()[i].text == text) return static_cast<int>(i);
        return -1;
    }
};

// A small tmpfs over a folder in a mount namespace of this test's own, so that it goes with the
// process whatever happens; detached at the end besides.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& folder) : folder_(folder)
    {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error_ = std::strerror(errno);
            return;
        }
        fs::create_directories(folder_);
        if (::mount("tarvel-test", folder_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
            error_ = std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk()
    {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

    // Fills the disk from outside until not one byte more fits.
    void Fill()
    {
        const int fd = ::open((folder_ / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {}
        while (::write(fd, block.data(), 1) > 0) {}
        ::close(fd);
    }

private:
    fs::path folder_;
    bool mounted_ = false;
    std::string error_;
};

class PersonalSafeOnASmallDisk : public CloudOperationsOnDisk {};

} // namespace

TEST_F(CloudOperationsOnDisk, OpenedFilesAndPersonalSafeCopiesReadBackThroughTheDrive)
{
    auto plain = File("/Plain/p.txt");
    plain.content = "plain words";
    StartCloud({Folder("/Box/~Tarvel_MetaData"), plain, Folder("/Low")});
    AddBox("Box", "d", 3, 3, true);
    AddBox("Plain", "d", 0, 3);
    AddBox("Low", "d", 1, 3);
    AddToken("d", 1, kDropboxToken);
    const fs::path local = dir / "a.txt";
    std::ofstream(local) << "secret text";

    // The drive as a signed-in outdoor user has it: the cache box at the role's level, the personal
    // safe at level 255 with encrypted names.
    fs::create_directories(cache_);
    fs::create_directories(safe_);
    const fs::path mnt = dir / "mnt";
    const fs::path config = dir / "drive.json";
    // The role's level-1 key besides: a box below the role's level.
    std::string text = MakeConfig(keys_, dir / "drive.db",
                                  {{"Cache", cache_, 3, false, false}, {"Personal Safe", safe_, 255, true, false}});
    const std::string levels = "\"levelKeys\": {";
    ASSERT_NE(text.find(levels), std::string::npos);
    text.insert(text.find(levels) + levels.size(), "\"1\": \"" + oracle::Base64(levelKey1_) + "\", ");
    std::ofstream(config) << text;
    fs::create_directories(dir / "config");
    ToolMount tool(config, mnt, dir / "config", dir / "tool.log");
    ASSERT_TRUE(tool.WaitMounted()) << tool.Log();

    auto m = Model();
    CloudFileOperations ops(*m, Host((mnt / "Cache").wstring()));
    m->LoadRootTreeItems();
    ASSERT_EQ(m->Roots().size(), 3u);
    CloudTreeNode* box = m->Roots()[0].get();
    CloudTreeNode* plainBox = m->Roots()[1].get();

    // Up into the encrypted box, then opened again: the opened path is the file seen through the
    // drive's cache box, which gives the plain text.
    m->SelectNode(box);
    ASSERT_EQ(ops.UploadFile(local.wstring()), 0);
    ASSERT_EQ(RowTexts(*m), std::vector<std::wstring>{L"a.txt"});
    ASSERT_EQ(ops.OpenFile(0), 0);
    const fs::path seen = mnt / "Cache" / "a.txt";
    ASSERT_EQ(Opened(), std::vector<std::string>{seen.string()});
    EXPECT_EQ(ReadAll(seen), "secret text");
    EXPECT_EQ(ReadAll(cache_ / "a.txt.QUORV").size(), 1024u + 11u) << "the cache keeps the stored bytes";

    // A file of a plain box opens from the cache folder itself; the cache box, which holds files
    // with a header only, does not show it.
    m->SelectNode(plainBox);
    ASSERT_EQ(ops.OpenFile(0), 0);
    EXPECT_EQ(Opened().back(), (cache_ / "p.txt").string());
    EXPECT_EQ(ReadAll(cache_ / "p.txt"), "plain words");
    EXPECT_EQ(Names(mnt / "Cache"), std::vector<std::string>{"a.txt"});

    // A file of a box below the role's level opens through the same cache box.
    m->SelectNode(m->Roots()[2].get());
    const fs::path low = dir / "low.txt";
    std::ofstream(low) << "level one text";
    ASSERT_EQ(ops.UploadFile(low.wstring()), 0);
    ASSERT_EQ(ops.OpenFile(0), 0);
    EXPECT_EQ(Opened().back(), (mnt / "Cache" / "low.txt").string());
    EXPECT_EQ(ReadAll(mnt / "Cache" / "low.txt"), "level one text");
    EXPECT_EQ(Names(mnt / "Cache"), (std::vector<std::string>{"a.txt", "low.txt"}));
    m->SelectNode(plainBox);

    // Add To Personal Safe: both copies read back as plain text through the mounted personal safe,
    // the plain one under its own name with the suffix the drive hides.
    ASSERT_EQ(ops.SaveFile(0), 0);
    m->SelectNode(box);
    ASSERT_EQ(ops.SaveFile(0), 0);
    EXPECT_EQ(Names(mnt / "Personal Safe"), (std::vector<std::string>{"a.txt", "p.txt"}));
    EXPECT_EQ(ReadAll(mnt / "Personal Safe" / "p.txt"), "plain words");
    EXPECT_EQ(ReadAll(mnt / "Personal Safe" / "a.txt"), "secret text");

    EXPECT_EQ(Records(), (std::vector<std::string>{"a.txt|/Box|3|1", "a.txt|/Box|1|1", "p.txt|/Plain|1|1",
                                                   "low.txt|/Low|3|1", "low.txt|/Low|1|1", "p.txt.QUORV|/Plain|1|1",
                                                   "a.txt.QUORV|/Box|1|1"}));
    EXPECT_TRUE(LinesOf(u"CCloudFileBrowserDlg::").empty());
    EXPECT_EQ(tool.Stop(), 0) << tool.Log();
}

TEST_F(PersonalSafeOnASmallDisk, AFullDiskKeepsTheFileThatWasThere)
{
    // The personal safe and the cache on one small disk of the test's own.
    const fs::path local = dir / "local";
    SmallDisk disk(local);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    ASSERT_TRUE(SetLocalFolderPath(local.string()));
    auto file = File("/Plain/p.txt");
    file.content = "0123456789";
    StartCloud({file});
    AddBox("Plain", "d", 0, 3);
    AddToken("d", 1, kDropboxToken);
    auto m = Model();
    CloudFileOperations ops(*m, Host());
    m->LoadRootTreeItems();
    m->SelectNode(m->Roots()[0].get());
    ASSERT_EQ(ops.OpenFile(0), 0);
    ASSERT_EQ(ops.SaveFile(0), 0);
    const fs::path copy = safe_ / EncryptedName("p.txt.QUORV", profile_->nameKey);
    const std::string before = ReadAll(copy);
    ASSERT_EQ(before.size(), 1034u);
    ASSERT_EQ(ReadAll(cache_ / "p.txt"), "0123456789");

    // The cloud's file grows; the disk has no room left for the new copies.
    file.content = std::string(8192, 'n');
    server_->PutFile(kDropboxToken, file);
    disk.Fill();
    EXPECT_EQ(ops.SaveFile(0), 0) << "the download stands; the write is logged";
    EXPECT_EQ(ops.OpenFile(0), 0);
    EXPECT_EQ(ReadAll(copy), before);
    EXPECT_EQ(ReadAll(cache_ / "p.txt"), "0123456789") << "no cut file shows as cached";
    EXPECT_EQ(Names(safe_), std::vector<std::string>{copy.filename().string()}) << "no temporary file left";
    EXPECT_EQ(Names(cache_), std::vector<std::string>{"p.txt"});
    EXPECT_FALSE(LinesOf(u"CCloudFileBrowserDlg::CloudSaveFile").empty());
    EXPECT_FALSE(LinesOf(u"CCloudFileBrowserDlg::CloudOpenFile").empty());
    EXPECT_EQ(Records(), (std::vector<std::string>{"p.txt|/Plain|1|1", "p.txt.QUORV|/Plain|1|1"}));
}
