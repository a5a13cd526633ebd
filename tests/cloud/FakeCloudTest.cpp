// The fake cloud server's own checks of what it is sent, as the service answers bad input.

#include "Common/http/HttpClient.h"
#include "tests/cloud/CloudFixture.h"

using namespace tarvel::test;
using tarvel::fake::CloudRole;

class FakeCloudTest : public CloudTest {};

TEST_F(FakeCloudTest, BadRequestsAreAnsweredAsTheServiceDoes)
{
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
        HttpClient client(W(server_->Url(c.role) + c.path));
        client.SetAdditionalHeaders(W(c.headers));
        if (!c.body.empty()) client.SetPostData(reinterpret_cast<const BYTE*>(c.body.data()), static_cast<DWORD>(c.body.size()));
        ASSERT_TRUE(client.SendHttpRequest(W(c.method))) << client.lastError;
        EXPECT_EQ(client.GetResponseStatusCode(), std::to_wstring(c.status));
        EXPECT_NE(client.responseHeaders.find(L"Content-Type: " + W(c.contentType)), std::wstring::npos)
            << std::string(client.responseHeaders.begin(), client.responseHeaders.end());
    }
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests.back().argPath, "/BOX/A.TXT");
}
