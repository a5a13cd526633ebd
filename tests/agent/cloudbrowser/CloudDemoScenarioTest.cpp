// The demo files of the walk-through in docs/fake-cloud.md, loaded as a user loads them, so that they
// never drift from what the agent reads: the fake company server signs the demo account in, its
// outdoor profile opens with the password, and the browser over the fake cloud shows and changes
// one box per provider.

#include "tests/agent/cloudbrowser/CloudBrowserFixture.h"

#include "Common/accesslog/AccessLogDb.h"
#include "Common/http/HttpClient.h"
#include "Common/server/ServerClient.h"
#include "Common/util/Utils.h"
#include "agent/core/LocalFolders.h"
#include "agent/cloudbrowser/CloudFileOperations.h"
#include "tests/fakes/FakeCompanyServer.h"

using namespace tarvel;
using namespace tarvel::test;

namespace {

// The demo test runs on the cloud browser fixture unchanged.
class CloudDemoScenario : public CloudBrowserTest {};

} // namespace

TEST_F(CloudDemoScenario, TheDemoAccountSignsInOutdoorAndChangesOneBoxPerProvider)
{
    // The demo folder as the walk-through leaves it, with a certificate of the test's CA.
    const std::filesystem::path demo = dir / "demo";
    std::filesystem::create_directories(demo);
    for (const char* name : {"cloud-demo-scenario.json", "cloud-demo-files.json"})
        std::filesystem::copy_file(std::filesystem::path(TARVEL_FAKE_DEMO_DIR) / name, demo / name);
    std::filesystem::copy_file(cert_.certFile, demo / "demo-server.crt");
    std::filesystem::copy_file(cert_.keyFile, demo / "demo-server.key");

    HttpClient::SetCaFileProvider(nullptr);
    // The company server's certificate is issued once its loopback address is known, and it names
    // that IP.
    auto company = fake::FakeCompanyServer::StartOnLoopback(
        fake::FakeScenario::Load(demo / "cloud-demo-scenario.json"), [&](const std::string& address, fake::FakeScenario& s) {
            const auto cert = ca_.Issue("company", "IP:" + address);
            s.certFile = cert.certFile;
            s.keyFile = cert.keyFile;
        });
    UserProfile online;
    std::int32_t errcode = 0;
    std::string msg;
    // The demo account signs in with the credentials from the scenario file.
    ASSERT_EQ(RequestAuthAccount(company->Url(), "cloud-demo", "cloud-password", 1, online, errcode, msg), SERVER_OK)
        << msg;
    EXPECT_TRUE(online.strongBox.empty()) << "nothing to mount or connect when signed in online";
    std::string clear;
    // The online profile carries the outdoor profile encrypted with the password; decrypting and
    // parsing it gives the profile the browser uses.
    ASSERT_TRUE(DecryptOfflineUserProfile("cloud-password", online.offline_user_profile.c_str(), clear));
    auto outdoor = std::make_shared<UserProfile>();
    ASSERT_EQ(ParseUserProfile(clear.c_str(), *outdoor, errcode, msg, true), SERVER_OK) << msg;
    EXPECT_TRUE(outdoor->agent_offlineflag);
    EXPECT_NE(outdoor->nameKey, (std::array<unsigned char, 32>{}));
    // profile_ is replaced before Model(), so the model's session sees the outdoor profile.
    profile_ = outdoor;

    ServeCloud(fake::FakeCloudScenario::Load(demo / "cloud-demo-files.json"));
    std::filesystem::create_directories(dir / "data");
    // The operations write their access records to this database.
    const std::string db = (dir / "data" / "_ZQPARecord.db").string();
    ASSERT_EQ(InitAccessLogDb(db, false), 0);
    CloudFileOperations::Host host;
    host.account = [] { return std::string("cloud-demo"); };
    host.accessLogPath = [db] { return db; };
    auto m = Model();
    // The real file operations act on this model, in place of the recording ones.
    CloudFileOperations ops(*m, host);
    m->LoadRootTreeItems();
    std::vector<std::wstring> roots;
    for (const auto& r : m->Roots()) roots.push_back(r->text);
    ASSERT_EQ(roots, (std::vector<std::wstring>{L"Dropbox Box", L"Drive Box", L"Live Box"}));

    const std::filesystem::path local = dir / "hello.txt";
    std::ofstream(local) << "hello from the walk-through";
    const struct {
        std::vector<std::wstring> rows, after;
        const char* token;
    } boxes[] = {{{L"Reports", L"welcome.txt"}, {L"Reports", L"hello.txt", L"welcome.txt"}, "cloud-demo-dropbox"},
                 {{L"Photos", L"notes.txt"}, {L"Photos", L"hello.txt", L"notes.txt"}, "cloud-demo-drive"},
                 {{}, {L"hello.txt"}, "cloud-demo-live"}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(boxes[i].token);
        m->SelectNode(m->Roots()[i].get());
        EXPECT_EQ(RowTexts(*m), boxes[i].rows);
        m->lastLoginTime = GetCurrentTimeMs();
        ASSERT_EQ(ops.UploadFile(local.wstring()), 0);
        // After the upload the list holds hello.txt, sorted among the box's entries.
        EXPECT_EQ(RowTexts(*m), boxes[i].after);
        // The change record reached the box's metadata folder.
        std::size_t records = 0;
        // Drive files are counted by title prefix, and the other providers' entries by their path
        // under ~Tarvel_MetaData.
        if (std::string(boxes[i].token) == "cloud-demo-drive") {
            for (const auto& f : server_->DriveFiles(boxes[i].token))
                records += f.title.rfind("~cloud-demo_PCAgent_", 0) == 0;
        } else {
            for (const auto& f : server_->Entries(boxes[i].token))
                records += f.path.find("/~Tarvel_MetaData/~cloud-demo_PCAgent_") != std::string::npos;
        }
        // Each upload leaves exactly one change record.
        EXPECT_EQ(records, 1u);
    }
    // No browser function logged an error during the whole walk-through.
    EXPECT_TRUE(LinesOf(u"CCloudFileBrowserDlg::").empty());
}
