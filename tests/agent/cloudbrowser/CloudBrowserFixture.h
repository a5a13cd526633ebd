/*
 * Sets up the cloud browser tests on top of AgentServiceTest. Members are built in declaration
 * order, so a test CA issues the cloud certificate first and TARVEL_CA_FILE names that CA's file.
 * StartCloud or ServeCloud then starts a fake cloud and points every provider URL variable at it.
 * Tests shape profile_ with boxes, tokens and rules before calling Model, whose session callback
 * returns whatever login_ and profile_ hold when it is called. EncryptedName builds a name's cloud
 * form with the profile's key, and LinesOf reads back what the error log holds for a function.
 */
#pragma once
// The browser model over the fake cloud (one account per provider), a profile the test shapes, the
// real error log through Kestrand, and a recording stand-in for the file operations.

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/ConsoleAppData.h"
#include "agent/core/RegistrySettings.h"
#include "agent/cloudbrowser/CloudBrowserModel.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/agent/cloudbrowser/RecordingOperations.h"
#include "tests/fakes/FakeCloudServer.h"
#include "tests/support/TestCa.h"

namespace tarvel::test {

// StartCloud gives each fake account one of these tokens, and tests pass the same string to
// AddToken so the provider's client presents it.
inline constexpr const char* kDropboxToken = "tok-dropbox";
inline constexpr const char* kGoogleToken = "tok-google";
inline constexpr const char* kLiveToken = "tok-live";
// SetUp puts this account into login_, and tests use it again for the last-login time.
inline constexpr const char* kAccount = "alice";

// The encrypted form of a name: UTF-8 XORed with the key, URL-safe Base64 with padding, then "@TV".
inline std::wstring EncryptedName(const std::string& utf8, const std::array<unsigned char, 32>& key)
{
    std::string x = utf8;
    // The key repeats every 32 bytes: byte i uses key[i % 32], so the byte at index 32 reuses
    // key[0].
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<char>(x[i] ^ key[i % 32]);
    // Base64 writes 4 characters for every 3 input bytes, rounded up, plus the NUL that
    // EVP_EncodeBlock appends; for example, 7 bytes need 4*3 = 12 characters plus 1.
    std::string b64(4 * ((x.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(x.data()), static_cast<int>(x.size()));
    // EVP_EncodeBlock returns the count without the NUL, so the resize drops the NUL and any spare
    // room.
    b64.resize(static_cast<std::size_t>(n));
    // This swaps the two standard Base64 characters for their URL-safe forms, while '=' padding
    // stays.
    for (char& c : b64) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    b64 += "@TV";
    // Widening char by char is exact here, because Base64 output and the suffix are plain ASCII.
    return std::wstring(b64.begin(), b64.end());
}

class CloudBrowserTest : public AgentServiceTest {
protected:
    // ca_ must come before cert_ and caFile_, which are both built from it during member
    // initialisation.
    TestCa ca_{dir.path()};
    TestCertificate cert_ = ca_.Issue("cloud");
    NoProxyEnv noProxy_;
    ScopedEnv caFile_{"TARVEL_CA_FILE", ca_.certFile().string()};
    std::unique_ptr<fake::FakeCloudServer> server_;
    // A std::list never moves its elements when more are appended, and each ServeCloud call adds
    // six more entries without removing earlier ones.
    std::list<ScopedEnv> urls_;
    std::shared_ptr<UserProfile> profile_ = std::make_shared<UserProfile>();
    std::shared_ptr<LoginInfo> login_ = std::make_shared<LoginInfo>();
    SyncCloudJobRunner syncRunner_;
    RecordingOperations ops_;
    // This is the cache folder under the local folder that SetUp registers.
    std::filesystem::path cache_ = dir / "local" / "Cache";

    void SetUp() override
    {
        AgentServiceTest::SetUp();
        // When the base setup skips the test, nothing below runs.
        if (IsSkipped()) return;
        login_->account = kAccount;
        // Level 5 is the user's level: a box at level 6 is not offered as a root, while one at 5
        // is.
        profile_->role_level = 5;
        // Without any safetybox entry, no root loads at all.
        profile_->safetybox.push_back({"10.0.0.1", "office", "", ""});
        // Byte i is 0x41 + 7*i wrapped at 256, so byte 31 is 282 - 256 = 0x1A; because 7 is odd,
        // all 32 bytes differ.
        for (int i = 0; i < 32; ++i) profile_->nameKey[static_cast<std::size_t>(i)] = static_cast<unsigned char>(0x41 + i * 7);
        ASSERT_TRUE(SetLocalFolderPath((dir / "local").string()));
    }

    static fake::FakeCloudFile File(const std::string& path, std::int64_t size = 3, bool folder = false)
    {
        fake::FakeCloudFile f;
        f.path = path;
        f.folder = folder;
        // A file gets size copies of 'x' as its content; a folder gets none, so size is ignored
        // for it.
        if (!folder) f.content = std::string(static_cast<std::size_t>(size), 'x');
        return f;
    }
    static fake::FakeCloudFile Folder(const std::string& path) { return File(path, 0, true); }

    // One account per provider; each holds the files given for it.
    void StartCloud(std::vector<fake::FakeCloudFile> dropbox, std::vector<fake::FakeCloudFile> google = {},
                    std::vector<fake::FakeCloudFile> live = {})
    {
        fake::FakeCloudScenario s;
        s.certFile = cert_.certFile;
        s.keyFile = cert_.keyFile;
        s.holdLimit = 1 << 20;
        // The accounts are always added in Dropbox, Google, Live order, even when a provider's
        // file list is empty.
        for (auto& [token, files] : {std::pair{kDropboxToken, dropbox}, std::pair{kGoogleToken, google},
                                     std::pair{kLiveToken, live}}) {
            fake::FakeCloudAccount a;
            a.token = token;
            a.files = files;
            s.accounts.push_back(a);
        }
        ServeCloud(std::move(s));
    }

    // The fake cloud on a scenario of the test's, every provider's client pointed at it.
    void ServeCloud(fake::FakeCloudScenario s)
    {
        // Assigning server_ destroys any fake that was running before.
        server_ = std::make_unique<fake::FakeCloudServer>(std::move(s));
        using R = fake::CloudRole;
        // There are two variables per provider: Dropbox needs an API and a content URL, while
        // Google and OneDrive each need an API and a token URL.
        for (auto [name, role] : {std::pair{"TARVEL_DROPBOX_API_URL", R::DropboxApi},
                                  std::pair{"TARVEL_DROPBOX_CONTENT_URL", R::DropboxContent},
                                  std::pair{"TARVEL_GOOGLE_API_URL", R::GoogleApi},
                                  std::pair{"TARVEL_GOOGLE_TOKEN_URL", R::GoogleToken},
                                  std::pair{"TARVEL_ONEDRIVE_API_URL", R::LiveApi},
                                  std::pair{"TARVEL_ONEDRIVE_TOKEN_URL", R::LiveToken}})
            urls_.emplace_back(name, server_->Url(role));
    }

    // Attribute bits as the tests use them: 1 allows reading and 2 allows writing, so the default
    // 3 allows both.
    void AddBox(const std::string& name, const std::string& alias, int level = 1, int attribute = 3, bool enc = false)
    {
        StrongBoxEntry b;
        b.name = name;
        b.cld_name = alias;
        b.level = level;
        b.attribute = attribute;
        b.enc_name_flag = enc;
        profile_->strongBox.push_back(b);
    }
    // Type 1 is Dropbox, 2 Google and 3 OneDrive. Only the alias, type and access token vary; the
    // refresh and client fields get fixed values.
    void AddToken(const std::string& alias, int type, const std::string& token)
    {
        CloudToken t;
        t.cld_alias_name = alias;
        t.cld_type = type;
        t.cldaccesstkn_str = token;
        t.refreshToken = "r";
        t.client_id_key = "c";
        t.client_secret = "s";
        profile_->cldtkn.push_back(t);
    }

    std::unique_ptr<CloudBrowserModel> Model(CloudJobRunner* runner = nullptr)
    {
        // The runner is bound by reference, so a runner passed in must outlive the model, and the
        // model falls back to syncRunner_ when none is given.
        auto m = std::make_unique<CloudBrowserModel>(
            [this] { return CloudBrowserSession{login_, profile_}; }, runner ? *runner : syncRunner_);
        m->SetOperations(&ops_);
        return m;
    }

    static std::vector<std::wstring> RowTexts(const CloudBrowserModel& m)
    {
        std::vector<std::wstring> out;
        for (const auto& r : m.Rows()) out.push_back(r.text);
        return out;
    }

    // Each log line that contains function is returned together with the line after it, which is
    // the code and message line. A match on the last line adds only itself, and a missing log
    // gives an empty result.
    std::vector<std::u16string> LinesOf(const std::u16string& function)
    {
        std::vector<std::u16string> out;
        if (!std::filesystem::exists(errLogs)) return out;
        auto all = AllLogLines();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].find(function) == std::u16string::npos) continue;
            out.push_back(all[i]);
            if (i + 1 < all.size()) out.push_back(all[i + 1]);
        }
        return out;
    }
};

} // namespace tarvel::test
