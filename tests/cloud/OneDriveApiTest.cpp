// The OneDrive client against the fake cloud server's Live roles over real TLS on loopback.

#include <functional>
#include <random>

#include "Common/http/HttpClient.h"
#include "platform/fileapi/FileApi.h"
#include "tests/cloud/OneDriveFixture.h"

using namespace tarvel::test;
using tarvel::fake::CloudRole;
using tarvel::fake::FakeCloudFailure;
using tarvel::fake::FakeCloudRequest;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The UTF-8 bytes of the same name as kOddW. Every character needs percent-encoding in a URL path,
// or is non-ASCII.
const std::string kOdd = "a b#%+\xc3\xa9\xe6\x97\xa5";  // a blank, '#', '%', '+', é and 日
const std::wstring kOddW = L"a b#%+\u00e9\u65e5";
// GET and DELETE carry the token as a query value. kToken appears here unencoded, so it must
// encode to itself.
const std::string kQuery = std::string("access_token=") + kToken;

// The header list expected on PUT and POST is Authorization, then Content-Length, then
// Content-Type for JSON bodies only. The lists are compared as whole vectors, so their order
// counts.
Headers Bearer(std::size_t length, bool json)
{
    Headers h{{"Authorization", std::string("Bearer ") + kToken}, {"Content-Length", std::to_string(length)}};
    if (json) h.emplace_back("Content-Type", "application/json");
    return h;
}

// {"name": …} as JsonCpp's StyledWriter writes it, non-ASCII as \u escapes.
std::string NameBody(const std::string& escapedName) { return "{\n   \"name\" : \"" + escapedName + "\"\n}\n"; }

// std::mt19937 yields the same sequence for a given seed on every platform. Each byte is the low 8
// bits of one 32-bit output.
std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

}  // namespace

TEST_F(OneDriveTest, RequestsCarryExactlyTheseBytes)
{
    StartLive({File("/Box/a.txt", "abc"), Folder("/Box/Sub")});
    const std::string root = server_->LiveRootId(kToken), box = IdOf("/Box"), a = IdOf("/Box/a.txt"),
                      sub = IdOf("/Box/Sub");
    // Because ids hold such a character, Pct(id) differs from the raw id, and the expected targets
    // show that each id is percent-encoded.
    ASSERT_NE(a.find('!'), std::string::npos) << "ids hold a character that is encoded";
    const auto up = LocalFile("up.txt", "hello");
    const auto odd = LocalFile(kOdd + ".txt", "xyz");
    struct Expected {
        const char* method;
        std::string target;
        Headers headers;
        std::string body;
    };
    struct Case {
        const char* what;
        std::function<int(COneDriveApi&)> run;
        int result;
        std::vector<Expected> requests;
    };
    const Case cases[] = {
        {"list Root: the root id first", [](COneDriveApi& api) { std::list<CloudItem> l; return api.ListFolder(L"Root", l); },
         0, {{"GET", "/v5.0/me/skydrive?" + kQuery, {}, ""}, {"GET", "/v5.0/" + Pct(root) + "/files?" + kQuery, {}, ""}}},
        {"list an id: no root request",
         [&](COneDriveApi& api) { std::list<CloudItem> l; return api.ListFolder(W(box), l); }, 0,
         {{"GET", "/v5.0/" + Pct(box) + "/files?" + kQuery, {}, ""}}},
        {"metadata of root unchanged", [](COneDriveApi& api) { CloudItem i; return api.GetMetadata(L"root", i); }, 404,
         {{"GET", "/v5.0/root?" + kQuery, {}, ""}}},
        {"folder under root unchanged", [](COneDriveApi& api) { return api.CreateFolder(L"root", L"New"); }, 404,
         {{"POST", "/v5.0/root", Bearer(NameBody("New").size(), true), NameBody("New")}}},
        {"upload into root unchanged", [&](COneDriveApi& api) { return api.UploadFile(L"root", up.wstring()); }, 404,
         {{"PUT", "/v5.0/root/files/up.txt?overwrite=false", Bearer(5, false), "hello"}}},
        {"upload of an odd name", [&](COneDriveApi& api) { return api.UploadFile(W(box), Wide(odd)); }, 0,
         {{"PUT", "/v5.0/" + Pct(box) + "/files/a%20b%23%25%2B%C3%A9%E6%97%A5.txt?overwrite=false", Bearer(3, false),
           "xyz"}}},
        {"rename to an odd name", [&](COneDriveApi& api) { return api.Rename(W(a), kOddW); }, 0,
         {{"PUT", "/v5.0/" + Pct(a), Bearer(NameBody("a b#%+\\u00e9\\u65e5").size(), true),
           NameBody("a b#%+\\u00e9\\u65e5")}}},
        {"folder with an odd name", [&](COneDriveApi& api) { return api.CreateFolder(W(sub), kOddW); }, 0,
         {{"POST", "/v5.0/" + Pct(sub), Bearer(NameBody("a b#%+\\u00e9\\u65e5").size(), true),
           NameBody("a b#%+\\u00e9\\u65e5")}}},
        {"metadata", [&](COneDriveApi& api) { CloudItem i; return api.GetMetadata(W(a), i); }, 0,
         {{"GET", "/v5.0/" + Pct(a) + "?" + kQuery, {}, ""}}},
        {"delete", [&](COneDriveApi& api) { return api.Delete(W(sub)); }, 0,
         {{"DELETE", "/v5.0/" + Pct(sub) + "?" + kQuery, {}, ""}}},
    };
    // Each case starts with an empty request log and a new client, so the log holds only that
    // case's requests, in order.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_->ClearRequests();
        auto api = Live();
        EXPECT_EQ(c.run(*api), c.result) << api->errorText;
        const auto requests = server_->Requests();
        ASSERT_EQ(requests.size(), c.requests.size());
        for (size_t i = 0; i < requests.size(); ++i) {
            const FakeCloudRequest& r = requests[i];
            EXPECT_EQ(r.role, CloudRole::LiveApi);
            EXPECT_EQ(r.method, c.requests[i].method);
            EXPECT_EQ(r.target, c.requests[i].target);
            EXPECT_EQ(OwnHeaders(r), c.requests[i].headers);
            EXPECT_EQ(r.body, c.requests[i].body);
        }
    }
    // The fake decoded every name back exactly.
    auto uploaded = server_->Entry(kToken, "/Box/" + kOdd + ".txt");
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(uploaded->content, "xyz");
    auto renamed = server_->Entry(kToken, "/Box/" + kOdd);
    ASSERT_TRUE(renamed);
    // The rename kept the item's id and changed only its name.
    EXPECT_EQ(renamed->liveId, a);
    EXPECT_FALSE(server_->Entry(kToken, "/Box/Sub")) << "deleted";
}

TEST_F(OneDriveTest, TokenIsEncodedAsAQueryValueAndDecodedExactly)
{
    // Each of '+', '/', '=', '%' and '&' has a meaning in a query string.
    const std::string token = "a+b/c=d%e&f";
    StartLive({File("/r.txt", "r")}, token);
    auto api = Live(token);
    std::list<CloudItem> items;
    ASSERT_EQ(api->ListFolder(L"root", items), 0) << api->errorText;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().name, L"r.txt");
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    // '+' becomes %2B, '/' %2F, '=' %3D, '%' %25 and '&' %26. The fake still matched the token,
    // since the listing succeeded.
    EXPECT_EQ(requests[0].target, "/v5.0/me/skydrive?access_token=a%2Bb%2Fc%3Dd%25e%26f");
}

TEST_F(OneDriveTest, ItemsAreReadAsTheServiceSendsThem)
{
    StartLive({File("/Box/a.txt", "abc"), Folder("/Box/Sub")});
    auto api = Live();
    std::list<CloudItem> items;
    // A pre-filled item shows that ListFolder appends to the list it is given.
    items.push_back(CloudItem{L"kept", L"kept", "", "", false, 1});
    ASSERT_EQ(api->ListFolder(W(IdOf("/Box")), items), 0) << api->errorText;
    ASSERT_EQ(items.size(), 3u) << "appended, never cleared";
    auto it = std::next(items.begin());
    const CloudItem& file = *it;
    const CloudItem& folder = *std::next(it);
    EXPECT_EQ(file.id, W(IdOf("/Box/a.txt")));
    EXPECT_EQ(file.name, L"a.txt");
    EXPECT_FALSE(file.isFolder);
    EXPECT_EQ(file.size, 3);
    // The version is kept as the text the fake sent, not reformatted.
    EXPECT_EQ(file.version, "2014-01-31T12:00:00+0000");
    // extra holds the parent folder's id.
    EXPECT_EQ(file.extra, IdOf("/Box"));
    EXPECT_EQ(folder.name, L"Sub");
    EXPECT_TRUE(folder.isFolder);
    EXPECT_EQ(folder.size, 0);
}

TEST_F(OneDriveTest, ResultsOfTheReplies)
{
    StartLive({File("/Box/a.txt", "abc"), Folder("/Box/Sub")});
    const std::string box = IdOf("/Box"), a = IdOf("/Box/a.txt");
    // A valid item reply that is injected with status 200 instead of 201.
    const std::string itemJson = R"({"id":"folder.x","name":"New","type":"folder","parent_id":")" + box + "\"}";
    struct Case {
        const char* what;
        std::function<void()> inject;
        std::function<int(COneDriveApi&)> run;
        int result;
        std::wstring text;
        int tokenRequests;
        int apiRequests;
    };
    // A 200 to a folder creation is handed back as the result 200, not taken as success. A 401
    // only leads to a refresh when its body is JSON and a refresh token is set. A 401 on the retry
    // is returned with its message.
    const Case cases[] = {
        {"delete answered 204", [] {}, [&](COneDriveApi& api) { return api.Delete(W(IdOf("/Box/Sub"))); }, 0, L"", 0, 1},
        {"delete answered 404 with JSON", [] {}, [](COneDriveApi& api) { return api.Delete(L"file.missing"); }, 404,
         L"The resource 'file.missing' doesn't exist.", 0, 1},
        {"folder creation answered 200", [&] { Inject(CloudRole::LiveApi, "/v5.0/" + Pct(box), 200, itemJson); },
         [&](COneDriveApi& api) { return api.CreateFolder(W(box), L"New"); }, 200, L"", 0, 1},
        {"the root id request fails",
         [&] { Inject(CloudRole::LiveApi, "/v5.0/me/skydrive", 500, R"({"error":{"code":"server_error","message":"down"}})"); },
         [](COneDriveApi& api) { std::list<CloudItem> l; return api.ListFolder(L"ROOT", l); }, 500, L"down", 0, 1},
        {"401 without JSON: no refresh",
         [&] { Inject(CloudRole::LiveApi, "/v5.0/" + Pct(a), 401, "Unauthorized", "text/plain"); },
         [&](COneDriveApi& api) { CloudItem i; return api.GetMetadata(W(a), i); }, -1, L"Failed to parse response", 0, 1},
        {"401 with JSON with an empty refresh token", [] {},
         [&](COneDriveApi& api) {
             // Replaces the token set by Live() with one the fake does not accept, and with no
             // refresh token.
             Prepare(api, "token-old");
             CloudItem i;
             return api.GetMetadata(W(a), i);
         },
         401, L"The provided access token has expired. Request a new one by refreshing it.", 0, 1},
        {"401 with JSON: refresh and retry", [] {},
         [&](COneDriveApi& api) {
             Prepare(api, "token-old", kAliceRefresh);
             CloudItem i;
             return api.GetMetadata(W(a), i);
         },
         0, L"", 1, 2},
        {"a second 401 is returned", [&] { Inject(CloudRole::LiveApi, "/v5.0/" + Pct(a), 401, R"({"error":{"code":"request_token_invalid","message":"no"}})"); },
         [&](COneDriveApi& api) {
             Prepare(api, kToken, kAliceRefresh);
             CloudItem i;
             return api.GetMetadata(W(a), i);
         },
         401, L"no", 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_->ClearFailures();
        server_->ClearRequests();
        // Failures are injected after the clear, so they apply to this case only.
        c.inject();
        auto api = Live();
        EXPECT_EQ(c.run(*api), c.result);
        // errorText is only checked on failure; a successful case makes no promise about it.
        if (c.result != 0) {
            EXPECT_EQ(api->errorText, c.text);
        }
        EXPECT_EQ(RequestsOf(CloudRole::LiveToken).size(), static_cast<size_t>(c.tokenRequests));
        EXPECT_EQ(RequestsOf(CloudRole::LiveApi).size(), static_cast<size_t>(c.apiRequests));
    }
}

TEST_F(OneDriveTest, OddItemsAndListings)
{
    StartLive({Folder("/Box")});
    const std::string box = IdOf("/Box");
    {
        // "Folder" in another letter case still marks a folder. The size text is ignored for
        // folders, and the 77 set below is overwritten with 0.
        Inject(CloudRole::LiveApi, "/v5.0/item.f", 200,
               R"({"id":"item.f","name":"F","type":"Folder","size":"not read for a folder","parent_id":"p"})");
        auto api = Live();
        CloudItem item;
        item.size = 77;
        ASSERT_EQ(api->GetMetadata(L"item.f", item), 0) << api->errorText;
        EXPECT_TRUE(item.isFolder);
        EXPECT_EQ(item.size, 0);
        EXPECT_EQ(item.extra, "p");
    }
    {
        // Entries 2, 3, 5 and 6 are skipped: one is not an object, and the others have an id or
        // name of the wrong type or no name at all. The listing still succeeds with entries 1 and
        // 4.
        Inject(CloudRole::LiveApi, "/v5.0/" + Pct(box) + "/files", 200,
               R"({"data":[{"id":"1","name":"a","type":"file","size":3},{"id":["refused"]},)"
               R"({"id":"3","type":"file","size":"12"},{"id":"4","name":"d","type":"album"},7,)"
               R"({"id":"6","name":{"x":1},"type":"photo","size":1}]})");
        auto api = Live();
        std::list<CloudItem> items;
        ASSERT_EQ(api->ListFolder(W(box), items), 0) << api->errorText;
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items.front().id, L"1");
        EXPECT_EQ(items.front().size, 3);
        EXPECT_EQ(items.back().id, L"4");
        EXPECT_FALSE(items.back().isFolder) << "an album is not a folder";
    }
}

TEST_F(OneDriveTest, ListingsFollowEveryPageAndAFailedPageAppendsNothing)
{
    std::vector<tarvel::fake::FakeCloudFile> files{Folder("/Box")};
    for (const char* n : {"a", "b", "c", "d", "e"}) files.push_back(File(std::string("/Box/") + n + ".txt", n));
    StartLive(files);
    // With 2 entries a page, the five files take three pages, at offsets 0, 2 and 4.
    server_->SetPageSize(2);
    const std::string box = IdOf("/Box");
    const std::string path = "/v5.0/" + Pct(box) + "/files";
    // The absolute URL of the listing, used below to build paging links by hand.
    const std::string page = server_->Url(CloudRole::LiveApi) + path;
    const std::vector<std::wstring> all{L"a.txt", L"b.txt", L"c.txt", L"d.txt", L"e.txt"};
    auto names = [](const std::list<CloudItem>& items) {
        std::vector<std::wstring> out;
        for (const auto& i : items) out.push_back(i.name);
        return out;
    };
    {
        SCOPED_TRACE("three pages, listed whole");
        auto api = Live();
        std::list<CloudItem> items;
        ASSERT_EQ(api->ListFolder(W(box), items), 0) << api->errorText;
        EXPECT_EQ(names(items), all);
        const auto calls = RequestsOf(CloudRole::LiveApi);
        ASSERT_EQ(calls.size(), 3u);
        // Only the first request carries the token in its query. The later pages follow the
        // service's paging.next link, which holds limit and offset but no token, so the token goes
        // in an Authorization header.
        EXPECT_EQ(calls[0].target, path + "?" + kQuery);
        EXPECT_EQ(calls[1].target, path + "?limit=2&offset=2");
        EXPECT_EQ(calls[2].target, path + "?limit=2&offset=4");
        for (const auto& c : {calls[1], calls[2]}) {
            EXPECT_EQ(OwnHeaders(c), (Headers{{"Authorization", std::string("Bearer ") + kToken}}))
                << "the service's link carries no token";
            EXPECT_EQ(c.status, 200);
        }
    }
    {
        SCOPED_TRACE("a later page fails");
        // The failure is placed on the listing path so that a page after the first fails.
        Inject(CloudRole::LiveApi, path, 500, R"({"error":{"code":"server_internal_error","message":"Down."}})",
               "application/json", 3);
        auto api = Live();
        // items starts with one default item. The pages read before the failure are not appended,
        // so the size stays 1.
        std::list<CloudItem> items(1);
        EXPECT_EQ(api->ListFolder(W(box), items), 500);
        EXPECT_EQ(api->errorText, L"Down.");
        EXPECT_EQ(items.size(), 1u) << "nothing appended";
        server_->ClearFailures();
    }
    {
        SCOPED_TRACE("the token expires between pages: the listing starts again once, without doubles");
        // A 401 on a later page. After one refresh the listing is read again from the start, and
        // each name appears only once.
        Inject(CloudRole::LiveApi, path, 401,
               R"({"error":{"code":"request_token_expired","message":"The provided access token has expired."}})",
               "application/json", 2);
        auto api = Live(kToken, kAliceRefresh);
        std::list<CloudItem> items;
        ASSERT_EQ(api->ListFolder(W(box), items), 0) << api->errorText;
        EXPECT_EQ(names(items), all);
        EXPECT_EQ(RequestsOf(CloudRole::LiveToken).size(), 1u);
        server_->ClearFailures();
    }
    const struct {
        const char* what;
        std::string body;
    } refused[] = {
        {"a link to another host", R"({"data":[],"paging":{"next":"https://elsewhere.invalid)" + path + R"("}})"},
        {"a link without TLS", R"({"data":[],"paging":{"next":"http)" + page.substr(5) + R"("}})"},
        {"a link to the page just read", R"({"data":[],"paging":{"next":")" + page + R"(?limit=2&offset=0"}})"},
        {"paging a text", R"({"data":[],"paging":"next"})"},
        {"next a number", R"({"data":[],"paging":{"next":2}})"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        server_->ClearRequests();
        Inject(CloudRole::LiveApi, path, 200, c.body);
        auto api = Live();
        std::list<CloudItem> items;
        EXPECT_EQ(api->ListFolder(W(box), items), -1);
        EXPECT_EQ(api->errorText, L"Failed to parse response");
        EXPECT_TRUE(items.empty());
        EXPECT_LE(RequestsOf(CloudRole::LiveApi).size(), 2u);
        server_->ClearFailures();
    }
}

TEST_F(OneDriveTest, NamesTheServiceRefusesAreToldBeforeAnythingIsSent)
{
    StartLive({Folder("/Box"), File("/Box/a.txt", "a")});
    const std::wstring box = W(IdOf("/Box")), a = W(IdOf("/Box/a.txt"));
    // Each of the eight characters backslash, colon, star, question mark, double quote, '<', '>'
    // and '|' is refused locally.
    for (const char c : std::string("\\:*?\"<>|")) {
        const std::string name = std::string("x") + c + "y.txt";
        SCOPED_TRACE(name);
        // For ':' the text reads: The name "x:y.txt" cannot be stored in OneDrive: it holds ":".
        const std::wstring told = L"The name \"" + W(name) + L"\" cannot be stored in OneDrive: it holds \"" +
                                  static_cast<wchar_t>(c) + L"\".";
        server_->ClearRequests();
        auto api = Live();
        EXPECT_EQ(api->UploadFile(box, LocalFile(name, "bytes").wstring()), 123);  // ERROR_INVALID_NAME
        EXPECT_EQ(api->errorText, told);
        // Cleared between calls, so each call must set the text itself.
        api->errorText.clear();
        EXPECT_EQ(api->Rename(a, W(name)), 123);
        EXPECT_EQ(api->errorText, told);
        api->errorText.clear();
        EXPECT_EQ(api->CreateFolder(box, W(name)), 123);
        EXPECT_EQ(api->errorText, told);
        // The name check runs before any request, for upload, rename and folder creation alike.
        EXPECT_TRUE(server_->Requests().empty());
    }
    // The item's own name is kept when the item is replaced, whatever the local file is called.
    auto api = Live();
    ASSERT_EQ(api->UpdateFile(a, LocalFile("new\\bytes.bin", "replaced").wstring()), 0) << api->errorText;
    // UpdateFile keeps the item's own name, so only the content of a.txt changes.
    EXPECT_EQ(server_->Entry(kToken, "/Box/a.txt")->content, "replaced");
}

TEST_F(OneDriveTest, MalformedRepliesNeverThrow)
{
    StartLive({Folder("/Box")});
    struct Case {
        const char* what;
        const char* path;
        int status;
        const char* body;
        std::function<int(COneDriveApi&)> run;
    };
    // Each lambda drives one operation against the id "x", which the case's injected reply
    // targets.
    auto metadata = [](COneDriveApi& api) { CloudItem i; return api.GetMetadata(L"x", i); };
    auto listing = [](COneDriveApi& api) { std::list<CloudItem> l; return api.ListFolder(L"x", l); };
    auto rootListing = [](COneDriveApi& api) { std::list<CloudItem> l; return api.ListFolder(L"root", l); };
    auto folder = [](COneDriveApi& api) { return api.CreateFolder(L"x", L"n"); };
    auto remove = [](COneDriveApi& api) { return api.Delete(L"x"); };
    // Each reply has a value of the wrong JSON type where another is read, or is not JSON, or has
    // a status that is not the expected success. Each must end in a non-zero result and a
    // non-empty text without throwing.
    const Case cases[] = {
        {"metadata not JSON", "/v5.0/x", 200, "<html>", metadata},
        {"metadata a list", "/v5.0/x", 200, "[1,2]", metadata},
        {"metadata a text", "/v5.0/x", 200, "\"item\"", metadata},
        {"id an object", "/v5.0/x", 200, R"({"id":{"a":1}})", metadata},
        {"name a list", "/v5.0/x", 200, R"({"name":[1]})", metadata},
        {"type a list", "/v5.0/x", 200, R"({"type":[1]})", metadata},
        {"updated_time an object", "/v5.0/x", 200, R"({"updated_time":{}})", metadata},
        {"parent_id a list", "/v5.0/x", 200, R"({"parent_id":[]})", metadata},
        {"size a text", "/v5.0/x", 200, R"({"type":"file","size":"12"})", metadata},
        {"size an object", "/v5.0/x", 200, R"({"type":"file","size":{}})", metadata},
        {"data an object", "/v5.0/x/files", 200, R"({"data":{"id":"1"}})", listing},
        {"data a number", "/v5.0/x/files", 200, R"({"data":5})", listing},
        {"listing a list", "/v5.0/x/files", 200, "[]", listing},
        {"root id an object", "/v5.0/me/skydrive", 200, R"({"id":{}})", rootListing},
        {"root reply a list", "/v5.0/me/skydrive", 200, "[]", rootListing},
        {"created item a list", "/v5.0/x", 201, "[]", folder},
        {"error a text", "/v5.0/x", 404, R"({"error":"gone"})", remove},
        {"error a list", "/v5.0/x", 404, R"({"error":[1]})", remove},
        {"message an object", "/v5.0/x", 404, R"({"error":{"message":{}}})", remove},
        {"error reply a list", "/v5.0/x", 404, "[1]", remove},
        {"error reply not JSON", "/v5.0/x", 500, "oops", remove},
        {"odd status text", "/v5.0/x", 299, R"({"error":{"message":"m"}})", remove},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_->ClearFailures();
        Inject(CloudRole::LiveApi, c.path, c.status, c.body);
        auto api = Live();
        // rc starts at 0, so a throw also fails the EXPECT_NE below.
        int rc = 0;
        EXPECT_NO_THROW(rc = c.run(*api));
        EXPECT_NE(rc, 0);
        EXPECT_FALSE(api->errorText.empty());
    }
}

TEST(OneDriveError, StatusAndTextOfAFailedReply)
{
    struct Case {
        std::wstring status;
        std::wstring body;
        int result;
        std::wstring text;
    };
    const Case cases[] = {
        {L"404", LR"({"error":{"code":"resource_not_found","message":"gone"}})", 404, L"gone"},
        {L"409", LR"({"error":{"code":"x"}})", 409, L""},
        {L"400", LR"({"error":"invalid_grant","error_description":"not valid"})", 400, L"invalid_grant: not valid"},
        {L"400", LR"({"error":"invalid_request"})", 400, L"invalid_request"},
        {L"500", L"{}", 500, L""},
        {L"500", L"null", 500, L""},
        {L"500", L"", -1, L"Failed to parse response"},
        {L"500", L"[1]", -1, L"Failed to parse response"},
        {L"", L"{}", -1, L""},
    };
    // Rules shown by the cases. The status digits become the result. An error object gives its
    // message, or an empty text. An error string gives itself, followed by ": description" when
    // error_description is present. {} and null give the status with an empty text. An empty body
    // or a non-object body gives -1. An empty status gives -1 with an empty text.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.body.begin(), c.body.end()));
        // text starts as "stale" to show that every case overwrites it, even with an empty text.
        std::wstring text = L"stale";
        EXPECT_EQ(ParseOneDriveError(c.status, c.body, text), c.result);
        EXPECT_EQ(text, c.text);
    }
}

// ---- uploads ---------------------------------------------------------------------------------------

TEST_F(OneDriveTest, UploadsAskForANewFileAndUpdateReplacesTheItemItself)
{
    StartLive({File("/Box/a.txt", "abc")});
    const std::string box = IdOf("/Box"), a = IdOf("/Box/a.txt");
    {
        SCOPED_TRACE("an empty file");
        auto api = Live();
        // An empty file is still sent, with Content-Length 0, and GetLastItem reports the created
        // item's id, name and size 0.
        ASSERT_EQ(api->UploadFile(W(box), LocalFile("empty.txt", "").wstring()), 0) << api->errorText;
        auto e = server_->Entry(kToken, "/Box/empty.txt");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->size, 0);
        CloudItem last;
        api->GetLastItem(last);
        EXPECT_EQ(last.id, W(e->liveId));
        EXPECT_EQ(last.name, L"empty.txt");
        EXPECT_EQ(last.size, 0);
        EXPECT_EQ(server_->Requests().back().Header("Content-Length"), "0");
    }
    {
        SCOPED_TRACE("a name that exists, in another letter case");
        auto api = Live();
        // Names match regardless of letter case, so "A.TXT" clashes with a.txt. overwrite=false
        // turns that into 409 and leaves the content as it was.
        EXPECT_EQ(api->UploadFile(W(box), LocalFile("A.TXT", "other").wstring()), 409);
        EXPECT_NE(api->errorText.find(L"already exists"), std::wstring::npos) << api->errorText;
        EXPECT_EQ(server_->Entry(kToken, "/Box/a.txt")->content, "abc") << "the cloud file is unchanged";
    }
    {
        SCOPED_TRACE("update from a local file of another name");
        server_->ClearRequests();
        auto api = Live();
        // UpdateFile first reads the item's metadata to learn its name and parent, then puts the
        // bytes under that name with overwrite=true. The 200 shows that the same id was replaced
        // rather than a new file made.
        ASSERT_EQ(api->UpdateFile(W(a), LocalFile("other-name.bin", "new bytes").wstring()), 0) << api->errorText;
        auto e = server_->Entry(kToken, "/Box/a.txt");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->content, "new bytes");
        EXPECT_EQ(e->liveId, a) << "the same item";
        EXPECT_FALSE(server_->Entry(kToken, "/Box/other-name.bin")) << "nothing made beside it";
        const auto requests = server_->Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].target, "/v5.0/" + Pct(a) + "?" + kQuery);
        EXPECT_EQ(requests[1].target, "/v5.0/" + Pct(box) + "/files/a.txt?overwrite=true");
        EXPECT_EQ(requests[1].status, 200) << "replaced, not created";
    }
    {
        SCOPED_TRACE("a body over the service's limit");
        // "eleven byte" is 11 characters, one over the limit of 10, so the fake answers 413 with
        // its own text.
        server_->SetLiveUploadLimit(10);
        auto api = Live();
        EXPECT_EQ(api->UploadFile(W(box), LocalFile("big.txt", "eleven byte").wstring()), 413);
        EXPECT_EQ(api->errorText, L"The request entity body exceeds the maximum size allowed (10 bytes).");
        EXPECT_FALSE(server_->Entry(kToken, "/Box/big.txt"));
    }
}

TEST_F(OneDriveTest, TheLocalFileIsReleasedOnEveryPath)
{
    StartLive({Folder("/Box")});
    const std::string box = IdOf("/Box");
    const auto local = LocalFile("held.txt", "some bytes");
    // Opening with share mode 0 fails while any other handle to the file is still open. Success
    // shows that the upload closed its handle.
    auto openForWriting = [&] {
        HANDLE h = CreateFileW(local.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        const bool ok = h != INVALID_HANDLE_VALUE;
        if (ok) CloseHandle(h);
        return ok;
    };
    {
        SCOPED_TRACE("the service refuses");
        auto api = Live();
        EXPECT_EQ(api->UploadFile(L"folder.missing", local.wstring()), 404);
        EXPECT_TRUE(openForWriting());
    }
    {
        SCOPED_TRACE("the connection drops");
        // Drop closes the connection without a reply, which gives the client's send-failure text.
        FakeCloudFailure drop;
        drop.role = CloudRole::LiveApi;
        drop.path = "/v5.0/" + Pct(box) + "/files/held.txt";
        drop.action = FakeCloudFailure::Action::Drop;
        server_->AddFailure(drop);
        auto api = Live();
        EXPECT_NE(api->UploadFile(W(box), local.wstring()), 0);
        EXPECT_EQ(api->errorText, L"something went wrong while sending http request...");
        EXPECT_TRUE(openForWriting());
    }
    {
        SCOPED_TRACE("local failures leave the text and send nothing");
        server_->ClearRequests();
        auto api = Live();
        api->errorText = L"before";
        EXPECT_EQ(api->UploadFile(W(box), (dir_ / "missing.txt").wstring()), 2);  // ERROR_FILE_NOT_FOUND
        // A name the file system cannot hold is refused by the open, before any name check.
        EXPECT_EQ(api->UploadFile(W(box), (dir_ / (std::string(256, 'n') + ".txt")).wstring()), 206);
        // Local failures return before errorText is touched and before anything is sent.
        EXPECT_EQ(api->errorText, L"before");
        EXPECT_TRUE(server_->Requests().empty());
    }
}

// ---- downloads -------------------------------------------------------------------------------------

TEST_F(OneDriveTest, DownloadsFollowTheRedirect)
{
    // A 1 MiB body from a fixed seed, compared byte for byte after the redirect.
    const std::string bytes = RandomBytes(1 << 20, 24);
    StartLive({File("/Box/random.bin", bytes), File("/Box/empty.bin", "")});
    {
        auto api = Live();
        std::int64_t size = 0;
        BYTE* buffer = nullptr;
        ASSERT_EQ(api->Download(W(IdOf("/Box/random.bin")), size, buffer), 0) << api->errorText;
        // The caller owns the returned buffer; here it is freed with delete[].
        std::unique_ptr<BYTE[]> owned(buffer);
        ASSERT_EQ(size, static_cast<std::int64_t>(bytes.size()));
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), reinterpret_cast<const char*>(buffer)));
        // The API host answers 302, and the content host serves the bytes. The content request's
        // target holds no access_token.
        const auto api302 = RequestsOf(CloudRole::LiveApi);
        const auto content = RequestsOf(CloudRole::LiveContent);
        ASSERT_EQ(api302.size(), 1u);
        EXPECT_EQ(api302[0].status, 302);
        ASSERT_EQ(content.size(), 1u);
        EXPECT_EQ(content[0].status, 200);
        EXPECT_EQ(content[0].target.find("access_token"), std::string::npos) << "the token stays with the API host";
    }
    {
        auto api = Live();
        // The size is preset to 5 and the buffer to a sentinel. For an empty file the size becomes
        // 0 and the pointer is left unchanged.
        std::int64_t size = 5;
        BYTE sentinel = 0;
        BYTE* buffer = &sentinel;
        ASSERT_EQ(api->Download(W(IdOf("/Box/empty.bin")), size, buffer), 0) << api->errorText;
        EXPECT_EQ(size, 0);
        EXPECT_EQ(buffer, &sentinel) << "the pointer is left as it was";
    }
    {
        auto api = Live();
        std::int64_t size = 0;
        BYTE* buffer = nullptr;
        // On failure the buffer stays null, so the caller has nothing to free.
        EXPECT_EQ(api->Download(L"file.missing", size, buffer), 404);
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(api->errorText, L"The resource 'file.missing' doesn't exist.");
    }
}

// ---- token refresh ---------------------------------------------------------------------------------

TEST_F(OneDriveTest, RefreshAgainstTheLiveTokenEndpoint)
{
    StartLive({File("/a.txt", "a")});
    const std::string a = IdOf("/a.txt");
    // "token-old" is refused by the fake with a JSON 401, which starts a refresh against the Live
    // token role.
    auto api = Live("token-old", kAliceRefresh);
    CloudItem item;
    ASSERT_EQ(api->GetMetadata(W(a), item), 0) << api->errorText;
    const auto token = RequestsOf(CloudRole::LiveToken);
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].method, "POST");
    EXPECT_EQ(token[0].target, "/oauth20_token.srf");
    const std::string body = std::string("client_id=116531343F6D76B0&client_secret=Pq7vLmN3rTzX9wKdBy2HsGf6JcQe4UaV") +
                             "&refresh_token=" + Pct(kAliceRefresh) + "&grant_type=refresh_token";
    EXPECT_EQ(token[0].body, body);
    // Only the form's Content-Length and Content-Type are sent; no Authorization header goes with
    // the grant.
    EXPECT_EQ(OwnHeaders(token[0]), (Headers{{"Content-Length", std::to_string(body.size())},
                                              {"Content-Type", "application/x-www-form-urlencoded"}}));
    // argPath holds the refresh token as the fake decoded it from the form.
    EXPECT_EQ(token[0].argPath, kAliceRefresh) << "the fake decoded the refresh token exactly";
    const auto calls = RequestsOf(CloudRole::LiveApi);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].status, 401);
    EXPECT_EQ(calls[1].status, 200);
    ASSERT_EQ(server_->IssuedTokens().size(), 1u);
    // The retry's query carries the newly issued token, percent-encoded.
    EXPECT_EQ(calls[1].target, "/v5.0/" + Pct(a) + "?access_token=" + Pct(server_->IssuedTokens()[0]))
        << "the retry carries the new token";
}

TEST_F(OneDriveTest, ARefreshedTokenServesOnlyItsAccount)
{
    StartLive({File("/a.txt", "a")});
    const std::string a = IdOf("/a.txt");
    COneDriveApi api;  // one object for every OneDrive account, as the browser holds it
    CloudItem item;

    // Alice's stale token is refreshed, and the new token is remembered together with her refresh
    // token.
    Prepare(api, "token-old", kAliceRefresh);
    ASSERT_EQ(api.GetMetadata(W(a), item), 0) << api.errorText;
    ASSERT_EQ(RequestsOf(CloudRole::LiveToken).size(), 1u);
    // Keeps the "?access_token=..." part of Alice's retry, which holds her refreshed token.
    const std::string refreshedQuery = RequestsOf(CloudRole::LiveApi).back().target.substr(
        RequestsOf(CloudRole::LiveApi).back().target.find('?'));

    server_->ClearRequests();
    // Bob's own token is accepted, so his listing goes out with it and no refresh happens.
    Prepare(api, kBobToken, kBobRefresh);
    std::list<CloudItem> items;
    ASSERT_EQ(api.ListFolder(W(server_->LiveRootId(kBobToken)), items), 0) << api.errorText;
    ASSERT_EQ(RequestsOf(CloudRole::LiveApi).size(), 1u);
    EXPECT_EQ(RequestsOf(CloudRole::LiveApi)[0].target,
              "/v5.0/" + Pct(server_->LiveRootId(kBobToken)) + "/files?access_token=" + kBobToken);
    EXPECT_TRUE(items.empty()) << "bob's own (empty) drive, not alice's";

    server_->ClearRequests();
    // Alice's credentials are set again with the stale token. The remembered refreshed token is
    // used instead, with no token request.
    Prepare(api, "token-old", kAliceRefresh);
    ASSERT_EQ(api.GetMetadata(W(a), item), 0) << api.errorText;
    EXPECT_TRUE(RequestsOf(CloudRole::LiveToken).empty()) << "alice's refreshed token is reused";
    ASSERT_EQ(RequestsOf(CloudRole::LiveApi).size(), 1u);
    EXPECT_EQ(RequestsOf(CloudRole::LiveApi)[0].target, "/v5.0/" + Pct(a) + refreshedQuery);
}

TEST_F(OneDriveTest, FailedRefreshes)
{
    StartLive({File("/a.txt", "a")});
    const std::string a = IdOf("/a.txt");
    struct Case {
        const char* what;
        std::string refresh;
        std::string clientId;
        int status;
        std::string body;  // injected at the token endpoint; empty: the fake's own answer
        int result;
        std::wstring text;
    };
    // A status of 0 leaves the token endpoint's answer to the fake. Only the exact "default" is
    // replaced by the built-in id. The endpoint's 400 becomes the result, and an unusable 200
    // gives -1.
    const Case cases[] = {
        {"invalid_grant", "refresh-unknown", "default", 0, "", 400,
         L"invalid_grant: The provided value for the input parameter 'refresh_token' or 'assertion' is not valid."},
        {"only \"default\" is the built-in registration", kAliceRefresh, "Default", 0, "", 400,
         L"invalid_client: The client doesn't exist or its secret doesn't match."},
        {"200 without access_token", kAliceRefresh, "default", 200, R"({"token_type":"bearer","expires_in":3600})", -1,
         L"Failed to parse response"},
        {"200 not JSON", kAliceRefresh, "default", 200, "<html>", -1, L"Failed to parse response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_->ClearFailures();
        server_->ClearRequests();
        if (c.status) Inject(CloudRole::LiveToken, "/oauth20_token.srf", c.status, c.body);
        auto api = Live("token-old");
        api->SetOAuthCredentials(c.refresh, c.clientId, "default");
        CloudItem item;
        EXPECT_EQ(api->GetMetadata(W(a), item), c.result);
        EXPECT_EQ(api->errorText, c.text);
        const auto token = RequestsOf(CloudRole::LiveToken);
        ASSERT_EQ(token.size(), 1u);
        // The first form field is client_id. Its value shows whether the built-in id replaced
        // "default".
        EXPECT_EQ(token[0].body.substr(0, token[0].body.find('&')),
                  "client_id=" + (c.clientId == "default" ? std::string("116531343F6D76B0") : c.clientId));
        // After the failed refresh the metadata request is not repeated, and the stale token stays
        // in place.
        EXPECT_EQ(RequestsOf(CloudRole::LiveApi).size(), 1u) << "the operation is not repeated";
        EXPECT_EQ(api->accessToken, L"token-old");
    }
}

// ---- the fake's own Live rules ---------------------------------------------------------------------

TEST_F(OneDriveTest, TheFakeAnswersAsTheLiveServiceDocuments)
{
    // Requests are sent straight through HttpClient, without COneDriveApi, to pin down the fake's
    // own rules that the other tests rely on.
    StartLive({File("/Box/n.txt", "old")});
    const std::string box = "/v5.0/" + Pct(IdOf("/Box"));
    const std::string bearer = std::string("Authorization: Bearer ") + kToken;
    const std::string json = bearer + "\nContent-Type: application/json";
    const std::string form = "Content-Type: application/x-www-form-urlencoded";
    const std::string client = "&client_id=116531343F6D76B0&client_secret=Pq7vLmN3rTzX9wKdBy2HsGf6JcQe4UaV";
    struct Case {
        const char* what;
        CloudRole role;
        const char* method;
        std::string target;
        std::string headers;
        std::string body;
        int status;
        std::string inReply;  // a text the reply holds
    };
    // A PUT without overwrite replaces and answers 200. overwrite=false on a name that differs
    // only in case gives 409. ChooseNewName creates "n (1).txt" with 201. ':' in a name gives 400.
    // A folder named like a file in another case gives 409. A rename without a JSON Content-Type
    // gives 415. The token role checks grant type, fields and client.
    const Case cases[] = {
        {"upload without overwrite replaces", CloudRole::LiveApi, "PUT", box + "/files/n.txt", bearer, "new", 200,
         "\"name\":\"n.txt\""},
        {"overwrite=false on an existing name", CloudRole::LiveApi, "PUT", box + "/files/N.TXT?overwrite=false", bearer,
         "x", 409, "resource_already_exists"},
        {"ChooseNewName", CloudRole::LiveApi, "PUT", box + "/files/n.txt?overwrite=ChooseNewName", bearer, "x", 201,
         "\"name\":\"n (1).txt\""},
        {"a name the service refuses", CloudRole::LiveApi, "PUT", box + "/files/a%3Ab.txt", bearer, "x", 400,
         "request_parameter_invalid"},
        {"a folder named like a file, in another case", CloudRole::LiveApi, "POST", box, json, R"({"name":"N.txt"})",
         409, "resource_already_exists"},
        {"a folder", CloudRole::LiveApi, "POST", box, json, R"({"name":"Made"})", 201, "\"type\":\"folder\""},
        {"rename without JSON type", CloudRole::LiveApi, "PUT", "/v5.0/" + Pct(IdOf("/Box/n.txt")), bearer,
         R"({"name":"m.txt"})", 415, "request_body_invalid"},
        {"no token", CloudRole::LiveApi, "GET", box + "/files", "", "", 401, "request_token_missing"},
        {"an unknown id", CloudRole::LiveApi, "GET", "/v5.0/file.nothing", bearer, "", 404, "resource_not_found"},
        {"a page of no entries", CloudRole::LiveApi, "GET", box + "/files?limit=0", bearer, "", 400,
         "request_parameter_invalid"},
        {"the files of a file", CloudRole::LiveApi, "GET", "/v5.0/" + Pct(IdOf("/Box/n.txt")) + "/files", bearer, "",
         400, "request_url_invalid"},
        {"another grant", CloudRole::LiveToken, "POST", "/oauth20_token.srf", form,
         "grant_type=password" + client + "&refresh_token=r", 400, "unsupported_grant_type"},
        {"a missing field", CloudRole::LiveToken, "POST", "/oauth20_token.srf", form,
         "grant_type=refresh_token&client_id=116531343F6D76B0", 400, "invalid_request"},
        {"another client", CloudRole::LiveToken, "POST", "/oauth20_token.srf", form,
         std::string("grant_type=refresh_token&client_id=x&client_secret=y&refresh_token=") + Pct(kAliceRefresh), 400,
         "invalid_client"},
        {"a good grant", CloudRole::LiveToken, "POST", "/oauth20_token.srf", form,
         "grant_type=refresh_token" + client + "&refresh_token=" + Pct(kAliceRefresh), 200, "\"refresh_token\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpClient http(W(server_->Url(c.role) + c.target));
        std::string headers = c.headers;
        // Content-Length is only added when there is a body, on its own line after any other
        // headers.
        if (!c.body.empty()) headers += (headers.empty() ? "" : "\n") + std::string("Content-Length: ") + std::to_string(c.body.size());
        http.SetAdditionalHeaders(W(headers));
        if (!c.body.empty()) http.SetPostData(reinterpret_cast<const BYTE*>(c.body.data()), static_cast<DWORD>(c.body.size()));
        ASSERT_TRUE(http.SendHttpRequest(W(c.method))) << http.lastError;
        EXPECT_EQ(http.GetResponseStatusCode(), std::to_wstring(c.status));
        const std::string reply = tarvel::platform::EncodeUtf8Lenient(http.GetResponseContent());
        EXPECT_NE(reply.find(c.inReply), std::string::npos) << reply;
    }
    // The first case replaced n.txt's content, and the ChooseNewName case created "n (1).txt"
    // beside it.
    EXPECT_EQ(server_->Entry(kToken, "/Box/n.txt")->content, "new");
    EXPECT_EQ(server_->Entry(kToken, "/Box/n (1).txt")->content, "x");

    // A delete is answered 204 without a body or a length for one.
    HttpClient del(W(server_->Url(CloudRole::LiveApi) + "/v5.0/" + Pct(IdOf("/Box/n.txt")) + "?" + kQuery));
    ASSERT_TRUE(del.SendHttpRequest(L"DELETE"));
    EXPECT_EQ(del.GetResponseStatusCode(), L"204");
    // The 204 reply carries no Content-Length header at all.
    EXPECT_EQ(del.responseHeaders.find(L"Content-Length"), std::wstring::npos);
    EXPECT_FALSE(server_->Entry(kToken, "/Box/n.txt"));
}

// ---- settings --------------------------------------------------------------------------------------

TEST_F(OneDriveTest, EndpointSettingsAndTheirRefusal)
{
    {
        // With both variables unset, the client uses the built-in HTTPS endpoints.
        ScopedEnv api("TARVEL_ONEDRIVE_API_URL", std::nullopt);
        ScopedEnv token("TARVEL_ONEDRIVE_TOKEN_URL", std::nullopt);
        COneDriveApi client;
        EXPECT_EQ(client.apiUrl, L"https://apis.live.net");
        EXPECT_EQ(client.tokenUrl, L"https://login.live.com/oauth20_token.srf");
    }
    StartLive({File("/a.txt", "a")});
    const std::string a = IdOf("/a.txt");
    {
        SCOPED_TRACE("an API URL in clear: nothing goes out");
        // An API URL in clear text is refused before sending, with the WinHTTP scheme error and
        // the client's send-failure text.
        ScopedEnv api("TARVEL_ONEDRIVE_API_URL", "http://127.0.0.1:9");
        auto client = Live();
        CloudItem item;
        EXPECT_EQ(client->GetMetadata(W(a), item), static_cast<int>(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
        EXPECT_EQ(client->errorText, L"something went wrong while sending http request...");
    }
    {
        SCOPED_TRACE("a token URL in clear: the refresh token stays home");
        ScopedEnv token("TARVEL_ONEDRIVE_TOKEN_URL", "http://127.0.0.1:9");
        // The API call still reaches the fake over TLS and gets its 401, but the refresh is
        // refused, so the refresh token is never sent.
        auto client = Live("token-old", kAliceRefresh);
        CloudItem item;
        EXPECT_EQ(client->GetMetadata(W(a), item), static_cast<int>(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
        EXPECT_EQ(RequestsOf(CloudRole::LiveApi).size(), 1u) << "the 401, and no retry";
    }
    // Neither case reached the fake's token endpoint.
    EXPECT_TRUE(RequestsOf(CloudRole::LiveToken).empty());
}
