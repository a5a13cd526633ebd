// The browser's file operations through the model with the synchronous runner, against the fake
// cloud, with the access-log database read back by SQLite directly and the encrypted files by the
// OpenSSL oracle.

#include "tests/agent/OpenedFolders.h"
#include "tests/agent/cloudbrowser/CloudBrowserFixture.h"

#include "Common/accesslog/AccessLogDb.h"
#include "agent/core/LocalFolders.h"
#include "agent/cloudbrowser/CloudFileOperations.h"
#include "drive/format/EncryptedFileHeader.h"
#include "tests/drive/format/Oracle.h"
#include "platform/sys/SharedFiles.h"
#include "tests/support/SqliteOracle.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <mutex>

using namespace tarvel;
using namespace tarvel::test;

namespace {

// Copies bytes [from, from + count) of a string into Bytes; the caller keeps from + count within
// the string, since the iterators are not checked against its size.
Bytes Slice(const std::string& b, std::size_t from, std::size_t count)
{
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// Returns the whole file as raw bytes; a missing or unreadable file leaves the stream failed, so
// the result is an empty string rather than an error.
std::string ReadAll(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The plain text behind a file in the encrypted format, the file key unwrapped from slot 1.
std::string OracleDecrypt(const std::string& file, const Bytes& levelKey)
{
    // The first 1024 bytes are the header, and the wrapped file key sits at bytes 64 to 95 of it.
    // The body starts at byte 1024 and is XORed with the keystream, which repeats every
    // stream.size() bytes. So a 1035-byte file yields 11 bytes of plain text.
    const Bytes header = Slice(file, 0, 1024);
    const Bytes fileKey = oracle::AesCbcZeroIv(levelKey, Bytes(header.begin() + 64, header.begin() + 96), false);
    const Bytes stream = oracle::FileKeystream(fileKey);
    std::string plain = file.substr(1024);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(plain[i] ^ stream[i % stream.size()]);
    return plain;
}

// Writes that reach beyond `limit` bytes of a file fail (EFBIG) while the object lives, for this
// process, root included; the signal such a write raises is ignored meanwhile.
class ScopedFileSizeLimit {
public:
    // The SIGXFSZ handler is swapped to SIG_IGN in the initialiser, before the limit drops. A
    // write past the limit then returns EFBIG instead of killing the test process.
    explicit ScopedFileSizeLimit(rlim_t limit) : previousSignal_(std::signal(SIGXFSZ, SIG_IGN))
    {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit lower = previous_;
        lower.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    // Restores the saved limit first, then the saved handler, so no write made after the object
    // ends can raise an ignored-but-fatal signal under the lowered limit.
    ~ScopedFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousSignal_);
    }
    // Copies are deleted so that exactly one object restores the saved limit and handler.
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    // Filled by getrlimit in the constructor, and the only source for the restore in the
    // destructor.
    rlimit previous_{};
    void (*previousSignal_)(int);
};

// Each test gets a fresh access-log database under the fixture folder. Each test also gets a Host
// whose callbacks point back at this fixture, and helpers that read the fake cloud's state
// directly instead of going through the model.
class CloudFileOperationsTest : public CloudBrowserTest {
protected:
    // The access-log database lives in dir/data, which SetUp creates before initialising it.
    std::string db_ = (dir / "data" / "_ZQPARecord.db").string();
    // One entry is added each time the operations call showStatusChanged, so its size counts how
    // often the status gate refused an operation.
    std::vector<std::wstring> gateBoxes_;
    tarvel::test::OpenedFolders opened_;

    void SetUp() override
    {
        CloudBrowserTest::SetUp();
        // A skipped or failed base setup leaves no cloud or folder to build on, so the database
        // step is left out.
        if (IsSkipped() || HasFatalFailure()) return;
        std::filesystem::create_directories(dir / "data");
        ASSERT_EQ(InitAccessLogDb(db_, false), 0);
    }
    void TearDown() override
    {
        CloudBrowserTest::TearDown();
    }

    // The drive cache folder is captured by value, because the lambda outlives the argument. An
    // empty default makes driveCacheFolder return an empty path.
    CloudFileOperations::Host Host(std::wstring driveCache = {})
    {
        CloudFileOperations::Host h;
        h.account = [] { return std::string(kAccount); };
        h.accessLogPath = [this] { return db_; };
        h.showStatusChanged = [this] { gateBoxes_.push_back(L"515"); };
        h.driveCacheFolder = [driveCache] { return driveCache; };
        return h;
    }

    // Rows come back in accessTime order, which is the order the operations ran. Each row is one
    // '|'-joined string of the six columns, so an empty processName leaves a trailing '|'.
    std::vector<std::string> Records()
    {
        SqliteOracle o(db_);
        return o.Rows("SELECT fileName, fileReName, filePath, action, isFile, processName FROM accessLog "
                      "ORDER BY accessTime");
    }

    // Linear search of the model's current rows by display text; returns -1 when no row has that
    // text.
    static int RowOf(const CloudBrowserModel& m, const std::wstring& text)
    {
        for (std::size_t i = 0; i < m.Rows().size(); ++i)
            if (m.Rows()[i].text == text) return static_cast<int>(i);
        return -1;
    }

    // An entry as the cloud holds it; the Google fake keeps its own files by id (the title is the
    // path's last part, which is unique in these tests).
    std::optional<fake::FakeCloudFile> Find(const std::string& token, const std::string& path)
    {
        // Dropbox and OneDrive fakes are keyed by path, so a direct lookup suffices.
        if (token != std::string(kGoogleToken)) return server_->Entry(token, path);
        // With no '/' in the path, rfind gives npos, and npos + 1 wraps to 0, so the whole path is
        // taken as the title.
        const std::string title = path.substr(path.rfind('/') + 1);
        for (const auto& f : server_->DriveFiles(token))
            if (f.title == title && !f.trashed) {
                fake::FakeCloudFile out = f.content;
                out.path = path;
                // The Google fake keeps the folder flag only as the mime type, so it is rebuilt
                // here for callers that check `folder`.
                out.folder = f.mimeType == "application/vnd.google-apps.folder";
                return out;
            }
        return std::nullopt;
    }

    // The change records in the box's metadata folder, as the cloud holds them.
    std::vector<std::string> ChangeRecords(const std::string& token, const std::string& box)
    {
        std::vector<std::string> out;
        // For Google the records are matched by title prefix alone, across every folder. The box
        // argument plays no part there.
        if (token == std::string(kGoogleToken)) {
            for (const auto& f : server_->DriveFiles(token))
                if (f.title.rfind("~" + std::string(kAccount) + "_PCAgent_", 0) == 0) out.push_back(f.content.content);
            return out;
        }
        const std::string prefix = "/" + box + "/~Tarvel_MetaData/~" + std::string(kAccount) + "_PCAgent_";
        for (const auto& f : server_->Entries(token))
            if (f.path.rfind(prefix, 0) == 0) out.push_back(f.content);
        return out;
    }
};

// One provider per loop pass: the token the fake recognises and the provider type number handed to
// AddToken.
struct ProviderCase {
    const char* token;
    int type;
};

} // namespace

TEST_F(CloudFileOperationsTest, EachOperationWorksOnEveryProvider)
{
    // The same four entries are served by all three fakes. The metadata folder is there so change
    // records can be uploaded.
    const std::vector<fake::FakeCloudFile> files = {File("/Box/a.txt"), File("/Box/b.txt"), File("/Box/old.txt"),
                                                    Folder("/Box/~Tarvel_MetaData")};
    auto withContent = files;
    withContent[0].content = "hello cloud";
    StartCloud(withContent, withContent, withContent);
    const std::filesystem::path local = dir / "up.txt";
    std::ofstream(local) << "uploaded";
    for (const ProviderCase& c : {ProviderCase{kDropboxToken, 1}, ProviderCase{kGoogleToken, 2},
                                  ProviderCase{kLiveToken, 3}}) {
        SCOPED_TRACE(c.token);
        // Boxes, tokens, the cache folder and the access log are reset on every pass. This lets
        // each provider start from the same state and lets the exact record list below hold per
        // provider.
        profile_->strongBox.clear();
        profile_->cldtkn.clear();
        AddBox("Box", "c", 0, 3);
        AddToken("c", c.type, c.token);
        std::filesystem::remove_all(cache_);
        SqliteOracle(db_).Exec("DELETE FROM accessLog");
        auto m = Model();
        CloudFileOperations ops(*m, Host());
        m->LoadRootTreeItems();
        m->SelectNode(m->Roots()[0].get());
        // The metadata folder is not among the rows, so the browser hides it from the listing.
        ASSERT_EQ(RowTexts(*m), (std::vector<std::wstring>{L"a.txt", L"b.txt", L"old.txt"}));

        EXPECT_EQ(ops.OpenFile(RowOf(*m, L"a.txt")), 0);
        EXPECT_EQ(ReadAll(cache_ / "a.txt"), "hello cloud");
        EXPECT_EQ(ops.RenameFile(RowOf(*m, L"old.txt"), L"new.txt"), 0);
        EXPECT_EQ(ops.DeleteFile(RowOf(*m, L"b.txt")), 0);
        EXPECT_EQ(ops.CreateFolder(L"sub"), 0);
        EXPECT_EQ(ops.UploadFile(local.wstring()), 0);

        EXPECT_TRUE(Find(c.token, "/Box/new.txt"));
        EXPECT_FALSE(Find(c.token, "/Box/old.txt"));
        EXPECT_FALSE(Find(c.token, "/Box/b.txt"));
        auto sub = Find(c.token, "/Box/sub");
        ASSERT_TRUE(sub);
        EXPECT_TRUE(sub->folder);
        auto up = Find(c.token, "/Box/up.txt");
        ASSERT_TRUE(up);
        EXPECT_EQ(up->content, "uploaded");
        // The folder row comes first, ahead of the file rows, and the renamed and uploaded files
        // appear in place of the deleted and old ones.
        EXPECT_EQ(RowTexts(*m), (std::vector<std::wstring>{L"sub", L"a.txt", L"new.txt", L"up.txt"}));
        // One access record per call, in call order: open, rename, delete, create folder, upload.
        EXPECT_EQ(Records(), (std::vector<std::string>{"a.txt||/Box|1|1|", "old.txt|new.txt|/Box|5|1|",
                                                       "b.txt||/Box|4|1|", "sub||/Box|3|0|",
                                                       "up.txt||/Box|3|1|"}));
        // Five operations but four change records: the open adds an access record and no change
        // record.
        EXPECT_EQ(ChangeRecords(c.token, "Box").size(), 4u);
        ASSERT_FALSE(opened_.Paths().empty());
        // The last path handed to the opener is the freshly downloaded cache copy.
        EXPECT_EQ(opened_.Paths().back(), (cache_ / "a.txt").string());
    }
    // No line logged under the dialog's prefix means none of the fifteen operations across the
    // three providers reported a failure.
    EXPECT_TRUE(LinesOf(u"CCloudFileBrowserDlg::").empty());
}

// "q1\q2 report.txt" is one name on Linux. It goes up under that name where the service can hold it
// (Google Drive), and under its encrypted name in a box that encrypts names; Dropbox and OneDrive
// never store a backslash, so there the upload is refused with a message that says so.
TEST_F(CloudFileOperationsTest, ANameWithABackslashGoesUpAndComesBackOrIsRefusedClearly)
{
    const std::vector<fake::FakeCloudFile> files = {Folder("/Box/~Tarvel_MetaData")};
    StartCloud(files, files, files);
    // The backslash here is a real character of a single Linux file name, not a separator.
    const std::string name = "q1\\q2 report.txt";
    const std::wstring wname = L"q1\\q2 report.txt";
    const std::filesystem::path local = dir / name;
    std::ofstream(local) << "back and forth";
    const struct {
        const char* token;
        int type;
        bool encryptedNames;
        // Names the service the refusal message must cite. nullptr means the upload is expected to
        // go through.
        const char* refusingService;  // nullptr: the upload goes through
    } cases[] = {
        {kDropboxToken, 1, false, "Dropbox"},
        {kDropboxToken, 1, true, nullptr},
        {kGoogleToken, 2, false, nullptr},
        {kLiveToken, 3, false, "OneDrive"},
        {kLiveToken, 3, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.token) + (c.encryptedNames ? " encrypted names" : " plain names"));
        profile_->strongBox.clear();
        profile_->cldtkn.clear();
        AddBox("Box", "c", 0, 3, c.encryptedNames);
        AddToken("c", c.type, c.token);
        std::filesystem::remove_all(cache_);
        SqliteOracle(db_).Exec("DELETE FROM accessLog");
        // Each stored name's wide characters are narrowed one by one, because the fake's paths are
        // byte strings.
        const std::wstring stored = c.encryptedNames ? EncryptedName(name, profile_->nameKey) : wname;
        const std::string storedUtf8 = c.encryptedNames ? std::string(stored.begin(), stored.end()) : name;
        auto m = Model();
        CloudFileOperations ops(*m, Host());
        m->LoadRootTreeItems();
        m->SelectNode(m->Roots()[0].get());
        // Requests are cleared after the listing so the check below sees only what the upload
        // sent.
        server_->ClearRequests();
        // The log line count before the upload, so later checks count only lines this upload
        // added.
        const std::size_t logged = LinesOf(u"CCloudFileBrowserDlg::CloudUploadFile").size();

        const int result = ops.UploadFile(local.wstring());
        if (c.refusingService) {
            EXPECT_EQ(result, 123);  // ERROR_INVALID_NAME
            for (const auto& r : server_->Requests())
                EXPECT_TRUE(r.method != "PUT" && r.target.find("upload") == std::string::npos) << r.target;
            EXPECT_FALSE(Find(c.token, "/Box/" + storedUtf8));
            EXPECT_TRUE(RowTexts(*m).empty());
            EXPECT_TRUE(Records().empty());
            const auto lines = LinesOf(u"CCloudFileBrowserDlg::CloudUploadFile");
            // A refusal adds exactly two log lines; the last carries the code and a message naming
            // the file, the service and the offending backslash.
            ASSERT_EQ(lines.size(), logged + 2);
            const std::string told = std::string(" - code=123, message=The name \"") + name +
                                     "\" cannot be stored in " + c.refusingService + ": it holds \"\\\".";
            EXPECT_NE(lines.back().find(std::u16string(told.begin(), told.end())), std::u16string::npos)
                << std::string(lines.back().begin(), lines.back().end());
            continue;
        }
        ASSERT_EQ(result, 0);
        auto up = Find(c.token, "/Box/" + storedUtf8);
        ASSERT_TRUE(up);
        EXPECT_EQ(up->content, "back and forth");
        ASSERT_EQ(RowTexts(*m), std::vector<std::wstring>{wname});
        // Row 0 is the uploaded file, so the open downloads it back under the original backslashed
        // name in the cache.
        ASSERT_EQ(ops.OpenFile(0), 0);
        EXPECT_EQ(ReadAll(cache_ / name), "back and forth");
        // Upload first, then open: two records, both under the original name even when the box
        // stores an encrypted one.
        EXPECT_EQ(Records(), (std::vector<std::string>{name + "||/Box|3|1|", name + "||/Box|1|1|"}));
        EXPECT_EQ(LinesOf(u"CCloudFileBrowserDlg::").size(), logged);
    }
}

// The access record goes to the company server, which takes a cloud delete as isFile 1 whatever was
// deleted; the change record is where a folder shows.
TEST_F(CloudFileOperationsTest, AFolderDeleteIsRecordedWithIsFileOneAndTheChangeRecordIsExact)
{
    // Only folders exist, so after selecting docs the single row is the subfolder "old".
    StartCloud({Folder("/Box/docs"), Folder("/Box/docs/old"), Folder("/Box/~Tarvel_MetaData")});
    AddBox("Box", "d", 0, 3);
    AddToken("d", 1, kDropboxToken);
    const std::filesystem::path local = dir / "up.txt";
    std::ofstream(local) << "x";
    auto m = Model();
    CloudFileOperations ops(*m, Host());
    m->LoadRootTreeItems();
    m->SelectNode(m->Roots()[0].get());
    m->SelectNode(m->Roots()[0]->children[0].get());
    ASSERT_EQ(RowTexts(*m), std::vector<std::wstring>{L"old"});
    // A folder rename is refused outright with -1, so no rename record appears in the expected
    // access log.
    EXPECT_EQ(ops.RenameFile(0, L"new"), -1) << "a folder keeps its name";
    ASSERT_EQ(ops.DeleteFile(0), 0);
    ASSERT_EQ(ops.UploadFile(local.wstring()), 0);
    EXPECT_EQ(Records(), (std::vector<std::string>{"old||/Box/docs|4|1|", "up.txt||/Box/docs|3|1|"}));
    auto records = ChangeRecords(kDropboxToken, "Box");
    ASSERT_EQ(records.size(), 2u);
    // The comparator puts the record containing action 3 ahead of the other. The exact-text check
    // then always lands on the upload record, whatever order the fake lists them in.
    std::sort(records.begin(), records.end(), [](const std::string& a, const std::string& b) {
        return a.find("\"action\" : 3") != std::string::npos && b.find("\"action\" : 3") == std::string::npos;
    });
    EXPECT_NE(records[0].find("\"is_dir\" : true"), std::string::npos) << records[0];
    // The styled writer's text, written out by hand.
    EXPECT_EQ(records[1], "{\n"
                          "   \"fileList\" : [\n"
                          "      {\n"
                          "         \"action\" : 2,\n"
                          "         \"cloud_path\" : \"/Box/docs\",\n"
                          "         \"id\" : \"/Box/docs/up.txt\",\n"
                          "         \"is_dir\" : false,\n"
                          "         \"move_to\" : \"\",\n"
                          "         \"name\" : \"up.txt\",\n"
                          "         \"new_name\" : \"\"\n"
                          "      }\n"
                          "   ]\n"
                          "}\n");
}

TEST_F(CloudFileOperationsTest, WithoutAMetadataFolderTheChangeStillSucceeds)
{
    // No metadata folder exists in this cloud, so the change record has nowhere to go.
    StartCloud({File("/Box/a.txt")});
    AddBox("Box", "d", 0, 3);
    AddToken("d", 1, kDropboxToken);
    auto m = Model();
    CloudFileOperations ops(*m, Host());
    m->LoadRootTreeItems();
    m->SelectNode(m->Roots()[0].get());
    // The delete still returns 0, removes the file and writes its access record, even though no
    // change record can be stored.
    EXPECT_EQ(ops.DeleteFile(0), 0);
    EXPECT_FALSE(server_->Entry(kDropboxToken, "/Box/a.txt"));
    EXPECT_EQ(Records().size(), 1u);
    EXPECT_TRUE(RowTexts(*m).empty());
}

TEST_F(CloudFileOperationsTest, EncryptedBoxesStoreEncryptedNamesAndContent)
{
    // A key pair for level 2 only: box "Box" (level 2) can encrypt, box "Three" (level 3) has no
    // key, and box "Plain" (level 0) stores plain content.
    const Bytes levelKey = oracle::Pattern(32, 0x11);
    RoleKeyPair pair;
    pair.keyalgo = kKeyAlgoAes;
    pair.keylen = 32;
    pair.key_level = 2;
    pair.prikey = oracle::Base64(levelKey);
    profile_->rolekeypairs.push_back(pair);
    // The stored name is the encrypted form of the name plus the suffix, and the listing below
    // shows it with the suffix removed.
    const std::wstring storedOld = EncryptedName("old.txt.QUORV", profile_->nameKey);
    const std::string storedOldUtf8(storedOld.begin(), storedOld.end());
    StartCloud({File("/Box/" + storedOldUtf8), Folder("/Box/~Tarvel_MetaData"), Folder("/Plain")});
    AddBox("Box", "d", 2, 3, true);
    AddBox("Three", "d", 3, 3, false);
    AddBox("Plain", "d", 0, 3, true);
    AddToken("d", 1, kDropboxToken);
    const std::filesystem::path local = dir / "a.txt";
    std::ofstream(local) << "secret text";
    const std::filesystem::path empty = dir / "e.txt";
    // Creating the stream creates an empty file, for checking a header-only upload.
    std::ofstream{empty};
    auto m = Model();
    CloudFileOperations ops(*m, Host());
    m->LoadRootTreeItems();
    CloudTreeNode* box = m->Roots()[0].get();
    m->SelectNode(box);
    ASSERT_EQ(RowTexts(*m), std::vector<std::wstring>{L"old.txt"});

    // A rename stores the encrypted form of the typed name with the suffix.
    ASSERT_EQ(ops.RenameFile(0, L"x"), 0);
    const std::wstring storedX = EncryptedName("x.QUORV", profile_->nameKey);
    // The rename encrypts the typed "x" together with the suffix, so the stored entry is under the
    // encrypted "x.QUORV".
    EXPECT_TRUE(server_->Entry(kDropboxToken, "/Box/" + std::string(storedX.begin(), storedX.end())));
    // An upload goes up encrypted under the encrypted stored name, its cache copy beside it.
    ASSERT_EQ(ops.UploadFile(local.wstring()), 0) << [&] { std::string t; for (auto& l : LinesOf(u"CCloudFileBrowserDlg::")) t += std::string(l.begin(), l.end()) + "\n"; return t; }();
    ASSERT_EQ(ops.UploadFile(empty.wstring()), 0);
    const std::wstring storedA = EncryptedName("a.txt.QUORV", profile_->nameKey);
    auto up = server_->Entry(kDropboxToken, "/Box/" + std::string(storedA.begin(), storedA.end()));
    ASSERT_TRUE(up);
    // The encrypted form is the 1024-byte header plus one byte per plain byte: 1024 + 11 for
    // "secret text".
    ASSERT_EQ(up->content.size(), 1024u + 11u);
    EXPECT_EQ(OracleDecrypt(up->content, levelKey), "secret text");
    // The cache copy beside the upload is the stored (encrypted) bytes under the stored name, not
    // the plain text.
    EXPECT_EQ(ReadAll(cache_ / storedA), up->content);
    const std::wstring storedE = EncryptedName("e.txt.QUORV", profile_->nameKey);
    auto upEmpty = server_->Entry(kDropboxToken, "/Box/" + std::string(storedE.begin(), storedE.end()));
    ASSERT_TRUE(upEmpty);
    // An empty file still gets its full 1024-byte header and no body.
    EXPECT_EQ(upEmpty->content.size(), 1024u);
    EXPECT_EQ(RowTexts(*m), (std::vector<std::wstring>{L"a.txt", L"e.txt", L"x"}));
    auto records = ChangeRecords(kDropboxToken, "Box");
    // Three change records: the rename and the two uploads.
    ASSERT_EQ(records.size(), 3u);
    bool renameSeen = false;
    for (const auto& r : records)
        if (r.find("\"action\" : 4") != std::string::npos) {
            renameSeen = true;
            // The rename's change record carries the stored encrypted name, not the typed "x".
            EXPECT_NE(r.find("\"new_name\" : \"" + std::string(storedX.begin(), storedX.end()) + "\""),
                      std::string::npos) << r;
        }
    EXPECT_TRUE(renameSeen);

    // Opening downloads the stored bytes into the cache under the decoded name with the suffix, and
    // opens the same file through the drive's cache box.
    // A folder stands in for the mounted cache box here (the test reads the real drive elsewhere):
    // the opener waits for the path to be there.
    const std::filesystem::path driveCache = dir / "drive" / "Cache";
    std::filesystem::create_directories(driveCache);
    // The file is written before the open because the opener waits for the path to exist under the
    // drive cache folder.
    std::ofstream(driveCache / "a.txt") << "seen through the drive";
    CloudFileOperations viaDrive(*m, Host(driveCache.wstring()));
    ASSERT_EQ(viaDrive.OpenFile(RowOf(*m, L"a.txt")), 0);
    // The download lands in the local cache as "a.txt.QUORV" with the stored bytes, while the
    // opener is handed the drive path below.
    EXPECT_EQ(ReadAll(cache_ / "a.txt.QUORV"), up->content);
    {
        EXPECT_EQ(opened_.Paths(), std::vector<std::string>{(driveCache / "a.txt").string()});
    }

    // No key pair for level 3: nothing uploaded, no record.
    m->SelectNode(m->Roots()[1].get());
    server_->ClearRequests();
    // Level 3 has no key pair, so the upload fails with -1 before it uploads anything.
    EXPECT_EQ(ops.UploadFile(local.wstring()), -1);
    // Up to four requests are allowed for the gate's listings; nothing beyond those may be sent.
    EXPECT_TRUE(server_->Requests().size() <= 4u) << "only the gate's listings";
    EXPECT_FALSE(server_->Entry(kDropboxToken, "/Three/a.txt.QUORV"));

    // Level 0 with encrypted names: the plain file goes up under its encrypted name.
    m->SelectNode(m->Roots()[2].get());
    ASSERT_EQ(ops.UploadFile(local.wstring()), 0);
    const std::wstring plainStored = EncryptedName("a.txt", profile_->nameKey);
    auto plainUp = server_->Entry(kDropboxToken, "/Plain/" + std::string(plainStored.begin(), plainStored.end()));
    ASSERT_TRUE(plainUp);
    // Level 0 leaves the content plain even though the name is encrypted.
    EXPECT_EQ(plainUp->content, "secret text");
    EXPECT_EQ(RowTexts(*m), std::vector<std::wstring>{L"a.txt"});

    // The failed level-3 upload has no row; the open is recorded as "a.txt", without the suffix.
    EXPECT_EQ(Records(), (std::vector<std::string>{
                             "old.txt|x|/Box|5|1|", "a.txt||/Box|3|1|", "e.txt||/Box|3|1|",
                             "a.txt||/Box|1|1|", "a.txt||/Plain|3|1|"}));
}

TEST_F(CloudFileOperationsTest, TheStatusFileGatesEveryOperation)
{
    struct Case {
        const char* name;
        std::optional<std::string> status;
        bool runs;
    };
    // lastLoginTime is set to 1000 below. Only an update_time strictly later than that blocks the
    // operation; an equal time, unreadable text, a missing member or no status file all let it
    // run.
    const std::vector<Case> cases = {
        {"same time", std::string(R"({"update_time": 1000})"), true},
        {"later", std::string(R"({"update_time": 1001})"), false},
        {"not JSON", std::string("update_time=5000"), true},
        {"no member", std::string("{}"), true},
        {"no status file", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<fake::FakeCloudFile> files = {File("/Box/a.txt")};
        if (c.status) {
            auto f = File("/Box/~mount.status");
            f.content = *c.status;
            files.push_back(f);
        }
        // The server and its URLs are rebuilt per case so each case's fake holds only its own
        // status file.
        urls_.clear();
        server_.reset();
        StartCloud(files);
        profile_->strongBox.clear();
        profile_->cldtkn.clear();
        AddBox("Box", "d", 0, 3);
        AddToken("d", 1, kDropboxToken);
        gateBoxes_.clear();
        auto m = Model();
        CloudFileOperations ops(*m, Host());
        m->LoadRootTreeItems();
        m->SelectNode(m->Roots()[0].get());
        // Set after loading, before the delete, so the gate compares the status file against 1000
        // at operation time.
        m->lastLoginTime = 1000;
        EXPECT_EQ(ops.DeleteFile(0), c.runs ? 0 : -1);
        EXPECT_EQ(server_->Entry(kDropboxToken, "/Box/a.txt").has_value(), !c.runs);
        // A blocked operation calls showStatusChanged exactly once; an allowed one never calls it.
        EXPECT_EQ(gateBoxes_.size(), c.runs ? 0u : 1u);
    }
}

TEST_F(CloudFileOperationsTest, UnsafeNamesAreRefusedBeforeAnythingIsWritten)
{
    // Encrypting "../evil.txt" puts a name into the cloud that decodes to a relative path leading
    // up a level.
    const std::wstring evil = EncryptedName("../evil.txt", profile_->nameKey);
    StartCloud({File("/Box/" + std::string(evil.begin(), evil.end())), File("/Box/ok.txt")});
    AddBox("Box", "d", 0, 3, true);
    AddToken("d", 1, kDropboxToken);
    auto m = Model();
    CloudFileOperations ops(*m, Host());
    m->LoadRootTreeItems();
    m->SelectNode(m->Roots()[0].get());
    // The crafted name decodes to "../evil.txt"; opening or saving it writes nothing.
    ASSERT_EQ(RowTexts(*m), std::vector<std::wstring>{L"../evil.txt"});
    EXPECT_EQ(ops.OpenFile(0), -1);
    EXPECT_EQ(ops.SaveFile(0), -1);
    // Cleared after the open and save, so the empty check below covers the create-folder and
    // rename calls only.
    server_->ClearRequests();
    // A slash, ".", ".." and an empty name are each refused by both create folder and rename,
    // before any request is sent.
    for (const std::wstring& typed : {std::wstring(L"a/b"), std::wstring(L".."), std::wstring(L"."), std::wstring()}) {
        SCOPED_TRACE(std::string(typed.begin(), typed.end()));
        EXPECT_EQ(ops.CreateFolder(typed), -1);
        EXPECT_EQ(ops.RenameFile(0, typed), -1);
    }
    EXPECT_TRUE(server_->Requests().empty());
    EXPECT_TRUE(Records().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "local" / "evil.txt"));
    // The cache may not exist at all, but if it does it must be empty.
    EXPECT_FALSE(std::filesystem::exists(cache_) && !std::filesystem::is_empty(cache_));
}

TEST_F(CloudFileOperationsTest, ASignOutDuringTheDownloadLeavesNothingBehind)
{
    StartCloud({File("/Box/a.txt"), Folder("/Box/~Tarvel_MetaData")});
    AddBox("Box", "d", 0, 3);
    AddToken("d", 1, kDropboxToken);
    // A runner that requests the model's close just before running a download. The download then
    // runs against a model that is closing.
    struct SignOutRunner : CloudJobRunner {
        CloudBrowserModel* model = nullptr;
        bool destroyed = false;
        void RunJob(CloudWorkJob& job) override
        {
            // Only Download jobs trigger the close, and only once `model` is set.
            if (job.op == CloudWorkOp::Download && model) model->RequestClose([this] { destroyed = true; });
            job.Run();
        }
    } runner;
    auto m = Model(&runner);
    CloudFileOperations ops(*m, Host());
    m->LoadRootTreeItems();
    m->SelectNode(m->Roots()[0].get());
    // The model is attached only after the listing, so the close can only be triggered by the
    // open's download, not by the listing jobs.
    runner.model = m.get();
    // The open must fail, leaving no cache file, no access record and no change record.
    EXPECT_NE(ops.OpenFile(0), 0);
    EXPECT_FALSE(std::filesystem::exists(cache_ / "a.txt"));
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(ChangeRecords(kDropboxToken, "Box").empty());
}

TEST_F(CloudFileOperationsTest, AddToPersonalSafeWritesTheEncryptedFormatUnderAnEncryptedName)
{
    const Bytes personalKey = oracle::Pattern(32, 0x5a);
    // The personal key must be registered for the account before saving into the personal safe.
    ASSERT_TRUE(SetUserPersonalKey(kAccount, personalKey.data()));
    const Bytes levelKey = oracle::Pattern(32, 0x11);
    RoleKeyPair pair;
    pair.keyalgo = kKeyAlgoAes;
    pair.keylen = 32;
    pair.key_level = 2;
    pair.prikey = oracle::Base64(levelKey);
    profile_->rolekeypairs.push_back(pair);
    auto plain = File("/Plain/p.txt");
    plain.content = "0123456789";
    StartCloud({plain, Folder("/Enc")});
    AddBox("Plain", "d", 0, 3);
    AddBox("Enc", "d", 2, 3);
    AddToken("d", 1, kDropboxToken);
    const std::filesystem::path local = dir / "a.txt";
    std::ofstream(local) << "level two";
    // The personal safe folder is local/MySafebox/<account> under the fixture folder; saved files
    // land there under encrypted names.
    const std::filesystem::path safe = dir / "local" / "MySafebox" / kAccount;
    auto m = Model();
    CloudFileOperations ops(*m, Host());
    m->LoadRootTreeItems();

    // A plain file: the header for the personal level and the content, under "p.txt.QUORV" encrypted.
    m->SelectNode(m->Roots()[0].get());
    ASSERT_EQ(RowTexts(*m), std::vector<std::wstring>{L"p.txt"});
    const std::wstring name = EncryptedName("p.txt.QUORV", profile_->nameKey);
    const std::filesystem::path target = safe / name;
    std::filesystem::create_directories(safe);
    // A file already under the target name, so the save must replace it.
    std::ofstream(target) << "an older file of that name";
    ASSERT_EQ(ops.SaveFile(0), 0);
    const std::string stored = ReadAll(target);
    // 1024 header bytes plus 10 content bytes for "0123456789".
    ASSERT_EQ(stored.size(), 1034u);
    EXPECT_EQ(OracleDecrypt(stored, personalKey), "0123456789");
    EXPECT_EQ(static_cast<unsigned char>(stored[60]), 255) << "the personal level";

    // A write that fails keeps the file there intact and leaves nothing beside it: the file-size
    // limit stops the new file short (a failure even for root).
    {
        // 100 bytes is below the 1034 the new file needs, so its write fails even though the
        // download succeeded.
        ScopedFileSizeLimit limit(100);
        // The save still returns 0, because the failure is only logged.
        EXPECT_EQ(ops.SaveFile(0), 0) << "the download stands; the write is logged";
    }
    EXPECT_EQ(ReadAll(target), stored);
    EXPECT_FALSE(LinesOf(u"CCloudFileBrowserDlg::CloudSaveFile").empty());
    // Only the earlier file remains in the safe folder: the failed write leaves no extra file
    // beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(safe), {}), 1);

    // A file that came encrypted keeps its level's slot and gains the personal key in slot 2.
    m->SelectNode(m->Roots()[1].get());
    ASSERT_EQ(ops.UploadFile(local.wstring()), 0);
    ASSERT_EQ(RowTexts(*m), std::vector<std::wstring>{L"a.txt"});
    ASSERT_EQ(ops.SaveFile(0), 0);
    const std::string copied = ReadAll(safe / EncryptedName("a.txt.QUORV", profile_->nameKey));
    // 1024 + 9 for "level two"; the content stays decryptable with the level key through slot 1.
    ASSERT_EQ(copied.size(), 1024u + 9u);
    EXPECT_EQ(OracleDecrypt(copied, levelKey), "level two");
    const Bytes header = Slice(copied, 0, 1024);
    // Slot 2 (bytes 99 to 130) unwrapped with the personal key yields the same file key as slot 1
    // unwrapped with the level key.
    EXPECT_EQ(oracle::AesCbcZeroIv(personalKey, Bytes(header.begin() + 99, header.begin() + 131), false),
              oracle::AesCbcZeroIv(levelKey, Bytes(header.begin() + 64, header.begin() + 96), false));
    // Slot 2 (key type, length and wrapped key, bytes 96 to 130) is all that changed.
    auto cloudCopy = server_->Entry(kDropboxToken, "/Enc/a.txt.QUORV");
    ASSERT_TRUE(cloudCopy);
    ASSERT_EQ(cloudCopy->content.size(), copied.size());
    // Every byte outside 96 to 130 must match the cloud copy, so the header's other slots and the
    // body are carried over unchanged.
    for (std::size_t i = 0; i < copied.size(); ++i) {
        if (i < 96 || i >= 131) {
            ASSERT_EQ(copied[i], cloudCopy->content[i]) << "byte " << i;
        }
    }
    EXPECT_EQ(static_cast<unsigned char>(copied[96]), 20) << "the personal key's type";
    // Save, upload, save; the size-limited save added no row. Saves are recorded under the name
    // with the suffix.
    EXPECT_EQ(Records(), (std::vector<std::string>{"p.txt.QUORV||/Plain|1|1|", "a.txt||/Enc|3|1|",
                                                   "a.txt.QUORV||/Enc|1|1|"}));
}

TEST_F(CloudFileOperationsTest, ARecordWhoseMillisecondIsTakenLandsOneLater)
{
    StartCloud({File("/Box/a.txt"), File("/Box/b.txt")});
    AddBox("Box", "d", 0, 3);
    AddToken("d", 1, kDropboxToken);
    // A fixed clock makes every record claim the same millisecond that the row inserted below
    // already holds.
    constexpr long long kTime = 1700000000123;
    ASSERT_EQ(SqliteOracle(db_).Exec("INSERT INTO accessLog VALUES (1700000000123, 'other', '', '/', 1, 1, 0, '')"),
              SQLITE_OK);
    auto m = Model();
    auto host = Host();
    host.clock = [] { return kTime; };
    CloudFileOperations ops(*m, host);
    m->LoadRootTreeItems();
    m->SelectNode(m->Roots()[0].get());
    // The first delete removes a.txt, so row 0 is then b.txt for the second delete.
    ASSERT_EQ(ops.DeleteFile(0), 0);
    ASSERT_EQ(ops.DeleteFile(0), 0);
    SqliteOracle o(db_);
    // A taken millisecond is moved one later: 1700000000123 is taken, so a.txt gets ...124, and
    // b.txt, finding ...124 taken, gets ...125.
    EXPECT_EQ(o.Rows("SELECT accessTime, fileName FROM accessLog ORDER BY accessTime"),
              (std::vector<std::string>{"1700000000123|other", "1700000000124|a.txt", "1700000000125|b.txt"}));
}

TEST_F(CloudFileOperationsTest, TheChangeRecordFileIsPrivateAndAFailedWriteUploadsNothing)
{
    const std::filesystem::path run = dir / "change-records";
    std::filesystem::create_directories(run);
    {
        // While XDG_RUNTIME_DIR points at `run`, the private temp file goes into a fresh folder
        // directly under it.
        ScopedEnv runtime("XDG_RUNTIME_DIR", run.string());
        std::string folder;
        std::string file;
        ASSERT_EQ(platform::sys::WritePrivateTempFile("~alice_PCAgent_1", "{}\n", folder, file), 0);
        EXPECT_EQ(std::filesystem::path(folder).parent_path(), run);
        EXPECT_EQ(file, folder + "/~alice_PCAgent_1");
        // The folder grants the owner everything and others nothing.
        EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
        EXPECT_EQ(ReadAll(file), "{}\n");
        platform::sys::RemovePrivateTempFile(folder, file);
        // Removing the file also removes its folder, leaving the runtime folder empty.
        EXPECT_TRUE(std::filesystem::is_empty(run));
        // A name holding "../" is refused with a nonzero return and creates nothing.
        EXPECT_NE(platform::sys::WritePrivateTempFile("../x", "{}", folder, file), 0);
        EXPECT_TRUE(std::filesystem::is_empty(run));
    }

    StartCloud({File("/Box/a.txt"), Folder("/Box/~Tarvel_MetaData")});
    AddBox("Box", "d", 0, 3);
    AddToken("d", 1, kDropboxToken);
    // Points the runtime folder at a path that does not exist, so the change record cannot be
    // written.
    ScopedEnv missing("XDG_RUNTIME_DIR", (dir / "no-such-folder").string());
    auto m = Model();
    CloudFileOperations ops(*m, Host());
    m->LoadRootTreeItems();
    m->SelectNode(m->Roots()[0].get());
    // The delete still succeeds with its access record; no change record is uploaded, and the
    // failure is logged under SetModifiedFile.
    EXPECT_EQ(ops.DeleteFile(0), 0) << "the change stands without its record";
    EXPECT_FALSE(server_->Entry(kDropboxToken, "/Box/a.txt"));
    EXPECT_TRUE(ChangeRecords(kDropboxToken, "Box").empty());
    EXPECT_EQ(Records().size(), 1u);
    EXPECT_FALSE(LinesOf(u"CCloudFileBrowserDlg::SetModifiedFile").empty());
}

TEST_F(CloudFileOperationsTest, TheChangeRecordIsNamedByTheHostClockAndAPlantedLinkIsNotFollowed)
{
    // With the host's clock the record's name is known in advance: a link planted under that name in
    // the runtime folder must not take the write elsewhere.
    const std::filesystem::path run = dir / "runtime";
    std::filesystem::create_directories(run);
    ScopedEnv runtime("XDG_RUNTIME_DIR", run.string());
    const std::filesystem::path victim = dir / "victim.txt";
    std::ofstream(victim) << "precious";
    // The record's file name is "~<account>_PCAgent_" followed by the host clock, so the fixed
    // clock makes it predictable.
    const std::string name = "~" + std::string(kAccount) + "_PCAgent_1700000000123";
    std::filesystem::create_symlink(victim, run / name);
    StartCloud({File("/Box/a.txt"), Folder("/Box/~Tarvel_MetaData")});
    AddBox("Box", "d", 0, 3);
    AddToken("d", 1, kDropboxToken);
    auto m = Model();
    auto host = Host();
    host.clock = [] { return 1700000000123LL; };
    CloudFileOperations ops(*m, host);
    m->LoadRootTreeItems();
    m->SelectNode(m->Roots()[0].get());
    // The delete must upload the record without writing through the link to the victim file.
    ASSERT_EQ(ops.DeleteFile(0), 0);
    auto record = server_->Entry(kDropboxToken, "/Box/~Tarvel_MetaData/" + name);
    ASSERT_TRUE(record);
    EXPECT_NE(record->content.find("\"name\" : \"a.txt\""), std::string::npos) << record->content;
    EXPECT_EQ(ReadAll(victim), "precious");
    // Only the planted link is left: the private folder and its file went after the upload.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(run)) left.push_back(e.path().filename().string());
    // After the upload, the runtime folder holds only the planted link; the private folder and the
    // record file it held are gone.
    EXPECT_EQ(left, std::vector<std::string>{name});
    EXPECT_TRUE(std::filesystem::is_symlink(run / name));
}

TEST_F(CloudFileOperationsTest, NamesPlantedBesideTheCacheFileAreNeitherFollowedNorRead)
{
    // The cache copy is written to a new file beside its target first, under a name nobody can
    // guess. Another user who plants what a guessable name would have been (a link to carry the
    // bytes elsewhere, a file of theirs to read them from) gets nothing, and loses nothing.
    auto file = File("/Box/a.txt");
    file.content = "from the cloud";
    StartCloud({file});
    AddBox("Box", "d", 0, 3);
    AddToken("d", 1, kDropboxToken);
    const std::filesystem::path victim = dir / "victim.txt";
    std::ofstream(victim) << "precious";
    std::filesystem::create_directories(cache_);
    // The link uses the name a guess from the process id would give, and the plain file uses the
    // bare prefix. Neither may be used for the cache copy.
    const std::string pid = std::to_string(::getpid());
    const std::filesystem::path link = cache_ / ("a.txt.tarvel-" + pid);
    const std::filesystem::path planted = cache_ / "a.txt.tarvel-";
    std::filesystem::create_symlink(victim, link);
    std::ofstream(planted) << "theirs";
    auto m = Model();
    CloudFileOperations ops(*m, Host());
    m->LoadRootTreeItems();
    m->SelectNode(m->Roots()[0].get());
    // The open must still succeed and put the cloud content at cache/a.txt.
    EXPECT_EQ(ops.OpenFile(0), 0);
    EXPECT_EQ(ReadAll(cache_ / "a.txt"), "from the cloud");
    EXPECT_EQ(ReadAll(victim), "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadAll(planted), "theirs");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(cache_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // Exactly the copy and the two planted names remain, so the temporary file the copy went
    // through is gone.
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "a.txt.tarvel-", "a.txt.tarvel-" + pid}))
        << "no new file left beside the copy";
}

TEST_F(CloudFileOperationsTest, AFolderNameAlreadyThereOrAFolderRenameSendsNothing)
{
    StartCloud({Folder("/Box/Docs"), File("/Box/a.txt")});
    AddBox("Box", "d", 0, 3);
    AddToken("d", 1, kDropboxToken);
    auto m = Model();
    CloudFileOperations ops(*m, Host());
    m->LoadRootTreeItems();
    m->SelectNode(m->Roots()[0].get());
    ASSERT_EQ(RowTexts(*m), (std::vector<std::wstring>{L"Docs", L"a.txt"}));
    server_->ClearRequests();
    // "DOCS" differs from the existing "Docs" only in case, yet it is refused as already there.
    EXPECT_EQ(ops.CreateFolder(L"DOCS"), -1);
    EXPECT_EQ(ops.RenameFile(RowOf(*m, L"Docs"), L"Other"), -1);
    // The only requests allowed are the gate's listings; neither the create nor the rename reaches
    // the service.
    for (const auto& r : server_->Requests())
        EXPECT_EQ(r.target, "/2/files/list_folder") << "only the gate's listings";
    EXPECT_TRUE(server_->Entry(kDropboxToken, "/Box/Docs"));
    EXPECT_FALSE(server_->Entry(kDropboxToken, "/Box/Other"));
    EXPECT_TRUE(Records().empty());
}

TEST_F(CloudFileOperationsTest, CraftedCloudNamesWriteNothingOutsideTheCache)
{
    // Names that decode to something that cannot be one file name in the cache folder.
    const std::vector<std::string> crafted = {"../up.txt", "sub/in.txt", "..", "/abs.txt"};
    std::vector<fake::FakeCloudFile> files;
    for (const auto& name : crafted) {
        const std::wstring stored = EncryptedName(name, profile_->nameKey);
        files.push_back(File("/Box/" + std::string(stored.begin(), stored.end())));
    }
    StartCloud(files);
    AddBox("Box", "d", 0, 3, true);
    AddToken("d", 1, kDropboxToken);
    auto m = Model();
    CloudFileOperations ops(*m, Host());
    m->LoadRootTreeItems();
    m->SelectNode(m->Roots()[0].get());
    // All four crafted entries still appear as rows; refusal happens only at open or save.
    ASSERT_EQ(m->Rows().size(), crafted.size()) << "the browser lists them";
    for (std::size_t row = 0; row < m->Rows().size(); ++row) {
        SCOPED_TRACE(row);
        // Each row is refused by both open and save, and nothing is written outside the cache or
        // inside it.
        EXPECT_EQ(ops.OpenFile(static_cast<int>(row)), -1);
        EXPECT_EQ(ops.SaveFile(static_cast<int>(row)), -1);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "local" / "up.txt"));
    EXPECT_FALSE(std::filesystem::exists(cache_ / "sub"));
    EXPECT_FALSE(std::filesystem::exists(cache_) && !std::filesystem::is_empty(cache_));
    EXPECT_TRUE(Records().empty());
}
