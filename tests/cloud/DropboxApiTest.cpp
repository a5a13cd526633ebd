// The Dropbox client against the fake cloud server over real TLS on loopback.

#include <json/json.h>

#include <cstring>
#include <random>

#include "Common/http/HttpClient.h"
#include "tests/cloud/CloudFixture.h"
#include "tests/support/LoopbackPort.h"

using namespace tarvel::test;
using tarvel::fake::CloudRole;
using tarvel::fake::FakeCloudFailure;
using tarvel::fake::FakeCloudRequest;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string Bearer() { return std::string("Bearer ") + kToken; }

// After OwnHeaders removes the transport's headers, these three are all the client may send, and
// Content-Length must equal the body's byte count.
Headers ApiHeaders(const std::string& body)
{
    return {{"Authorization", Bearer()}, {"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}};
}

}  // namespace

class DropboxTest : public CloudTest {};

// Each case clears the fake's log and uses a fresh client, so exactly one request must appear. Its
// body is compared byte for byte, key order and trailing newline included.
TEST_F(DropboxTest, ApiRequestsCarryExactlyTheseBytes)
{
    Start({File("/Box/a.txt", "abc"), Folder("/Box/Sub")});
    struct Case {
        const char* what;
        std::function<int(CDropboxApi&)> run;
        int result;
        const char* target;
        std::string body;
    };
    // Keys come in sorted order, and list_folder and get_metadata bodies share these three flags;
    // only the path and what follows it differ.
    const std::string listing = "{\"include_deleted\":false,\"include_has_explicit_shared_members\":false,"
                                "\"include_media_info\":false,\"path\":";
    const Case cases[] = {
        {"list root", [](CDropboxApi& a) { std::list<CloudItem> l; return a.ListFolder(L"root", l); }, 0,
         "/2/files/list_folder", listing + "\"\",\"recursive\":false}\n"},
        {"list Root", [](CDropboxApi& a) { std::list<CloudItem> l; return a.ListFolder(L"Root", l); }, 400,
         "/2/files/list_folder", listing + "\"Root\",\"recursive\":false}\n"},
        {"metadata", [](CDropboxApi& a) { CloudItem i; return a.GetMetadata(L"/box/A.TXT", i); }, 0,
         "/2/files/get_metadata", listing + "\"/box/A.TXT\"}\n"},
        {"rename", [](CDropboxApi& a) { return a.Rename(L"/Box/a.txt", L"c.txt"); }, 0, "/2/files/move",
         "{\"allow_shared_folder\":false,\"autorename\":false,\"from_path\":\"/Box/a.txt\",\"to_path\":\"/Box/c.txt\"}\n"},
        {"delete", [](CDropboxApi& a) { return a.Delete(L"/Box/c.txt"); }, 0, "/2/files/delete",
         "{\"path\":\"/Box/c.txt\"}\n"},
        {"folder under root", [](CDropboxApi& a) { return a.CreateFolder(L"root", L"New"); }, 0,
         "/2/files/create_folder", "{\"autorename\":false,\"path\":\"/New\"}\n"},
        {"folder under /Box", [](CDropboxApi& a) { return a.CreateFolder(L"/Box", L"New"); }, 0,
         "/2/files/create_folder", "{\"autorename\":false,\"path\":\"/Box/New\"}\n"},
        {"non-ASCII as escapes", [](CDropboxApi& a) { return a.CreateFolder(L"/Box", L"caf\u00e9 \U0001F600"); }, 0,
         "/2/files/create_folder", "{\"autorename\":false,\"path\":\"/Box/caf\\u00e9 \\ud83d\\ude00\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_->ClearRequests();
        auto api = Client();
        EXPECT_EQ(c.run(*api), c.result);
        const auto requests = server_->Requests();
        ASSERT_EQ(requests.size(), 1u);
        const FakeCloudRequest& r = requests[0];
        EXPECT_EQ(r.role, CloudRole::DropboxApi);
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(OwnHeaders(r), ApiHeaders(c.body));
    }
    // Checks the effects on the fake: the rename and then the delete leave no c.txt, the new
    // folder is found under other case, and the escaped name is stored as its UTF-8 bytes.
    EXPECT_TRUE(server_->Entry(kToken, "/Box/c.txt") == std::nullopt);
    EXPECT_TRUE(server_->Entry(kToken, "/box/new")->folder);
    EXPECT_EQ(server_->Entry(kToken, "/Box/caf\xc3\xa9 \xf0\x9f\x98\x80")->path, "/Box/caf\xc3\xa9 \xf0\x9f\x98\x80");

    // Arguments the client refuses send nothing.
    server_->ClearRequests();
    auto api = Client();
    // These arguments are rejected on the client side with -1 and a fixed text, so the log must
    // stay empty.
    EXPECT_EQ(api->Rename(L"b.txt", L"c.txt"), -1);
    EXPECT_EQ(api->errorText, L"incorrect file id.");
    EXPECT_EQ(api->UploadFile(L"/Box", L"y.doc"), -1);
    EXPECT_EQ(api->errorText, L"incorrect parameter");
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(DropboxTest, CreatedFolderIsAFolderAndListingsReadEveryKind)
{
    Start({File("/Box/b.txt", "12345"), Folder("/Box/A")});
    auto api = Client();
    ASSERT_EQ(api->CreateFolder(L"/Box", L"New"), 0) << api->errorText;
    CloudItem made;
    // The reply names no kind, so GetLastItem reports a folder only because the call was
    // CreateFolder.
    api->GetLastItem(made);
    EXPECT_EQ(made.id, L"/Box/New");
    EXPECT_EQ(made.name, L"New");
    EXPECT_TRUE(made.isFolder) << "the reply names no kind, but a folder was made";

    // ListFolder appends to the list it is given: "kept" stays in front, followed by the three
    // entries of the folder, which is found from its lower-case path.
    std::list<CloudItem> items(1);
    items.front().name = L"kept";
    ASSERT_EQ(api->ListFolder(L"/box", items), 0);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items.front().name, L"kept");
    std::map<std::wstring, CloudItem> byName;
    for (const CloudItem& i : items) byName[i.name] = i;
    EXPECT_TRUE(byName[L"A"].isFolder);
    EXPECT_TRUE(byName[L"New"].isFolder);
    EXPECT_FALSE(byName[L"b.txt"].isFolder);
    EXPECT_EQ(byName[L"b.txt"].size, 5);
    EXPECT_EQ(byName[L"b.txt"].id, L"/Box/b.txt");
    EXPECT_FALSE(byName[L"b.txt"].version.empty());

    CloudItem meta;
    // The lookup ignores case, but the returned id keeps the case the entry was stored with.
    ASSERT_EQ(api->GetMetadata(L"/BOX/B.TXT", meta), 0);
    EXPECT_EQ(meta.id, L"/Box/b.txt") << "the display case is kept";
    EXPECT_EQ(meta.size, 5);
}

TEST_F(DropboxTest, ListingsFollowEveryPageAndAFailedPageAppendsNothing)
{
    std::vector<tarvel::fake::FakeCloudFile> files;
    for (int i = 0; i < 5; ++i) files.push_back(File("/Box/f" + std::to_string(i), "x"));
    // With pageSize 2, five files come back as pages of 2, 2 and 1. That is one list_folder
    // request and two list_folder/continue requests, each continue carrying the cursor as a
    // string.
    Start(files, 2);
    auto api = Client();
    std::list<CloudItem> items;
    ASSERT_EQ(api->ListFolder(L"/Box", items), 0) << api->errorText;
    EXPECT_EQ(items.size(), 5u);
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, "/2/files/list_folder/continue");
    Json::Value arg;
    ASSERT_TRUE(Json::Reader().parse(requests[1].body, arg));
    EXPECT_TRUE(arg["cursor"].isString());

    // A page that fails part way means no entry from the earlier pages reaches the list. The
    // result is the status, 500, and the text is the reply's error_summary.
    FakeCloudFailure failure;
    failure.path = "/2/files/list_folder/continue";
    failure.status = 500;
    failure.body = "{\"error_summary\": \"internal/..\", \"error\": {\".tag\": \"internal\"}}";
    failure.nth = 2;  // the second listing's second page
    server_->AddFailure(failure);
    std::list<CloudItem> again;
    EXPECT_EQ(api->ListFolder(L"/Box", again), 500);
    EXPECT_EQ(api->errorText, L"internal/..");
    EXPECT_TRUE(again.empty());
}

// A JSON error reply gives its HTTP status as the result and its error_summary as the text; other
// calls made here leave item and items as they were.
TEST_F(DropboxTest, FailuresGiveTheirCodeAndText)
{
    Start({File("/Box/a.txt", "abc")});
    auto api = Client();
    std::list<CloudItem> items;
    CloudItem item;
    item.name = L"untouched";

    EXPECT_EQ(api->ListFolder(L"/Nope", items), 409);
    EXPECT_EQ(api->errorText, L"path/not_found/..");
    EXPECT_EQ(api->GetMetadata(L"/Nope", item), 409);
    EXPECT_EQ(api->Delete(L"/Nope"), 409);
    EXPECT_EQ(api->errorText, L"path_lookup/not_found/..");
    EXPECT_EQ(api->CreateFolder(L"/Box", L"a.txt"), 409);
    EXPECT_EQ(api->errorText, L"path/conflict/file/..");
    // The service answers these with plain text.
    EXPECT_EQ(api->GetMetadata(L"root", item), -1);
    EXPECT_EQ(api->errorText, L"Failed to parse response");
    // For the same alias, metadata returns -1 while listing returns the 400 status; both set the
    // parse-failure text.
    EXPECT_EQ(api->ListFolder(L"Root", items), 400);
    EXPECT_EQ(api->errorText, L"Failed to parse response");
    EXPECT_EQ(item.name, L"untouched");
    EXPECT_TRUE(items.empty());

    // An expired token and an unknown token both give 401 with the summary text. The unknown
    // token's delete leaves the file in place.
    auto expired = Client("token-old");
    EXPECT_EQ(expired->ListFolder(L"root", items), 401);
    EXPECT_EQ(expired->errorText, L"expired_access_token/...");
    auto unknown = Client("nobody");
    EXPECT_EQ(unknown->Delete(L"/Box/a.txt"), 401);
    EXPECT_EQ(unknown->errorText, L"invalid_access_token/...");
    EXPECT_TRUE(server_->Entry(kToken, "/Box/a.txt"));

    // An error's text stays through a later success.
    EXPECT_EQ(api->GetMetadata(L"/Box/a.txt", item), 0);
    // GetErrorText returns the stored text, which a successful call does not clear.
    std::wstring text;
    api->GetErrorText(text);
    EXPECT_EQ(text, L"Failed to parse response");
}

// Start is never called. The API URL points at a loopback port that refuses connections, and the
// content URL uses plain http. Each call fails in the transport with its WinHTTP code and the
// generic sending text.
TEST_F(DropboxTest, UnreachableOrRefusedEndpointsFailWithTheTransportText)
{
    const LoopbackPort refusing;
    ScopedEnv api("TARVEL_DROPBOX_API_URL", refusing.HttpsUrl(""));
    ScopedEnv content("TARVEL_DROPBOX_CONTENT_URL", "http://127.0.0.1:9");
    auto client = Client();
    std::list<CloudItem> items;
    EXPECT_EQ(client->ListFolder(L"root", items), static_cast<int>(ERROR_WINHTTP_CANNOT_CONNECT));
    EXPECT_EQ(client->errorText, L"something went wrong while sending http request...");
    std::int64_t size = -1;
    BYTE* buffer = nullptr;
    // Cleared so the check below shows the download set the text itself.
    client->errorText.clear();
    EXPECT_EQ(client->Download(L"/a", size, buffer), static_cast<int>(ERROR_WINHTTP_UNRECOGNIZED_SCHEME))
        << "a token never travels in clear";
    EXPECT_EQ(client->errorText, L"something went wrong while sending http request...");
    EXPECT_EQ(buffer, nullptr);
}

// Each case makes the fake answer one endpoint with the given status and body. The call must
// return without throwing, with the listed result and text.
TEST_F(DropboxTest, MalformedRepliesNeverThrow)
{
    Start({File("/Box/a.txt", "abc")});
    struct Case {
        const char* what;
        const char* path;
        int status;
        std::string body;
        std::function<int(CDropboxApi&)> run;
        int result;
        std::wstring text;
    };
    // Turns success into 1000 plus the number of entries kept, so 1001 means one entry survived
    // and cannot be mistaken for a status or -1.
    auto list = [](CDropboxApi& a) {
        std::list<CloudItem> l;
        int rc = a.ListFolder(L"/Box", l);
        return rc == 0 ? static_cast<int>(l.size()) + 1000 : rc;  // 1000 + entries kept
    };
    auto meta = [](CDropboxApi& a) { CloudItem i; return a.GetMetadata(L"/Box/a.txt", i); };
    auto del = [](CDropboxApi& a) { return a.Delete(L"/Box/a.txt"); };
    const std::string good = R"({".tag":"file","path_display":"/Box/ok","rev":"1","size":3})";
    // From the mixed list, only the well-formed entry is kept; entries with a size as text, a
    // numeric tag, a rev array, a non-string path, or no object at all are dropped. The call still
    // succeeds while leaving the parse text. For an error reply, error_summary wins. Without one,
    // the error value itself becomes the text, compact JSON for arrays and objects and empty for
    // null. A reply that is not an object gives -1.
    const Case cases[] = {
        {"entries is an object", "/2/files/list_folder", 200, R"({"entries":{},"has_more":false,"cursor":"c"})", list, -1,
         L"Failed to parse response"},
        {"entries of the wrong types are left out", "/2/files/list_folder", 200,
         R"({"entries":[)" + good + R"(,{"path_display":{"x":1}},{"path_display":"/b","size":"12"},)"
             R"({"path_display":"/c",".tag":7},{"path_display":"/d","rev":[1]},5,"text",null],"has_more":false,"cursor":"c"})",
         list, 1001, L"Failed to parse response"},
        {"has_more is text", "/2/files/list_folder", 200, R"({"entries":[],"has_more":"yes","cursor":"c"})", list, -1,
         L"Failed to parse response"},
        {"more without a cursor", "/2/files/list_folder", 200, R"({"entries":[],"has_more":true})", list, -1,
         L"Failed to parse response"},
        {"metadata size as text", "/2/files/get_metadata", 200, R"({"path_display":"/Box/a.txt","size":"3"})", meta, -1,
         L"Failed to parse response"},
        {"metadata not an object", "/2/files/get_metadata", 200, "[1,2]", meta, -1, L"Failed to parse response"},
        {"metadata path without slash", "/2/files/get_metadata", 200, R"({"path_display":"a.txt"})", meta, -1,
         L"Failed to parse response"},
        {"error is an array", "/2/files/delete", 409, R"({"error":["a",1]})", del, 409, L"[\"a\",1]"},
        {"error is an object with a summary", "/2/files/delete", 409,
         R"({"error_summary":"path_lookup/x/..","error":{".tag":"path_lookup"}})", del, 409, L"path_lookup/x/.."},
        {"error is an object alone", "/2/files/delete", 409, R"({"error":{".tag":"other"}})", del, 409,
         L"{\".tag\":\"other\"}"},
        {"error is a number", "/2/files/delete", 409, R"({"error":42})", del, 409, L"42"},
        {"error is a boolean", "/2/files/delete", 409, R"({"error":true})", del, 409, L"true"},
        {"error is null", "/2/files/delete", 409, R"({"error":null})", del, 409, L""},
        {"error is text", "/2/files/delete", 409, R"({"error":"x"})", del, 409, L"x"},
        {"error reply is an array", "/2/files/delete", 409, R"([1])", del, -1, L"Failed to parse response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCloudFailure f;
        f.path = c.path;
        f.status = c.status;
        f.body = c.body;
        f.nth = 0;
        auto api = Client();
        // Cleared first so only this case's reply is configured.
        server_->ClearFailures();
        server_->AddFailure(f);
        int rc = 0;
        EXPECT_NO_THROW(rc = c.run(*api));
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(api->errorText, c.text);
    }
}

// Each request takes replies as large as its kind can be and no larger: a listing page of 2 MiB (past
// an answer's limit) arrives whole, a listing page past its own limit and a metadata reply past an
// answer's are refused with the client's code.
TEST_F(DropboxTest, RepliesAreHeldToTheLimitOfTheirKind)
{
    Start({File("/Box/a.txt", "abc")});
    // Each entry is a little over 900 bytes. 2200 of them pass kAnswerLimit yet are still accepted
    // for a listing, and 17500 pass kListingLimit.
    auto page = [](size_t entries) {
        std::string body = "{\"cursor\": \"\", \"has_more\": false, \"entries\": [";
        for (size_t i = 0; i < entries; ++i) {
            if (i) body += ",";
            body += "{\".tag\": \"file\", \"path_display\": \"/Box/" + std::to_string(i) + std::string(900, 'n') +
                    "\", \"rev\": \"1\", \"size\": 1}";
        }
        return body + "]}";
    };
    // Wraps a body as a 200 reply the fake gives instead of its own for that path.
    auto reply = [](const char* path, std::string body) {
        FakeCloudFailure f;
        f.path = path;
        f.status = 200;
        f.body = std::move(body);
        f.nth = 1;
        return f;
    };
    auto api = Client();

    const std::string twoMiB = page(2200);
    ASSERT_GT(twoMiB.size(), HttpClient::kAnswerLimit);
    server_->AddFailure(reply("/2/files/list_folder", twoMiB));
    std::list<CloudItem> items;
    ASSERT_EQ(api->ListFolder(L"/Box", items), 0) << api->errorText;
    EXPECT_EQ(items.size(), 2200u);

    const std::string tooLong = page(17500);
    ASSERT_GT(tooLong.size(), HttpClient::kListingLimit);
    server_->AddFailure(reply("/2/files/list_folder", tooLong));
    std::list<CloudItem> none;
    // A reply past the listing limit fails as a transport overflow with the send text and leaves
    // the list empty.
    EXPECT_EQ(api->ListFolder(L"/Box", none), static_cast<int>(ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW));
    EXPECT_EQ(api->errorText, kCloudSendFailedText);
    EXPECT_TRUE(none.empty());

    // One field of x's pushes the metadata reply past kAnswerLimit, so only its size makes it
    // fail; item.id stays empty.
    std::string metadata = "{\".tag\": \"file\", \"path_display\": \"/Box/a.txt\", \"rev\": \"1\", \"size\": 3, "
                           "\"x\": \"" + std::string(HttpClient::kAnswerLimit, 'x') + "\"}";
    server_->AddFailure(reply("/2/files/get_metadata", metadata));
    CloudItem item;
    EXPECT_EQ(api->GetMetadata(L"/Box/a.txt", item), static_cast<int>(ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW));
    EXPECT_TRUE(item.id.empty());
}
