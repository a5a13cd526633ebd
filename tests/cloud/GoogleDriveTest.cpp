// The Google Drive client against the fake cloud server over real TLS on loopback.

#include <chrono>
#include <cstring>
#include <random>

#include "cloud/GoogleDriveApi.h"
#include "platform/win/Utf8.h"
#include "tests/cloud/CloudFixture.h"

using namespace tarvel::test;
using tarvel::fake::CloudRole;
using tarvel::fake::FakeCloudFailure;
using tarvel::fake::FakeCloudFile;
using tarvel::fake::FakeCloudRequest;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// This is the Authorization value every Drive request must carry while the fixture's access token
// is in use.
const std::string kBearer = std::string("Bearer ") + kToken;

// The mime type stays empty unless one is given. ItemsCarryWhatTheServiceReports passes a Google
// document type to get an item that has no download URL.
FakeCloudFile DriveFile(const std::string& path, const std::string& id, const std::string& content,
                        const std::string& mime = "")
{
    FakeCloudFile f;
    f.path = path;
    f.googleId = id;
    f.content = content;
    f.mimeType = mime;
    return f;
}

// A folder is a file with no content that has the folder flag set.
FakeCloudFile DriveFolder(const std::string& path, const std::string& id)
{
    FakeCloudFile f = DriveFile(path, id, "");
    f.folder = true;
    return f;
}

// nth chooses which matching request gets the canned reply. Below, 3 fails only the third listing
// page, while 0 answers every match: a repeated nextLink gets the same body twice. A path of
// /drive/v2/files also catches listing targets that carry a query.
FakeCloudFailure ApiReply(const std::string& path, int status, const std::string& body, int nth = 0)
{
    FakeCloudFailure f;
    f.role = CloudRole::GoogleApi;
    f.path = path;
    f.nth = nth;
    f.status = status;
    f.body = body;
    return f;
}

// A file's modification time set to a known instant (UTC).
void SetModified(const std::filesystem::path& p, std::int64_t unixMs)
{
    using namespace std::chrono;
    // Unix milliseconds become a sys_time and then a file_clock time, so the upload's modifiedDate
    // can be compared as an exact string, milliseconds included.
    const sys_time<milliseconds> at{milliseconds(unixMs)};
    std::filesystem::last_write_time(p, file_clock::from_sys(at));
}

// 2024-02-29T13:14:15.678Z
constexpr std::int64_t kLeapInstantMs = 1709212455678;

// This rebuilds the client's JSON layout exactly: three-space indent, " : " between key and value,
// keys in the order shown, and a closing newline. Uploads are compared byte for byte, so any
// change in the client's writer must be mirrored here.
std::string StyledMetadata(const std::string& date, const std::string& parent, const std::string& title)
{
    return "{\n   \"modifiedDate\" : \"" + date + "\",\n   \"parents\" : [\n      {\n         \"id\" : \"" + parent +
           "\"\n      }\n   ],\n   \"title\" : \"" + title + "\"\n}\n";
}

// The body is multipart/related with the fixed boundary. Because the metadata already ends in a
// newline, a blank CRLF follows it before the next delimiter, and the closing delimiter ends in
// CRLF.
std::string Framed(const std::string& metadata, const std::string& bytes)
{
    return "--foo_bar_baz\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + metadata +
           "\r\n\r\n--foo_bar_baz\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--foo_bar_baz--\r\n";
}

}  // namespace

class GoogleDriveTest : public CloudTest {
protected:
    // This installs the single client id and secret pair that the token endpoint accepts, before
    // Start is called. The refresh test expects exactly this pair in the form body.
    void StartDrive(std::vector<FakeCloudFile> files = {}, int pageSize = 1000)
    {
        builtInClients_ = {{"730418265914.qxvbm.lrtkdnwzphysegfa.qwe", "Rk4TqW8zLm2PxVn7Hd5sBy3C"}};
        Start(std::move(files), pageSize);
    }
    // Each call gives a new client holding the given access token and the fixture's refresh token.
    // The "default" id and secret are what the refresh test sees replaced by the built-in pair.
    std::unique_ptr<CGoogleDriveApi> Drive(const std::string& token = kToken)
    {
        auto api = std::make_unique<CGoogleDriveApi>();
        api->SetAccessToken(W(token));
        api->SetOAuthCredentials(kRefreshAlice, "default", "default");
        return api;
    }
    // This filters the request log by role and keeps its order, so token exchanges and API calls
    // can be counted apart.
    std::vector<FakeCloudRequest> Of(CloudRole role) const
    {
        std::vector<FakeCloudRequest> out;
        for (const auto& r : server_->Requests())
            if (r.role == role) out.push_back(r);
        return out;
    }
};

// Each case clears the log, runs one operation on a new client and checks the single request it
// sends: method, target, the headers the client set itself (in order) and the body.
TEST_F(GoogleDriveTest, OperationsSendExactlyTheseRequests)
{
    StartDrive({DriveFolder("/Box", "box1"), DriveFile("/Box/a.txt", "a1", "abc")});
    const std::string folderBody = "{\n   \"mimeType\" : \"application/vnd.google-apps.folder\",\n   \"parents\" : [\n"
                                   "      {\n         \"id\" : \"box1\"\n      }\n   ],\n   \"title\" : \"caf\\u00e9\"\n}\n";
    struct Case {
        const char* what;
        std::function<int(CGoogleDriveApi&)> run;
        int result;
        const char* method;
        std::string target;
        Headers headers;
        std::string body;
    };
    // In the first page's query the spaces are plus signs and the quotes are literal. A page
    // reached through nextLink uses %20 and %27 instead, as the paging test shows.
    const std::string list = "/drive/v2/files?maxResults=500&q=trashed%3Dfalse+and+'";
    const Case cases[] = {
        {"ROOT is queried as root", [](CGoogleDriveApi& a) { std::list<CloudItem> l; return a.ListFolder(L"ROOT", l); },
         0, "GET", list + "root'+in+parents", {{"Authorization", kBearer}}, ""},
        {"a folder id with a quote and a backslash",
         [](CGoogleDriveApi& a) { std::list<CloudItem> l; return a.ListFolder(L"it's\\ & more", l); }, 0, "GET",
         list + "it%5C%27s%5C%5C%20%26%20more'+in+parents", {{"Authorization", kBearer}}, ""},
        {"metadata", [](CGoogleDriveApi& a) { CloudItem i; return a.GetMetadata(L"a1", i); }, 0, "GET",
         "/drive/v2/files/a1", {{"Authorization", kBearer}}, ""},
        {"an id cannot reach another resource", [](CGoogleDriveApi& a) { CloudItem i; return a.GetMetadata(L"a1/trash?x", i); },
         404, "GET", "/drive/v2/files/a1%2Ftrash%3Fx", {{"Authorization", kBearer}}, ""},
        {"rename", [](CGoogleDriveApi& a) { return a.Rename(L"a1", L"b.txt"); }, 0, "PUT", "/drive/v2/files/a1",
         {{"Authorization", kBearer}, {"Content-Length", "25"}, {"Content-Type", "application/json"}},
         "{\n   \"title\" : \"b.txt\"\n}\n"},
        {"create folder", [](CGoogleDriveApi& a) { return a.CreateFolder(L"box1", L"caf\u00e9"); }, 0, "POST",
         "/drive/v2/files",
         {{"Authorization", kBearer}, {"Content-Length", std::to_string(folderBody.size())},
          {"Content-Type", "application/json"}},
         folderBody},
        {"trash", [](CGoogleDriveApi& a) { return a.Delete(L"a1"); }, 0, "POST", "/drive/v2/files/a1/trash",
         {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", kBearer}, {"Content-Length", "0"}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_->ClearRequests();
        auto api = Drive();
        // The error text is printed only when the result does not match.
        EXPECT_EQ(c.run(*api), c.result) << api->errorText;
        const auto requests = server_->Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].role, CloudRole::GoogleApi);
        EXPECT_EQ(requests[0].method, c.method);
        EXPECT_EQ(requests[0].target, c.target);
        EXPECT_EQ(OwnHeaders(requests[0]), c.headers);
        EXPECT_EQ(requests[0].body, c.body);
    }
    // The cases act on one shared server in table order, rename before trash, so afterwards a1 is
    // both renamed and trashed.
    EXPECT_EQ(server_->DriveFile(kToken, "a1")->title, "b.txt");
    EXPECT_TRUE(server_->DriveFile(kToken, "a1")->trashed);

    // Nothing is sent for an update, which is not offered.
    server_->ClearRequests();
    auto api = Drive();
    // An update is refused on the client with its own code and kNotSupportedText, even for a local
    // path that does not exist.
    EXPECT_EQ(api->UpdateFile(L"a1", (dir_ / "x").wstring()), 50);
    EXPECT_EQ(api->errorText, CGoogleDriveApi::kNotSupportedText);
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(GoogleDriveTest, ItemsCarryWhatTheServiceReports)
{
    StartDrive({DriveFolder("/Box", "box1"), DriveFile("/Box/a.txt", "a1", "abcde"),
                DriveFile("/Box/Doc", "doc1", "", "application/vnd.google-apps.document")});
    auto api = Drive();
    // The list starts with one item. ListFolder appends to it rather than clearing it, so the
    // sentinel stays first and the total becomes three.
    std::list<CloudItem> items(1);
    items.front().name = L"kept";
    ASSERT_EQ(api->ListFolder(L"box1", items), 0) << api->errorText;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items.front().name, L"kept");
    std::map<std::wstring, CloudItem> byName;
    for (const CloudItem& i : items) byName[i.name] = i;
    EXPECT_EQ(byName[L"a.txt"].id, L"a1");
    EXPECT_EQ(byName[L"a.txt"].size, 5);
    EXPECT_FALSE(byName[L"a.txt"].isFolder);
    // extra holds the download URL taken from the reply, which points at the fake's https base.
    EXPECT_EQ(byName[L"a.txt"].extra, server_->Url(CloudRole::GoogleApi) + "/drive/v2/files/a1?alt=media&source=downloadUrl");
    EXPECT_TRUE(byName[L"Doc"].extra.empty());

    std::list<CloudItem> root;
    // Only box1 sits at the root. a.txt and Doc are inside it.
    ASSERT_EQ(api->ListFolder(L"root", root), 0);
    ASSERT_EQ(root.size(), 1u);
    EXPECT_TRUE(root.front().isFolder);
    EXPECT_EQ(root.front().id, L"box1");

    std::int64_t size = -1;
    BYTE* bytes = nullptr;
    // On success Download allocates the buffer with new[] and the caller frees it with delete[].
    ASSERT_EQ(api->Download(L"a1", size, bytes), 0) << api->errorText;
    ASSERT_EQ(size, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 5), "abcde");
    delete[] bytes;

    // A document has no download URL: nothing goes out for its bytes.
    server_->ClearRequests();
    bytes = nullptr;
    // The metadata request still goes out (one request is recorded). With no URL to follow, the
    // download fails at send time with the invalid-URL code and kCloudSendFailedText, and bytes
    // stays null.
    EXPECT_EQ(api->Download(L"doc1", size, bytes), static_cast<int>(ERROR_WINHTTP_INVALID_URL));
    EXPECT_EQ(api->errorText, kCloudSendFailedText);
    EXPECT_EQ(server_->Requests().size(), 1u);
    EXPECT_EQ(bytes, nullptr);

    // A download URL in clear would carry the bearer token in clear: nothing goes out for it.
    server_->ClearRequests();
    // This canned metadata reply points the download at plain http. The scheme is refused before
    // anything is sent, so only the metadata request is recorded.
    server_->AddFailure(ApiReply("/drive/v2/files/a1", 200,
                                 "{\"id\": \"a1\", \"downloadUrl\": \"http://127.0.0.1:1/drive/v2/files/a1?alt=media\"}"));
    EXPECT_EQ(api->Download(L"a1", size, bytes), static_cast<int>(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
    EXPECT_EQ(api->errorText, kCloudSendFailedText);
    EXPECT_EQ(server_->Requests().size(), 1u);
    EXPECT_EQ(bytes, nullptr);
}

TEST_F(GoogleDriveTest, TrashedItemsAreRefusedAndLeaveListings)
{
    StartDrive({DriveFile("/a.txt", "a1", "abc"), DriveFile("/b.txt", "b1", "xyz")});
    auto api = Drive();
    // The listing asks only for items not trashed, so a1 drops out and b1 is all that is left.
    ASSERT_EQ(api->Delete(L"a1"), 0) << api->errorText;
    std::list<CloudItem> items;
    ASSERT_EQ(api->ListFolder(L"root", items), 0);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().id, L"b1");

    CloudItem item;
    item.name = L"untouched";
    // A trashed id gives -1 and kTrashedText, and item is left as it was.
    EXPECT_EQ(api->GetMetadata(L"a1", item), -1);
    EXPECT_EQ(api->errorText, CGoogleDriveApi::kTrashedText);
    EXPECT_EQ(item.name, L"untouched");

    server_->ClearRequests();
    // size starts at 7 to show that a refused download does not touch it. Only the metadata
    // request is sent.
    std::int64_t size = 7;
    BYTE* bytes = nullptr;
    EXPECT_EQ(api->Download(L"a1", size, bytes), -1);
    EXPECT_EQ(api->errorText, CGoogleDriveApi::kTrashedText);
    EXPECT_EQ(size, 7);
    ASSERT_EQ(server_->Requests().size(), 1u) << "no download request";
    EXPECT_EQ(server_->Requests()[0].target, "/drive/v2/files/a1");

    // An unknown id: the service's 404 and its message.
    EXPECT_EQ(api->GetMetadata(L"nope", item), 404);
    // For an HTTP error the service's own message becomes the error text, and the status is the
    // return value.
    EXPECT_EQ(api->errorText, L"File not found: nope");
}

TEST_F(GoogleDriveTest, ListingsFollowEveryPageAndKeepPagesBeforeAFailure)
{
    std::vector<FakeCloudFile> files;
    for (int i = 1; i <= 5; ++i) files.push_back(DriveFile("/f" + std::to_string(i), "f" + std::to_string(i), "x"));
    // A page size of 2 splits five files into pages of 2, 2 and 1, which makes three listing
    // requests.
    StartDrive(files, 2);
    auto api = Drive();
    std::list<CloudItem> items;
    ASSERT_EQ(api->ListFolder(L"root", items), 0) << api->errorText;
    std::vector<std::wstring> names;
    for (const CloudItem& i : items) names.push_back(i.name);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"f1", L"f2", L"f3", L"f4", L"f5"}));
    const auto pages = server_->Requests();
    ASSERT_EQ(pages.size(), 3u);
    // The second page's target is the server's nextLink followed as given, with its pageToken and
    // %-encoding, not a query the client builds itself.
    EXPECT_EQ(pages[1].target, "/drive/v2/files?maxResults=500&pageToken=page-2&q=trashed%3Dfalse%20and%20%27root%27%20in%20parents");
    // Pages reached through nextLink still carry the bearer token.
    EXPECT_EQ(pages[2].Header("Authorization"), kBearer);

    // The third page fails with a 500. ListFolder returns that status with the service's message
    // and keeps the four items the first two pages appended.
    server_->AddFailure(ApiReply("/drive/v2/files", 500,
                                 "{\"error\": {\"code\": 500, \"message\": \"Backend Error\"}}", 3));
    items.clear();
    EXPECT_EQ(api->ListFolder(L"root", items), 500);
    EXPECT_EQ(api->errorText, L"Backend Error");
    EXPECT_EQ(items.size(), 4u) << "the items of pages one and two stay";

    // The token expires between pages: the listing starts again once, without doubles.
    server_->ClearFailures();
    // A 401 on the second page makes the client refresh its token and list again from page one.
    // Each name still appears exactly once.
    server_->AddFailure(ApiReply("/drive/v2/files", 401,
                                 "{\"error\": {\"code\": 401, \"message\": \"Invalid Credentials\"}}", 2));
    auto refreshed = Drive();
    items.clear();
    ASSERT_EQ(refreshed->ListFolder(L"root", items), 0) << refreshed->errorText;
    names.clear();
    for (const CloudItem& i : items) names.push_back(i.name);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"f1", L"f2", L"f3", L"f4", L"f5"}));
}

TEST_F(GoogleDriveTest, ListingsRefuseOddElementsAndLinks)
{
    StartDrive();
    const std::string https = server_->Url(CloudRole::GoogleApi);
    const std::string good = "{\"id\": \"g\", \"title\": \"good\"}";
    struct Case {
        const char* what;
        std::string body;
        int result;
        size_t items;
        size_t requests;
    };
    // One canned body answers every listing request. Elements of the wrong shape are skipped, but
    // a wrong shape at the top level or in nextLink fails with -1. A plain-http link fails with
    // the scheme error. A link to another host is refused without a request. A link that repeats
    // is followed once, then the listing stops with two items.
    const Case cases[] = {
        {"an odd last element is left out", "{\"items\": [" + good + ", {\"title\": []}]}", 0, 1, 1},
        {"a trashed element is left out", "{\"items\": [{\"id\": \"t\", \"labels\": {\"trashed\": true}}, " + good + "]}",
         0, 1, 1},
        {"elements of every wrong shape", "{\"items\": [1, \"x\", null, [], {\"labels\": 1}, {\"fileSize\": {}}, " + good + "]}",
         0, 1, 1},
        {"items that is an object", "{\"items\": {}}", -1, 0, 1},
        {"a nextLink in clear", "{\"items\": [" + good + "], \"nextLink\": \"http://127.0.0.1:1/drive/v2/files\"}",
         static_cast<int>(ERROR_WINHTTP_UNRECOGNIZED_SCHEME), 1, 1},
        {"a nextLink that is a list", "{\"items\": [], \"nextLink\": []}", -1, 0, 1},
        {"a nextLink to another host", "{\"items\": [" + good + "], \"nextLink\": \"https://elsewhere.invalid/drive/v2/files\"}",
         -1, 1, 1},
        {"a nextLink already followed", "{\"items\": [" + good + "], \"nextLink\": \"" + https + "/drive/v2/files?again\"}",
         -1, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_->ClearRequests();
        server_->ClearFailures();
        server_->AddFailure(ApiReply("/drive/v2/files", 200, c.body));
        auto api = Drive();
        std::list<CloudItem> items;
        EXPECT_EQ(api->ListFolder(L"root", items), c.result);
        EXPECT_EQ(items.size(), c.items);
        EXPECT_EQ(server_->Requests().size(), c.requests);
        if (c.result != 0) {
            // Every failing case leaves some error text behind.
            EXPECT_FALSE(api->errorText.empty());
        }
    }
}

// Each canned metadata reply has a broken shape. Each must give a return code and text rather than
// an exception, and item must keep its sentinel name.
TEST_F(GoogleDriveTest, MalformedRepliesNeverThrow)
{
    StartDrive({DriveFile("/a.txt", "a1", "abc")});
    struct Case {
        const char* what;
        int status;
        std::string body;
        int result;
        std::wstring text;
    };
    const std::wstring parse = kCloudParseFailedText;
    // An error object whose code is missing, text or zero gives -1 and its message. A real code
    // such as 403 becomes the return value. An error reply without an error member gives -1 with
    // empty text. The token endpoint's form is shown as "error: description", and a negative
    // fileSize is treated as unreadable.
    const Case cases[] = {
        {"a list", 200, "[]", -1, parse},
        {"a text", 200, "\"x\"", -1, parse},
        {"not JSON", 200, "<html>", -1, parse},
        {"an id that is a list", 200, "{\"id\": []}", -1, parse},
        {"a title that is an object", 200, "{\"title\": {}}", -1, parse},
        {"labels that is a text", 200, "{\"labels\": \"x\"}", -1, parse},
        {"trashed that is a text", 200, "{\"labels\": {\"trashed\": \"yes\"}}", -1, parse},
        {"a fileSize that is an object", 200, "{\"fileSize\": {}}", -1, parse},
        {"a negative fileSize", 200, "{\"fileSize\": \"-5\"}", -1, parse},
        {"the token endpoint's form", 400, "{\"error\": \"invalid_grant\", \"error_description\": \"Bad\"}", -1,
         L"invalid_grant: Bad"},
        {"a code that is a text", 403, "{\"error\": {\"code\": \"x\", \"message\": \"m\"}}", -1, L"m"},
        {"a code of 0", 403, "{\"error\": {\"code\": 0, \"message\": \"m\"}}", -1, L"m"},
        {"a message that is a list", 403, "{\"error\": {\"code\": 403, \"message\": []}}", -1, parse},
        {"an error that is a number", 403, "{\"error\": 5}", -1, parse},
        {"an error reply without error", 500, "{}", -1, L""},
        {"an error reply not JSON", 502, "<html>", -1, parse},
        {"a rate limit", 403,
         "{\"error\": {\"errors\": [{\"domain\": \"usageLimits\", \"reason\": \"userRateLimitExceeded\", \"message\": "
         "\"User Rate Limit Exceeded\"}], \"code\": 403, \"message\": \"User Rate Limit Exceeded\"}}",
         403, L"User Rate Limit Exceeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_->ClearFailures();
        server_->AddFailure(ApiReply("/drive/v2/files/a1", c.status, c.body));
        auto api = Drive();
        CloudItem item;
        item.name = L"untouched";
        EXPECT_EQ(api->GetMetadata(L"a1", item), c.result);
        EXPECT_EQ(api->errorText, c.text);
        EXPECT_EQ(item.name, L"untouched");
    }

    // Rename reads no body: "200" is success whatever follows.
    server_->ClearFailures();
    server_->AddFailure(ApiReply("/drive/v2/files/a1", 200, "<html>not JSON"));
    EXPECT_EQ(Drive()->Rename(L"a1", L"b"), 0);
}

TEST_F(GoogleDriveTest, UploadsStreamTheExactMultipartBody)
{
    StartDrive({DriveFolder("/Box", "box1")});
    struct Case {
        const char* what;
        std::string name;      // on disk, UTF-8
        std::string jsonName;  // as the metadata writes it
        std::string bytes;
    };
    // These are 3 MiB plus 17 bytes from a fixed seed (7), so each run is the same and the last
    // piece of the stream is only partly filled.
    std::string random(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 gen(7);
    for (char& c : random) c = static_cast<char>(gen());
    const Case cases[] = {
        {"an empty file", "empty.txt", "empty.txt", ""},
        {"a non-ASCII name", "caf\xc3\xa9 \xf0\x9f\x98\x80.txt", "caf\\u00e9 \\ud83d\\ude00.txt", "hello"},
        {"bytes over several pieces", "big.bin", "big.bin", random},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_->ClearRequests();
        const auto local = LocalFile(c.name, c.bytes);
        // A fixed modification time makes the expected modifiedDate exact to the millisecond.
        SetModified(local, kLeapInstantMs);
        auto api = Drive();
        ASSERT_EQ(api->UploadFile(L"box1", tarvel::platform::DecodeUtf8Lenient(local.string())), 0) << api->errorText;
        const auto requests = server_->Requests();
        ASSERT_EQ(requests.size(), 1u);
        const FakeCloudRequest& r = requests[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/upload/drive/v2/files?uploadType=multipart");
        const std::string body = Framed(StyledMetadata("2024-02-29T13:14:15.678Z", "box1", c.jsonName), c.bytes);
        // Content-Length is the size of the whole framed body, and the boundary is quoted in the
        // header.
        EXPECT_EQ(OwnHeaders(r), (Headers{{"Authorization", kBearer},
                                          {"Content-Length", std::to_string(body.size())},
                                          {"Content-Type", "multipart/related; boundary=\"foo_bar_baz\""}}));
        // Size and SHA-256 are always compared. The bytes themselves are compared only when the
        // server kept the body.
        EXPECT_EQ(r.bodySize, static_cast<std::int64_t>(body.size()));
        EXPECT_EQ(r.bodySha256, Sha256Hex(body));
        if (r.bodyKept) {
            EXPECT_EQ(r.body, body);
        }

        CloudItem last;
        // GetLastItem returns the item the upload created. Its id is how the stored file is found.
        api->GetLastItem(last);
        EXPECT_EQ(last.name, tarvel::platform::DecodeUtf8Lenient(c.name));
        EXPECT_EQ(last.size, static_cast<std::int64_t>(c.bytes.size()));
        const auto stored = server_->DriveFile(kToken, tarvel::platform::EncodeUtf8Lenient(last.id));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->title, c.name);
        EXPECT_EQ(stored->parentId, "box1");
        EXPECT_EQ(stored->modifiedDate, "2024-02-29T13:14:15.678Z");
        EXPECT_EQ(stored->content.sha256, Sha256Hex(c.bytes));

        std::int64_t size = 0;
        BYTE* bytes = nullptr;
        ASSERT_EQ(api->Download(last.id, size, bytes), 0);
        EXPECT_EQ(size, static_cast<std::int64_t>(c.bytes.size()));
        // An empty file downloads as size 0 with no buffer allocated.
        if (size > 0) EXPECT_EQ(std::memcmp(bytes, c.bytes.data(), c.bytes.size()), 0);
        else EXPECT_EQ(bytes, nullptr);
        delete[] bytes;
    }
    // Titles may repeat in a folder.
    ASSERT_EQ(Drive()->UploadFile(L"box1", (dir_ / "empty.txt").wstring()), 0);
    int empties = 0;
    for (const auto& f : server_->DriveFiles(kToken)) empties += f.title == "empty.txt";
    EXPECT_EQ(empties, 2);
}

// Failures on the local file return before any request is sent and leave the earlier error text
// untouched.
TEST_F(GoogleDriveTest, LocalFileFailuresKeepTheErrorText)
{
    StartDrive();
    auto api = Drive();
    api->SetErrorText(L"before");
    EXPECT_EQ(api->UploadFile(L"root", (dir_ / "missing.txt").wstring()), static_cast<int>(ERROR_FILE_NOT_FOUND));
    // An over-long name and an over-long extension fail with the same code.
    EXPECT_EQ(api->UploadFile(L"root", (dir_.path() / std::string(256, 'n')).wstring() + L".txt"), 34);
    EXPECT_EQ(api->UploadFile(L"root", (dir_ / "a.").wstring() + std::wstring(256, L'e')), 34);
    EXPECT_EQ(api->errorText, L"before");
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(GoogleDriveTest, ExpiredTokenIsRefreshedWithTheBuiltInClient)
{
    StartDrive({DriveFile("/a.txt", "a1", "abc")});
    // The expired token makes the first metadata call a 401. The client then makes one token
    // exchange and retries once, which gives two API calls.
    server_->ExpireToken(kToken);
    auto api = Drive();
    CloudItem item;
    ASSERT_EQ(api->GetMetadata(L"a1", item), 0) << api->errorText;
    const auto tokens = Of(CloudRole::GoogleToken);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].body, "client_id=730418265914.qxvbm.lrtkdnwzphysegfa.qwe&client_secret=Rk4TqW8zLm2PxVn7Hd5sBy3C"
                              "&refresh_token=refresh-alice&grant_type=refresh_token");
    const auto calls = Of(CloudRole::GoogleApi);
    ASSERT_EQ(calls.size(), 2u);
    // The retry carries the token the exchange issued.
    EXPECT_EQ(calls[1].Header("Authorization"), "Bearer " + server_->IssuedTokens().at(0));

    // A revoked refresh token: the refresh's result and text, no retry.
    server_->ClearRequests();
    // A revoked refresh token fails the exchange. The result is -1, the text is the token
    // endpoint's error and description, and the first API call is never retried.
    auto revoked = std::make_unique<CGoogleDriveApi>();
    revoked->SetAccessToken(W("token-gone"));
    revoked->SetOAuthCredentials(kRefreshRevoked, "default", "default");
    EXPECT_EQ(revoked->GetMetadata(L"a1", item), -1);
    EXPECT_EQ(revoked->errorText, L"invalid_grant: Token has been expired or revoked.");
    EXPECT_EQ(Of(CloudRole::GoogleApi).size(), 1u);
}

TEST(GoogleTime, FileTimesFormatInUtc)
{
    struct Case {
        std::uint64_t ticks;
        const char* text;
    };
    // 116444736000000000 ticks is the gap between FILETIME's epoch and the Unix epoch, and each
    // millisecond adds 10000 ticks. The extra 9999 ticks, just under one millisecond, still give
    // .678, so the value is truncated, not rounded.
    const Case cases[] = {
        {0, "1601-01-01T00:00:00.000Z"},
        {116444736000000000ull, "1970-01-01T00:00:00.000Z"},
        {116444736000000000ull + 1709212455678ull * 10000 + 9999, "2024-02-29T13:14:15.678Z"},
        {116444736000000000ull + 4102444799999ull * 10000, "2099-12-31T23:59:59.999Z"},
    };
    for (const Case& c : cases) {
        // A FILETIME is built from the low 32 bits first, then the high 32 bits.
        FILETIME ft{static_cast<DWORD>(c.ticks), static_cast<DWORD>(c.ticks >> 32)};
        std::string text;
        ASSERT_TRUE(FileTimeToRfc3339(ft, text));
        EXPECT_EQ(text, c.text);
    }
    std::string text = "kept";
    // A FILETIME with the top bit set is outside the accepted range, so the function returns false
    // and leaves text as it was.
    EXPECT_FALSE(FileTimeToRfc3339(FILETIME{0, 0x80000000u}, text));
    EXPECT_EQ(text, "kept");
}
