// Uploads, downloads and the header argument of the Dropbox client against the fake cloud server.

#include <json/json.h>

#include <random>

#include "tests/cloud/CloudFixture.h"

using namespace tarvel::test;
using tarvel::fake::CloudRole;
using tarvel::fake::FakeCloudFailure;
using tarvel::fake::FakeCloudRequest;

namespace {

// Gives the same bytes for the same seed, taking the low 8 bits of each mt19937 draw, so a failing
// case can be rerun with the same content.
std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// Parses the Dropbox-API-Arg header as JSON. A parse failure is recorded against the test along
// with the raw header, and the Value is returned as parsed so far.
Json::Value Arg(const FakeCloudRequest& r)
{
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(r.Header("Dropbox-API-Arg"), v)) << r.Header("Dropbox-API-Arg");
    return v;
}

}  // namespace

class DropboxTransferTest : public CloudTest {};

TEST(DropboxArg, EscapedForAHeader)
{
    struct Case {
        std::wstring in;
        std::wstring out;
    };
    const Case cases[] = {
        {L"abc \"q\" \\ /", L"abc \"q\" \\ /"},
        {L"\u00e9", L"\\u00e9"},
        {L"\u65e5", L"\\u65e5"},
        {L"\U0001F600", L"\\ud83d\\ude00"},
        {L"\x7f~", L"\\u007f~"},
        {L"\uABCD", L"\\uabcd"},
    };
    for (const Case& c : cases) {
        std::wstring out = L"stale";
        EscapeApiArgHeader(c.in, out);
        EXPECT_EQ(out, c.out);
    }
}

TEST_F(DropboxTransferTest, DownloadArgumentsSurviveEveryCharacter)
{
    struct Case {
        std::wstring name;
        std::string utf8;
        std::string header;  // the argument as it travels
    };
    // 300 characters check that a long argument arrives uncut.
    const std::string longName(300, 'n');
    const Case cases[] = {
        {L"\u00e9.txt", "\xc3\xa9.txt", R"({"path":"/Box/\u00e9.txt"})"},
        {L"\u65e5.txt", "\xe6\x97\xa5.txt", R"({"path":"/Box/\u65e5.txt"})"},
        {L"\U0001F600.txt", "\xf0\x9f\x98\x80.txt", R"({"path":"/Box/\ud83d\ude00.txt"})"},
        {L"a\"b.txt", "a\"b.txt", R"({"path":"/Box/a\"b.txt"})"},
        {L"a\\b.txt", "a\\b.txt", R"({"path":"/Box/a\\b.txt"})"},
        {L"a\x7f.txt", "a\x7f.txt", R"({"path":"/Box/a\u007f.txt"})"},
        {W(longName), longName, "{\"path\":\"/Box/" + longName + "\"}"},
    };
    std::vector<tarvel::fake::FakeCloudFile> files;
    for (const Case& c : cases) files.push_back(File("/Box/" + c.utf8, "content of " + c.utf8));
    Start(files);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        server_->ClearRequests();
        auto api = Client();
        std::int64_t size = 0;
        BYTE* buffer = nullptr;
        ASSERT_EQ(api->Download(L"/Box/" + c.name, size, buffer), 0) << api->errorText;
        // The caller owns the buffer Download returns; the test frees it with delete[].
        std::unique_ptr<BYTE[]> owned(buffer);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(size)), "content of " + c.utf8);
        const auto requests = server_->Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].role, CloudRole::DropboxContent);
        EXPECT_EQ(requests[0].target, "/2/files/download");
        EXPECT_EQ(requests[0].Header("Dropbox-API-Arg"), c.header);
        EXPECT_EQ(requests[0].argPath, "/Box/" + c.utf8) << "the fake reads the path back";
        EXPECT_EQ(requests[0].Header("Authorization"), std::string("Bearer ") + kToken);
    }
}

TEST_F(DropboxTransferTest, DownloadsHandTheBytesOver)
{
    // 1 MiB of random bytes covers every byte value. The 5 GiB pattern file exists only to be
    // refused.
    const std::string random = RandomBytes(1 << 20, 7);
    tarvel::fake::FakeCloudFile big;
    big.path = "/huge.bin";
    big.pattern = true;
    big.size = 5ll << 30;
    Start({File("/empty", ""), File("/random.bin", random), File("/page.html", "<html><body>half a page"), big});
    auto api = Client();
    struct Case {
        const wchar_t* path;
        const std::string* expected;
    };
    const std::string page = "<html><body>half a page";
    for (const Case& c : {Case{L"/random.bin", &random}, Case{L"/page.html", &page}}) {
        std::int64_t size = -1;
        BYTE* buffer = nullptr;
        ASSERT_EQ(api->Download(c.path, size, buffer), 0) << api->errorText;
        std::unique_ptr<BYTE[]> owned(buffer);
        ASSERT_EQ(size, static_cast<std::int64_t>(c.expected->size()));
        EXPECT_TRUE(std::memcmp(buffer, c.expected->data(), c.expected->size()) == 0);
    }

    // An empty file returns 0 and size 0 without touching buffer, so the sentinel's address must
    // remain.
    BYTE sentinel = 0;
    BYTE* buffer = &sentinel;
    std::int64_t size = -1;
    EXPECT_EQ(api->Download(L"/empty", size, buffer), 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(buffer, &sentinel) << "an empty file leaves the pointer";

    size = -1;
    // The 5 GiB file gives ERROR_NOT_ENOUGH_MEMORY and leaves both buffer and size untouched. A
    // missing path and "/" give the service's 409.
    EXPECT_EQ(api->Download(L"/huge.bin", size, buffer), static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(buffer, &sentinel);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(api->Download(L"/missing", size, buffer), 409);
    EXPECT_EQ(api->errorText, L"path/not_found/..");
    EXPECT_EQ(api->Download(L"/", size, buffer), 409);
}

// Chunks are 4 MiB. An empty file still opens a session with an empty start, and exactly 4 MiB
// fits in the start alone. 10 MiB needs the start plus appends at offsets 4 and 8 MiB, the last
// one 2 MiB. Every upload ends with a finish that has no body.
TEST_F(DropboxTransferTest, UploadSessionsGoInChunksAndCheckTheirOffsets)
{
    Start({File("/Box/taken.txt", "old")});
    constexpr std::int64_t MiB = 1 << 20;
    struct Case {
        std::int64_t size;
        std::vector<std::int64_t> appendOffsets;
        std::vector<std::int64_t> chunkSizes;  // start, then each append
    };
    const Case cases[] = {
        {0, {}, {0}},
        {4 * MiB, {}, {4 * MiB}},
        {10 * MiB, {4 * MiB, 8 * MiB}, {4 * MiB, 4 * MiB, 2 * MiB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        server_->ClearRequests();
        const std::string bytes = RandomBytes(static_cast<size_t>(c.size), static_cast<unsigned>(c.size));
        const std::string name = "up" + std::to_string(c.size) + ".bin";
        auto local = LocalFile(name, bytes);
        auto api = Client();
        ASSERT_EQ(api->UploadFile(L"/Box", local.wstring()), 0) << api->errorText;
        const auto requests = server_->Requests();
        ASSERT_EQ(requests.size(), c.chunkSizes.size() + 1);
        EXPECT_EQ(requests.front().target, "/2/files/upload_session/start");
        EXPECT_EQ(requests.front().Header("Dropbox-API-Arg"), "{\"close\":false}");
        // The start comes first and the appends follow it, so chunkSizes[i] belongs to request i.
        for (size_t i = 0; i < c.chunkSizes.size(); ++i) {
            EXPECT_EQ(requests[i].bodySize, c.chunkSizes[i]);
            EXPECT_EQ(requests[i].Header("Content-Length"), std::to_string(c.chunkSizes[i]));
            EXPECT_EQ(requests[i].Header("Content-Type"), "application/octet-stream");
        }
        for (size_t i = 0; i < c.appendOffsets.size(); ++i) {
            EXPECT_EQ(requests[i + 1].target, "/2/files/upload_session/append_v2");
            EXPECT_EQ(Arg(requests[i + 1])["cursor"]["offset"].asInt64(), c.appendOffsets[i]);
        }
        const FakeCloudRequest& finish = requests.back();
        EXPECT_EQ(finish.target, "/2/files/upload_session/finish");
        EXPECT_EQ(finish.bodySize, 0);
        const std::string sessionId = Arg(requests.front().body.empty() ? finish : finish)["cursor"]["session_id"].asString();
        // The finish argument must be exact JSON with sorted keys, mode "add", and an offset equal
        // to the whole file size.
        EXPECT_EQ(finish.Header("Dropbox-API-Arg"),
                  "{\"commit\":{\"autorename\":false,\"mode\":\"add\",\"mute\":false,\"path\":\"/Box/" + name +
                      "\"},\"cursor\":{\"offset\":" + std::to_string(c.size) + ",\"session_id\":\"" + sessionId + "\"}}");
        auto stored = server_->Entry(kToken, "/Box/" + name);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->size, c.size);
        EXPECT_EQ(stored->sha256, Sha256Hex(bytes));
        CloudItem last;
        // GetLastItem describes the committed file: its full path as id, its base name, a file
        // kind and the uploaded size.
        api->GetLastItem(last);
        EXPECT_EQ(last.id, W("/Box/" + name));
        EXPECT_EQ(last.name, W(name));
        EXPECT_FALSE(last.isFolder);
        EXPECT_EQ(last.size, c.size);
    }

    // "add" onto a name that is taken is refused; an update overwrites.
    auto taken = LocalFile("taken.txt", "new bytes");
    auto api = Client();
    EXPECT_EQ(api->UploadFile(L"/Box", taken.wstring()), 409);
    EXPECT_EQ(api->errorText, L"path/conflict/file/..");
    EXPECT_EQ(server_->Entry(kToken, "/Box/taken.txt")->content, "old");
    // The path given differs in case from the stored one; the overwrite still lands on that entry,
    // and the last request's commit mode is "overwrite".
    EXPECT_EQ(api->UpdateFile(L"/box/TAKEN.txt", taken.wstring()), 0) << api->errorText;
    EXPECT_EQ(server_->Entry(kToken, "/Box/taken.txt")->content, "new bytes");
    EXPECT_EQ(Arg(server_->Requests().back())["commit"]["mode"].asString(), "overwrite");

    // A session the service lost count of ends at the failing append; nothing is committed.
    server_->ClearRequests();
    // The first append fails, so only the start and that append reach the server, and no file is
    // created.
    FakeCloudFailure wrongOffset;
    wrongOffset.role = CloudRole::DropboxContent;
    wrongOffset.path = "/2/files/upload_session/append_v2";
    wrongOffset.nth = 1;
    wrongOffset.status = 409;
    wrongOffset.body = R"({"error_summary":"incorrect_offset/..","error":{".tag":"incorrect_offset","correct_offset":1}})";
    server_->AddFailure(wrongOffset);
    auto ten = LocalFile("ten.bin", RandomBytes(10 * MiB, 3));
    EXPECT_EQ(api->UploadFile(L"/Box", ten.wstring()), 409);
    EXPECT_EQ(api->errorText, L"incorrect_offset/..");
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 2u) << "no finish after the failure";
    EXPECT_FALSE(server_->Entry(kToken, "/Box/ten.bin"));

    // Missing local files give their Win32 code and leave the text.
    api->errorText = L"before";
    EXPECT_EQ(api->UploadFile(L"/Box", (dir_ / "absent.bin").wstring()), static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(api->errorText, L"before");
}

// Calls the session steps one by one. After a 10-byte start the fake counts 10 bytes, so an append
// at 5 and a finish at 11 are refused, and an unknown id gives not_found. Only an append at 10
// followed by a finish at 20 commits the two copies.
TEST_F(DropboxTransferTest, TheFakeChecksSessionOffsetsItself)
{
    Start();
    auto api = Client();
    const std::string chunk = "0123456789";
    std::wstring session;
    ASSERT_EQ(api->DropboxUploadSessionStart(10, reinterpret_cast<const BYTE*>(chunk.data()), session), 0);
    EXPECT_EQ(api->DropboxUploadSessionAppend(session, 5, 10, reinterpret_cast<const BYTE*>(chunk.data())), 409);
    EXPECT_EQ(api->errorText, L"incorrect_offset/..");
    EXPECT_EQ(api->DropboxUploadSessionAppend(L"unknown", 10, 10, reinterpret_cast<const BYTE*>(chunk.data())), 409);
    EXPECT_EQ(api->errorText, L"not_found/..");
    EXPECT_EQ(api->DropboxUploadSessionFinish(L"/f", session, 11, false), 409);
    EXPECT_EQ(api->errorText, L"lookup_failed/incorrect_offset/..");
    EXPECT_EQ(api->DropboxUploadSessionFinish(L"/f", L"unknown", 10, false), 409);
    EXPECT_EQ(api->errorText, L"lookup_failed/not_found/..");
    ASSERT_EQ(api->DropboxUploadSessionAppend(session, 10, 10, reinterpret_cast<const BYTE*>(chunk.data())), 0);
    ASSERT_EQ(api->DropboxUploadSessionFinish(L"/f", session, 20, false), 0) << api->errorText;
    EXPECT_EQ(server_->Entry(kToken, "/f")->content, chunk + chunk);

    // A 429 on start, sent with a Retry-After of 3, comes back as the result with its summary
    // text.
    FakeCloudFailure busy;
    busy.role = CloudRole::DropboxContent;
    busy.path = "/2/files/upload_session/start";
    busy.status = 429;
    busy.retryAfter = 3;
    busy.body = R"({"error_summary":"too_many_write_operations/..","error":{"reason":{".tag":"too_many_write_operations"}}})";
    server_->AddFailure(busy);
    EXPECT_EQ(api->DropboxUploadSessionStart(10, reinterpret_cast<const BYTE*>(chunk.data()), session), 429);
    EXPECT_EQ(api->errorText, L"too_many_write_operations/..");
}

// The observer fires when the fake receives the start, whose body already holds the first 4 MiB.
// Cutting the file to 5 MiB then makes the next 4 MiB read come up short. The upload stops with
// ERROR_HANDLE_EOF, and no append or finish goes out.
TEST_F(DropboxTransferTest, AFileThatShrinksDuringItsUploadIsNeverCommitted)
{
    Start();
    constexpr std::int64_t MiB = 1 << 20;
    const auto local = LocalFile("shrinks.bin", RandomBytes(10 * MiB, 11));
    // Cut the file while the service answers the session's start.
    server_->SetObserver([&](const FakeCloudRequest& r) {
        if (r.target == "/2/files/upload_session/start") std::filesystem::resize_file(local, 5 * MiB);
    });
    auto api = Client();
    EXPECT_EQ(api->UploadFile(L"/Box", local.wstring()), static_cast<int>(ERROR_HANDLE_EOF));
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u) << "neither the short chunk nor a finish went out";
    EXPECT_TRUE(server_->Entries(kToken).empty());
}

// A backslash in the name to be stored, whether from an upload's file name, a rename or a new
// folder, is refused with ERROR_INVALID_NAME and this message before any request. Only the local
// file's own name is checked, so a backslash in its folder passes. UpdateFile keeps the remote
// name, so the local name does not matter there.
TEST_F(DropboxTransferTest, ABackslashNameIsToldBeforeAnythingIsSentAndLocalPathsAreTakenAsTheyAre)
{
    Start({File("/Box/a.txt", "old")});
    const std::wstring told = L"The name \"x\\y.txt\" cannot be stored in Dropbox: it holds \"\\\".";
    auto api = Client();
    EXPECT_EQ(api->UploadFile(L"/Box", LocalFile("x\\y.txt", "bytes").wstring()), 123);  // ERROR_INVALID_NAME
    EXPECT_EQ(api->errorText, told);
    api->errorText.clear();
    EXPECT_EQ(api->Rename(L"/Box/a.txt", L"x\\y.txt"), 123);
    EXPECT_EQ(api->errorText, told);
    api->errorText.clear();
    EXPECT_EQ(api->CreateFolder(L"/Box", L"x\\y.txt"), 123);
    EXPECT_EQ(api->errorText, told);
    EXPECT_TRUE(server_->Requests().empty());
    // A backslash in a folder of the local path is part of that folder's name.
    std::filesystem::create_directory(dir_ / "in\\folder");
    ASSERT_EQ(api->UploadFile(L"/Box", LocalFile("in\\folder/plain.txt", "from the odd folder").wstring()), 0)
        << api->errorText;
    EXPECT_EQ(server_->Entry(kToken, "/Box/plain.txt")->content, "from the odd folder");
    ASSERT_EQ(api->UpdateFile(L"/Box/a.txt", LocalFile("new\\bytes.bin", "replaced").wstring()), 0) << api->errorText;
    EXPECT_EQ(server_->Entry(kToken, "/Box/a.txt")->content, "replaced");
}
