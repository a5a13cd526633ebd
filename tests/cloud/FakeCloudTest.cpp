// The fake cloud server's own checks of what it is sent, as the service answers bad input.

#include "Common/http/HttpClient.h"
#include "tests/cloud/CloudFixture.h"

using namespace tarvel::test;
using tarvel::fake::CloudRole;

class FakeCloudTest : public CloudTest {};

// Each case sends one raw HTTP request straight to a role's URL, with no cloud client in between,
// so what is checked is the fake's own handling of the request. All cases share one server and one
// request log, in table order.
TEST_F(FakeCloudTest, BadRequestsAreAnsweredAsTheServiceDoes)
{
    // Only one file is seeded. The good download at the end asks for it as /BOX/A.TXT, so the
    // content role must find it whatever the case of its path.
    Start({File("/Box/a.txt", "abc")});
    const std::string bearer = std::string("Authorization: Bearer ") + kToken;
    struct Case {
        const char* what;
        CloudRole role;
        const char* method;
        const char* path;
        std::string headers;
        std::string body;
        int status;
        const char* contentType;  // the start of the reply's Content-Type
    };
    // Requests whose shape is wrong (GET, no token, wrong content type, unparsable body or
    // argument) get a text/plain 400. A request that is well formed but carries an unknown token
    // gets a JSON 401. Each host answers 404 for the other host's paths.
    const Case cases[] = {
        {"a good listing", CloudRole::DropboxApi, "POST", "/2/files/list_folder",
         bearer + "\nContent-Type: application/json", R"({"path":""})", 200, "application/json"},
        {"GET", CloudRole::DropboxApi, "GET", "/2/files/list_folder", bearer, "", 400, "text/plain"},
        {"no token", CloudRole::DropboxApi, "POST", "/2/files/list_folder", "Content-Type: application/json",
         R"({"path":""})", 400, "text/plain"},
        {"unknown token", CloudRole::DropboxApi, "POST", "/2/files/list_folder",
         "Authorization: Bearer x\nContent-Type: application/json", R"({"path":""})", 401, "application/json"},
        {"wrong content type", CloudRole::DropboxApi, "POST", "/2/files/list_folder",
         bearer + "\nContent-Type: text/plain", R"({"path":""})", 400, "text/plain"},
        {"body not JSON", CloudRole::DropboxApi, "POST", "/2/files/list_folder",
         bearer + "\nContent-Type: application/json", "{path", 400, "text/plain"},
        {"content path on the API host", CloudRole::DropboxApi, "POST", "/2/files/download",
         bearer + "\nDropbox-API-Arg: {\"path\":\"/Box/a.txt\"}", "", 404, "text/plain"},
        {"API path on the content host", CloudRole::DropboxContent, "POST", "/2/files/list_folder",
         bearer + "\nContent-Type: application/json", R"({"path":""})", 404, "text/plain"},
        {"raw non-ASCII argument", CloudRole::DropboxContent, "POST", "/2/files/download",
         bearer + "\nDropbox-API-Arg: {\"path\":\"/Box/\xc3\xa9\"}", "", 400, "text/plain"},
        {"argument not JSON", CloudRole::DropboxContent, "POST", "/2/files/download",
         bearer + "\nDropbox-API-Arg: {path", "", 400, "text/plain"},
        {"no argument", CloudRole::DropboxContent, "POST", "/2/files/download", bearer, "", 400, "text/plain"},
        {"a good download", CloudRole::DropboxContent, "POST", "/2/files/download",
         bearer + "\nDropbox-API-Arg: {\"path\":\"/BOX/A.TXT\"}", "", 200, "application/octet-stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Url(role) gives the base of that role's listener and the path is appended as it stands,
        // so a case can aim a path at a role that does not serve it.
        HttpClient client(W(server_->Url(c.role) + c.path));
        // Headers are a single newline-separated string. The "no token" case leaves out the
        // Authorization line and adds nothing in its place.
        client.SetAdditionalHeaders(W(c.headers));
        // A body is attached only when it is non-empty, so the GET and download cases go out
        // without post data.
        if (!c.body.empty()) client.SetPostData(reinterpret_cast<const BYTE*>(c.body.data()), static_cast<DWORD>(c.body.size()));
        // This is an ASSERT because a failed send leaves no status or headers to compare;
        // lastError is printed to say why.
        ASSERT_TRUE(client.SendHttpRequest(W(c.method))) << client.lastError;
        EXPECT_EQ(client.GetResponseStatusCode(), std::to_wstring(c.status));
        // The expected type is searched for inside the whole header block, so any parameter after
        // it, such as a charset, still passes. On a mismatch the wide headers are narrowed
        // character by character for the message.
        EXPECT_NE(client.responseHeaders.find(L"Content-Type: " + W(c.contentType)), std::wstring::npos)
            << std::string(client.responseHeaders.begin(), client.responseHeaders.end());
    }
    // Rejected requests are logged as well, so the twelve cases leave exactly twelve entries.
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    // The last entry is the good download. argPath holds the path as the request sent it, in upper
    // case, not the stored spelling.
    EXPECT_EQ(requests.back().argPath, "/BOX/A.TXT");
}

// This uses the same raw-request loop as above for the two Google roles: GoogleApi for file calls
// and uploads, GoogleToken for refresh-token exchanges.
TEST_F(FakeCloudTest, GoogleRolesAnswerAsTheServicesDo)
{
    // The file sits at the root and gets the id a1, which the Drive paths in the cases use to
    // reach it.
    tarvel::fake::FakeCloudFile a = File("/a.txt", "abc");
    a.googleId = "a1";
    Start({a});
    const std::string bearer = std::string("Authorization: Bearer ") + kToken;
    const std::string form = "Content-Type: application/x-www-form-urlencoded";
    struct Case {
        const char* what;
        CloudRole role;
        const char* method;
        std::string path;
        std::string headers;
        std::string body;
        int status;
        const char* contentType;  // the start of the reply's Content-Type
        const char* bodyHas;      // a part of the reply's body
    };
    // An empty Content-Length header gets an HTML 411. A query other than the listing form gets
    // "Invalid Value". A multipart body whose last part lacks its closing boundary is badContent.
    // A quoted boundary containing a space is honoured, and fileSize comes back as a JSON string.
    // The token cases percent-encode a secret full of reserved characters, so it must be decoded
    // before it is matched.
    const Case cases[] = {
        {"POST without Content-Length", CloudRole::GoogleApi, "POST", "/drive/v2/files/a1/trash",
         bearer + "\nContent-Length:", "", 411, "text/html", "Length Required"},
        {"unknown token", CloudRole::GoogleApi, "GET", "/drive/v2/files/a1", "Authorization: Bearer x", "", 401,
         "application/json", "\"message\":\"Invalid Credentials\""},
        {"another query", CloudRole::GoogleApi, "GET", "/drive/v2/files?q=title%3D%27x%27", bearer, "", 400,
         "application/json", "\"message\":\"Invalid Value\""},
        {"an unknown id", CloudRole::GoogleApi, "GET", "/drive/v2/files/nope", bearer, "", 404, "application/json",
         "File not found: nope"},
        {"a patch of nothing", CloudRole::GoogleApi, "PUT", "/drive/v2/files/a1",
         bearer + "\nContent-Type: application/json", "{}", 200, "application/json", "\"title\":\"a.txt\""},
        {"a folder under no parent", CloudRole::GoogleApi, "POST", "/drive/v2/files",
         bearer + "\nContent-Type: application/json", R"({"title":"x","parents":[{"id":"nope"}]})", 404,
         "application/json", "File not found: nope"},
        {"the download URL", CloudRole::GoogleApi, "GET", "/drive/v2/files/a1?alt=media&source=downloadUrl", bearer, "",
         200, "application/octet-stream", "abc"},
        {"a multipart body without its close", CloudRole::GoogleApi, "POST", "/upload/drive/v2/files?uploadType=multipart",
         bearer + "\nContent-Type: multipart/related; boundary=b",
         "--b\r\nContent-Type: application/json\r\n\r\n{}\r\n--b\r\n\r\nxyz", 400, "application/json", "badContent"},
        {"a multipart body by its own boundary", CloudRole::GoogleApi, "POST",
         "/upload/drive/v2/files?uploadType=multipart", bearer + "\nContent-Type: multipart/related; boundary=\"q q\"",
         "--q q\r\nContent-Type: application/json\r\n\r\n{\"title\":\"m\"}\r\n--q q\r\n\r\nxyz\r\n--q q--", 200,
         "application/json", "\"fileSize\":\"3\""},
        {"the token endpoint: an unknown client", CloudRole::GoogleToken, "POST", "/oauth2/v3/token", form,
         "client_id=x&client_secret=y&refresh_token=refresh-alice&grant_type=refresh_token", 401, "application/json",
         "\"error\":\"invalid_client\""},
        {"the token endpoint: a revoked grant", CloudRole::GoogleToken, "POST", "/oauth2/v3/token", form,
         "client_id=client-x&client_secret=s%26%3D%2B%25%2F&refresh_token=refresh-revoked&grant_type=refresh_token", 400,
         "application/json", "\"error\":\"invalid_grant\""},
        {"the token endpoint: a good grant", CloudRole::GoogleToken, "POST", "/oauth2/v3/token", form,
         "client_id=client-x&client_secret=s%26%3D%2B%25%2F&refresh_token=refresh-alice&grant_type=refresh_token", 200,
         "application/json", "\"expires_in\":3599"},
        {"the token endpoint: JSON", CloudRole::GoogleToken, "POST", "/oauth2/v3/token",
         "Content-Type: application/json", "{}", 400, "application/json", "invalid_request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpClient client(W(server_->Url(c.role) + c.path));
        client.SetAdditionalHeaders(W(c.headers));
        if (!c.body.empty()) client.SetPostData(reinterpret_cast<const BYTE*>(c.body.data()), static_cast<DWORD>(c.body.size()));
        ASSERT_TRUE(client.SendHttpRequest(W(c.method))) << client.lastError;
        EXPECT_EQ(client.GetResponseStatusCode(), std::to_wstring(c.status));
        EXPECT_NE(client.responseHeaders.find(L"Content-Type: " + W(c.contentType)), std::wstring::npos)
            << std::string(client.responseHeaders.begin(), client.responseHeaders.end());
        // bodyHas is looked for in the decoded wide content. This covers JSON fields, the HTML
        // error text and the raw bytes of the download alike.
        EXPECT_NE(client.GetResponseContent().find(W(c.bodyHas)), std::wstring::npos)
            << std::string(client.responseContent.begin(), client.responseContent.end());
    }
    // The new token serves the account that the refresh token belongs to.
    const auto issued = server_->IssuedTokens();
    // Only the good grant issued a token. The unknown client, the revoked grant and the JSON body
    // issued none.
    ASSERT_EQ(issued.size(), 1u);
    HttpClient client(W(server_->Url(CloudRole::GoogleApi) + "/drive/v2/files/a1"));
    client.SetAdditionalHeaders(W("Authorization: Bearer " + issued[0]));
    ASSERT_TRUE(client.SendHttpRequest(L"GET"));
    EXPECT_EQ(client.GetResponseStatusCode(), L"200");
    // Once the token is expired on the server, the same request resent from the same client
    // becomes a 401.
    server_->ExpireToken(issued[0]);
    ASSERT_TRUE(client.SendHttpRequest(L"GET"));
    EXPECT_EQ(client.GetResponseStatusCode(), L"401");
}
