// One local user's folders and new files among another's: the user (uid 65533) asks, in a shared
// sticky folder like /tmp and in a home of its own, about folders, links and files that another
// user (uid 65534) made there to catch what the first one keeps.

#include "platform/sys/OwnFolders.h"
#include "platform/sys/SharedFiles.h"
#include "tests/support/Files.h"
#include "tests/support/ForkChild.h"
#include "tests/support/TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace tarvel::test;
namespace sys = tarvel::platform::sys;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 65533;
constexpr uid_t kOther = 65534;

// What lstat says about a name, kept so that a path can be compared before and after the calls
// under test.
struct Look {
    uid_t owner = 0;
    unsigned mode = 0;
    bool link = false;
};

Look LookAt(const fs::path& p)
{
    struct stat st{};
    // lstat describes a link itself and not its target. A missing name gives owner uid_t(-1) and
    // mode 0, which matches no real entry.
    if (::lstat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0, false};
    return {st.st_uid, st.st_mode & 07777u, S_ISLNK(st.st_mode)};
}

// Compares all three fields, so that a folder or link can be shown to be left exactly as it was.
bool operator==(const Look& a, const Look& b) { return a.owner == b.owner && a.mode == b.mode && a.link == b.link; }

// Builds three folders under the temp folder whose owners and modes differ, and the cases below
// are placed in them.
class OwnFolders : public ::testing::Test {
protected:
    TempDir dir{"own-folders"};
    fs::path shared = dir / "shared"; // root's and sticky, as /tmp is
    fs::path home = dir / "home";     // the user's
    fs::path group = dir / "group";   // root's, and its group may write it

    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "two other users act here; only root can become them";
        // Opened to 0755 so that both users can pass through to the folders inside.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        fs::create_directory(shared);
        // 01777: anyone may create names here, and the sticky bit keeps each user from removing or
        // renaming another's.
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        fs::create_directory(home);
        ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
        fs::create_directory(group);
        ASSERT_EQ(::chmod(group.c_str(), 0775), 0);
        // Owned by root, with the user's number as its group and mode 0775, so the user may write
        // it only through the group.
        ASSERT_EQ(::chown(group.c_str(), 0, kUser), 0);
    }

    // Runs a step as the user, or as the other user; "" when it all went as the step wanted.
    std::string As(uid_t uid, const std::function<std::string()>& step)
    {
        // A child that fails gives a non-empty text, so the callers' ASSERT_EQ against "" fails in
        // that case too.
        return TextFromChildAs(uid, step).value_or("(the child failed)");
    }
};

// Gives "" on success, so the steps' results join into one text that is empty only when every step
// succeeded.
std::string Check(bool ok, const std::string& what) { return ok ? "" : what + " failed; "; }

} // namespace

TEST_F(OwnFolders, OnlyTheUsersOwnFolderOnAWayNobodyElseChangesCounts)
{
    // The other user's moves: a folder everyone may write, a closed one, and links in the shared
    // folder to the user's own folder.
    ASSERT_EQ(As(kOther,
                 [&] {
                     ::umask(0);
                     // umask(0) makes each folder get exactly the mode passed to mkdir, e.g. 0777
                     // for "theirs".
                     return Check(::mkdir((shared / "theirs").c_str(), 0777) == 0, "theirs") +
                            Check(::mkdir((shared / "theirs-closed").c_str(), 0700) == 0, "closed") +
                            Check(::symlink((home / "mine").c_str(), (shared / "their-link").c_str()) == 0, "link") +
                            Check(::symlink(home.c_str(), (shared / "their-way").c_str()) == 0, "way");
                 }),
              "");
    // The user's own folders, one of them open to all, one inside the other user's folder.
    ASSERT_EQ(As(kUser,
                 [&] {
                     ::umask(0);
                     // A plain file, used for the ENOTDIR case.
                     std::ofstream((home / "file").string()) << "x";
                     return Check(::mkdir((home / "mine").c_str(), 0700) == 0, "mine") +
                            Check(::mkdir((home / "listed").c_str(), 0755) == 0, "listed") +
                            Check(::mkdir((home / "open").c_str(), 0777) == 0, "open") +
                            Check(::mkdir((shared / "own").c_str(), 0700) == 0, "own") +
                            Check(::mkdir((shared / "theirs" / "inside").c_str(), 0700) == 0, "inside") +
                            Check(::mkdir((group / "mine").c_str(), 0700) == 0, "group") +
                            Check(::symlink("mine", (home / "my-link").c_str()) == 0, "my link");
                 }),
              "");
    // Made by the test itself and so owned by root. The table expects this link on the way to
    // pass, while the other user's link on the way gets EPERM.
    fs::create_directory_symlink(home, dir / "root-way");

    // allowed is the widest mode the folder may have, and error 0 means accepted. For example,
    // "listed" at 0755 passes with allowed 0755 and gets EPERM with allowed 0700.
    struct Case {
        const char* what;
        fs::path path;
        unsigned allowed;
        int error;
    } cases[] = {
        {"the user's closed folder", home / "mine", 0700, 0},
        {"the user's listed folder, nobody else writing", home / "listed", 0755, 0},
        {"the user's listed folder where only the user may enter", home / "listed", 0700, EPERM},
        {"the user's folder open to all writes", home / "open", 0755, EPERM},
        {"the user's folder in a sticky folder", shared / "own", 0700, 0},
        {"the other user's open folder", shared / "theirs", 0777, EPERM},
        {"the other user's closed folder", shared / "theirs-closed", 0700, EPERM},
        {"the user's folder inside the other user's", shared / "theirs" / "inside", 0700, EPERM},
        {"a folder the group may write holds it", group / "mine", 0700, EPERM},
        {"the other user's link in place of the folder", shared / "their-link", 0700, ELOOP},
        {"the user's own link in place of the folder", home / "my-link", 0700, ELOOP},
        {"the other user's link on the way", shared / "their-way" / "mine", 0700, EPERM},
        {"root's link on the way", dir / "root-way" / "mine", 0700, 0},
        {"a way back up through ..", home / "listed" / ".." / "mine", 0700, 0},
        {"a way through a link, then ..", dir / "root-way" / "listed" / ".." / "mine", 0700, 0},
        {"a way through a folder open to all", home / "open" / ".." / "mine", 0700, EPERM},
        {"a file", home / "file", 0700, ENOTDIR},
        {"nothing there", home / "missing", 0700, ENOENT},
        {"a path ending in ..", home / "mine" / "..", 0755, EINVAL},
    };
    // Every case runs in one child acting as the user, and the answers come back as one text with
    // each number followed by a space.
    const std::string answers = As(kUser, [&] {
        std::string out;
        for (const Case& c : cases) out += std::to_string(sys::OwnFolderError(c.path.string(), c.allowed)) + " ";
        return out;
    });
    std::string expected;
    for (const Case& c : cases) expected += std::to_string(c.error) + " ";
    // A length mismatch stops the test here, before the split below, which assumes one space-ended
    // number per case.
    ASSERT_EQ(answers.size(), expected.size()) << answers;
    std::size_t at = 0;
    for (const Case& c : cases) {
        // For answers "0 0 1 ", at 0 finds end 1 and gives "0", then at moves to 2 for the next
        // case.
        const std::size_t end = answers.find(' ', at);
        EXPECT_EQ(answers.substr(at, end - at), std::to_string(c.error)) << c.what;
        at = end + 1;
    }
}

TEST_F(OwnFolders, MakingTakesOnlyTheUsersOwnAndChangesNobodyElses)
{
    ASSERT_EQ(As(kOther,
                 [&] {
                     ::umask(0);
                     return Check(::mkdir((shared / "theirs").c_str(), 0777) == 0, "theirs") +
                            Check(::symlink((home / "mine").c_str(), (shared / "their-link").c_str()) == 0, "link");
                 }),
              "");
    ASSERT_EQ(As(kUser,
                 [&] {
                     ::umask(0);
                     return Check(::mkdir((home / "mine").c_str(), 0700) == 0, "mine") +
                            Check(::mkdir((home / "open").c_str(), 0777) == 0, "open");
                 }),
              "");
    // Taken before any call, so the checks after the loop can show that the other user's folder
    // and link are unchanged.
    const Look theirs = LookAt(shared / "theirs"), link = LookAt(shared / "their-link"), mine = LookAt(home / "mine");

    struct Case {
        const char* what;
        fs::path path;
        unsigned mode;
        // Set in the child before the call, to show the result does not follow it: a 0755 folder
        // asked for under umask 077 still comes out 0755.
        mode_t umask;
        int error;
        const char* made; // "1" when this call is to make it
        unsigned after;   // the mode afterwards
    } cases[] = {
        {"a new private folder, whatever the umask", home / "new", 0700, 0, 0, "1", 0700},
        {"a new listed folder under a narrow umask", home / "listed", 0755, 077, 0, "1", 0755},
        {"the user's folder open to all is narrowed", home / "open", 0700, 022, 0, "0", 0700},
        {"the other user's open folder", shared / "theirs", 0700, 022, EPERM, "0", 0777},
        {"the other user's link to the user's folder", shared / "their-link", 0700, 022, ELOOP, "0", 0777},
        {"a new folder in the other user's folder", shared / "theirs" / "new", 0700, 022, EPERM, "1", 0700},
    };
    // The rows also show that the user's own folder open to all is narrowed to the mode asked
    // (0777 to 0700) rather than refused. The last row expects made with EPERM: the folder is
    // created inside the other user's folder and then refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own child, so its umask ends with that child.
        const std::string answer = As(kUser, [&] {
            ::umask(c.umask);
            bool made = false;
            const int error = sys::MakeOwnFolder(c.path.string(), c.mode, &made);
            return std::to_string(error) + (made ? " 1" : " 0");
        });
        EXPECT_EQ(answer, std::to_string(c.error) + " " + c.made);
        EXPECT_EQ(LookAt(c.path).mode, c.after);
    }
    EXPECT_TRUE(LookAt(shared / "theirs") == theirs) << "the other user's folder is as it was";
    EXPECT_TRUE(LookAt(shared / "their-link") == link);
    EXPECT_TRUE(LookAt(home / "mine") == mine) << "nothing went through the link";
    EXPECT_EQ(LookAt(shared / "theirs" / "new").owner, kUser) << "made there, and then refused";
}

TEST_F(OwnFolders, ANameAnotherUserPlantedBesideAReplacedFileIsNeitherFollowedNorReadNorCut)
{
    // Written in the shared folder, where the other user can plant names (a home the user alone
    // writes leaves nothing to plant). The names the old scheme would have used are taken by a
    // file of the other user's, open to all, and by a link of theirs to a file they can read.
    const fs::path target = shared / "notes";
    const fs::path loot = shared / "loot";
    // The outer child becomes the user only after the other user's child has planted names built
    // from its own pid, so the planted name carries the pid of the process that does the
    // replacing.
    const auto result = BytesFromChild([&]() -> std::optional<std::vector<unsigned char>> {
        const std::string pid = std::to_string(::getpid());
        const fs::path planted = target.string() + ".tarvel-" + pid;
        const fs::path link = target.string() + ".tarvel-";
        const auto moves = TextFromChildAs(kOther, [&] {
            ::umask(0);
            std::ofstream(planted.string()) << "theirs";
            std::ofstream(loot.string()) << "";
            return Check(::chmod(planted.c_str(), 0666) == 0, "chmod") +
                   Check(::symlink(loot.c_str(), link.c_str()) == 0, "link");
        });
        // Any failed step of the other user's gives no bytes back, which fails
        // ASSERT_TRUE(result).
        if (moves != std::string()) return std::nullopt;
        if (!BecomeUser(kUser)) return std::nullopt;
        std::string out = std::to_string(sys::ReplaceWholeFile(target.string(), "the user's plain text")) + ";";
        // A second replace, over the target the user's first call made.
        std::string again = std::to_string(sys::ReplaceWholeFile(target.string(), "second")) + ";";
        out += again;
        std::string text;
        // Read back after both calls, and the expected "theirs" shows that neither call wrote to
        // the planted file or cut it.
        sys::ReadWholeFile(planted.string(), text);
        out += text + ";";
        return std::vector<unsigned char>(out.begin(), out.end());
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(std::string(result->begin(), result->end()), "0;0;theirs;");
    EXPECT_EQ(ReadFileBytes(target), "second");
    // loot is still empty, so nothing was written through the other user's link.
    EXPECT_EQ(ReadFileBytes(loot), "");
    const Look written = LookAt(target);
    EXPECT_EQ(written.owner, kUser);
    // The replaced file belongs to the user and has mode 0600, whatever the planted file's mode
    // was.
    EXPECT_EQ(written.mode, 0600u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(shared)) names.push_back(e.path().filename().string());
    // notes, loot, the planted file and the link make four names.
    EXPECT_EQ(names.size(), 4u) << "no new file left beside the target";
}

TEST(NewFiles, AreMadeAnewUnderNamesNobodyCanGuess)
{
    TempDir dir{"new-files"};
    const std::string prefix = (dir / "f.").string();
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        std::string path;
        const int fd = sys::CreateNewFile(prefix, path);
        ASSERT_GE(fd, 0);
        ::close(fd);
        // Each name is the prefix followed by 16 more characters.
        EXPECT_EQ(path.size(), prefix.size() + 16);
        EXPECT_EQ(LookAt(path).mode, 0600u);
        paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());
    // After sorting, unique finds no equal neighbours, so all three names differ.
    EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());
    std::string path = "unchanged";
    // A prefix in a missing folder fails with ENOENT and leaves the out path untouched.
    EXPECT_LT(sys::CreateNewFile((dir / "missing" / "f.").string(), path), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(path, "unchanged");
}
