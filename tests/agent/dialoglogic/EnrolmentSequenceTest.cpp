// "Enable" of the enrolment dialog without a display: the requests to the fake company server on
// loopback addresses (test CA), the stores through the real Kestrand, the personal key read back
// with OpenSSL called directly, and the failure texts.

#include "agent/dialoglogic/EnrolmentSequence.h"

#include "Common/http/HttpClient.h"
#include "Common/server/ServerClient.h"
#include "Common/util/Utils.h"
#include "agent/core/ConsoleAppData.h"
#include "agent/core/RegistrySettings.h"
#include "agent/core/StringTable.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/fakes/FakeCompanyServer.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestCa.h"

#include <openssl/evp.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

using namespace tarvel::test;
using namespace forms;
using tarvel::fake::FakeAccount;
using tarvel::fake::FakeCompanyServer;
using tarvel::fake::FakeReply;
using tarvel::fake::FakeScenario;
using Step = EnableOutcome::Step;

namespace {

// The account subkeys used below are this key, a backslash and the account name.
const std::string kProduct = settings::kProductKey;

// The stored MySafeData text opened with OpenSSL: the built-in key and IV are PBKDF2-HMAC-SHA1 of
// the program's fixed texts (512 rounds; 32 key bytes, then 16 IV bytes); the record is 16 random
// bytes, the account, the 32-byte key.
Bytes OpenRecord(const std::string& text)
{
    const std::string salt = "41B7D03F-C85E-SALT-29AE6B71";
    const std::string pass = "3T96L80V-4I7F-SNIE-O3M8F685";
    unsigned char derived[48];
    // Derives 48 bytes: the first 32 are the AES-256 key and the last 16 the CBC IV, both used at
    // the decrypt step. Any failure returns an empty record, which the callers' size checks
    // reject.
    if (PKCS5_PBKDF2_HMAC_SHA1(pass.data(), static_cast<int>(pass.size()),
                               reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                               512, 48, derived) != 1)
        return {};
    Bytes cipher(text.size());
    // A buffer the size of the text is enough, because Base64 decoding writes at most 3 bytes for
    // every 4 characters. A negative result means the text is not valid Base64.
    int n = EVP_DecodeBlock(cipher.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock counts '=' padding as zero bytes, so each trailing '=' is subtracted. For
    // example, 24 characters ending in "==" decode to 18 bytes, of which 16 are real.
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --n;
    cipher.resize(static_cast<std::size_t>(n));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The 32 extra bytes are headroom for the decryption steps, which may write up to one block
    // more than their input.
    Bytes plain(cipher.size() + 32);
    int a = 0, b = 0;
    const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, derived, derived + 32) == 1 &&
                    EVP_DecryptUpdate(ctx, plain.data(), &a, cipher.data(), static_cast<int>(cipher.size())) == 1 &&
                    EVP_DecryptFinal_ex(ctx, plain.data() + a, &b) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    // a is the byte count from the update step and b from the final step; together they are the
    // plaintext length.
    plain.resize(static_cast<std::size_t>(a + b));
    return plain;
}

class EnrolmentSequenceTest : public AgentServiceTest {
protected:
    TestCa ca{dir.path()};
    NoProxyEnv noProxy;
    ScopedEnv caFile{"TARVEL_CA_FILE", ca.certFile().string()};
    std::unique_ptr<FakeCompanyServer> server;

    void SetUp() override
    {
        AgentServiceTest::SetUp();
        // When the base fixture skips (for example, with no service), no fake server is started.
        if (IsSkipped()) return;
        // Clears any CA file provider that another test may have left set.
        HttpClient::SetCaFileProvider(nullptr);
        AppData().language = 0;
        // Two accounts whose authId values reappear below as each account's stored LoginTypes: 5
        // for ann and 3 for bob.
        FakeScenario scenario;
        FakeAccount ann;
        ann.userName = "ann";
        ann.authId = 5;
        scenario.accounts.push_back(ann);
        FakeAccount bob;
        bob.userName = "bob";
        bob.authId = 3;
        scenario.accounts.push_back(bob);
        // The callback gets the bound loopback address before the server serves. It then issues a
        // certificate for that IP from the test CA, so the client's TLS check accepts the fake
        // server.
        server = FakeCompanyServer::StartOnLoopback(scenario, [&](const std::string& address, FakeScenario& s) {
            const auto cert = ca.Issue("server", "IP:" + address);
            s.certFile = cert.certFile;
            s.keyFile = cert.keyFile;
        });
    }

    std::string Value(const std::string& account, const char* name)
    {
        return RegGetString(kProduct + "\\" + account, name).value_or("<none>");
    }
    std::vector<std::string> EnableUsers() const
    {
        // Collects the user names of the enable requests only, in the order the server received
        // them.
        std::vector<std::string> users;
        for (const auto& r : server->Requests())
            if (r.Field("operation") == "enable") users.push_back(r.Field("user_name"));
        return users;
    }
    std::wstring Address() const { return Utf8ToWide(server->Address()); }
};

TEST_F(EnrolmentSequenceTest, AFoundEntryStoresNameAndAddressAndANewKey)
{
    // "A" is under 7 characters: no URL, so only the address is asked.
    const EnableOutcome outcome = EnableAccount(L"ann", ChosenServers{L"A", Address()});
    ASSERT_EQ(outcome.step, Step::Enabled) << WideToUtf8(outcome.message);
    EXPECT_TRUE(outcome.message.empty());
    EXPECT_EQ(EnableUsers(), std::vector<std::string>{"ann"});
    // Both typed texts are stored as entered, including the one that was never asked.
    EXPECT_EQ(Value("ann", "Server1"), "A");
    EXPECT_EQ(Value("ann", "Server2"), server->Address());
    EXPECT_EQ(RegGetDword(kProduct + "\\ann", "LoginTypes"), std::optional<unsigned>(5));
    EXPECT_EQ(RegGetString(kProduct, "LastAccount"), std::optional<std::string>("ann"));

    const std::string stored = Value("ann", "MySafeData");
    const Bytes record = OpenRecord(stored);
    // The record is 16 random bytes, then "ann" (3 bytes), then the 32-byte key: 51 bytes in all.
    ASSERT_EQ(record.size(), 16u + 3 + 32);
    EXPECT_EQ(std::string(record.begin() + 16, record.begin() + 19), "ann");
    const Bytes key(record.begin() + 19, record.end());
    EXPECT_NE(key, Bytes(32, 0));

    // Enrolling again keeps the key byte for byte: the stored value is not even written again.
    ASSERT_EQ(EnableAccount(L"ann", ChosenServers{L"A", Address()}).step, Step::Enabled);
    // The record begins with random bytes, so writing it again would change the stored text. An
    // identical text shows it was not rewritten.
    EXPECT_EQ(Value("ann", "MySafeData"), stored);
    unsigned char read[32];
    ASSERT_TRUE(GetUserPersonalKey("ann", read));
    EXPECT_EQ(Bytes(read, read + 32), key);
}

TEST_F(EnrolmentSequenceTest, ATypedAddressClearsAnOldSecondServer)
{
    // Old values are stored first, to show that an empty second server replaces the old one rather
    // than keeping it.
    ASSERT_TRUE(SetServerUrl("bob", "old-server-1", "old-server-2"));
    ASSERT_EQ(EnableAccount(L"bob", ChosenServers{Address(), L""}).step, Step::Enabled);
    EXPECT_EQ(Value("bob", "Server1"), server->Address());
    EXPECT_EQ(Value("bob", "Server2"), "");
    EXPECT_EQ(EnableUsers(), std::vector<std::string>{"bob"});
    EXPECT_EQ(RegGetDword(kProduct + "\\bob", "LoginTypes"), std::optional<unsigned>(3));
}

TEST_F(EnrolmentSequenceTest, ADamagedKeyIsLeftAndSaidSo)
{
    RegPutString(kProduct + "\\ann", "MySafeData", "not a record");
    const EnableOutcome outcome = EnableAccount(L"ann", ChosenServers{Address(), L""});
    // A damaged key does not stop enrolment. It is reported in the message and the value is left
    // as it was.
    EXPECT_EQ(outcome.step, Step::Enabled);
    EXPECT_EQ(outcome.message, LoadUiText(kTextKeyLeft));
    EXPECT_EQ(outcome.message, L"The personal key of this account could not be read and was left unchanged.");
    EXPECT_EQ(Value("ann", "MySafeData"), "not a record");
    EXPECT_EQ(RegGetString(kProduct, "LastAccount"), std::optional<std::string>("ann"));

    // Another account's key copied here is not this account's either.
    ASSERT_EQ(EnableAccount(L"bob", ChosenServers{Address(), L""}).step, Step::Enabled);
    const std::string bobs = Value("bob", "MySafeData");
    // Bob's record opens, but it names bob, so it is not accepted as ann's key and is left in
    // place.
    RegPutString(kProduct + "\\ann", "MySafeData", bobs);
    EXPECT_EQ(EnableAccount(L"ann", ChosenServers{Address(), L""}).message, LoadUiText(kTextKeyLeft));
    EXPECT_EQ(Value("ann", "MySafeData"), bobs);
}

// The read behind the key's rule: a missing value may be replaced, nothing else may.
TEST_F(EnrolmentSequenceTest, AMissingKeyIsToldFromAnUnreadableOne)
{
    unsigned char key[32];
    EXPECT_EQ(ReadUserPersonalKey("ann", key), PersonalKeyRead::Absent) << "no key for the account";
    ASSERT_TRUE(SetLastAccount("ann")); // the product key exists, the account's does not
    EXPECT_EQ(ReadUserPersonalKey("ann", key), PersonalKeyRead::Absent);
    ASSERT_TRUE(SetServerUrl("ann", "A", "B"));
    EXPECT_EQ(ReadUserPersonalKey("ann", key), PersonalKeyRead::Absent) << "the account's key without the value";
    // A value that exists but is empty counts as unreadable, not absent, so it will not be
    // replaced.
    RegPutString(kProduct + "\\ann", "MySafeData", "");
    EXPECT_EQ(ReadUserPersonalKey("ann", key), PersonalKeyRead::Unreadable) << "an empty value is there";
    const unsigned char stored[32] = {1, 2, 3};
    // Only the first three bytes are set; the rest of the array is zero-initialised.
    ASSERT_TRUE(SetUserPersonalKey("ann", stored));
    EXPECT_EQ(ReadUserPersonalKey("ann", key), PersonalKeyRead::Read);
    EXPECT_EQ(std::memcmp(key, stored, 32), 0);

    // A value file that cannot be read at all.
    const std::filesystem::path values =
        dir / "registry" / "HKEY_LOCAL_MACHINE" / "Software" / "Holmvard" / "Tarvel" / "ann" / ".values";
    ASSERT_TRUE(std::filesystem::exists(values));
    // Overwriting the value file with text that cannot be parsed turns the result into Unreadable
    // rather than Absent.
    std::ofstream(values, std::ios::trunc) << "damaged\n";
    EXPECT_EQ(ReadUserPersonalKey("ann", key), PersonalKeyRead::Unreadable);
}

TEST_F(EnrolmentSequenceTest, WithTheServiceDownNothingIsEnrolled)
{
    // A previous last account is stored first, to show that a failure does not overwrite it.
    RegPutString(kProduct, "LastAccount", "someone");
    // With the service stopped, enrolment fails with code 4 in the failure text, and no key is
    // written.
    ASSERT_GE(service.Stop(), 0);
    const EnableOutcome outcome = EnableAccount(L"ann", ChosenServers{Address(), L""});
    EXPECT_EQ(outcome.step, Step::Failed);
    EXPECT_EQ(outcome.message, FormatUiText(kTextEnableFailed, 4));
    EXPECT_EQ(outcome.message, L"Failed to enable account.\n\nCode : 4");
    EXPECT_EQ(RegGetString(kProduct, "LastAccount"), std::optional<std::string>("someone"));
    EXPECT_EQ(Value("ann", "MySafeData"), "<none>");
}

TEST_F(EnrolmentSequenceTest, FailuresGiveTheirTextsAndStoreNothing)
{
    // An address on which nothing answers, used as a dead server.
    LoopbackPort refusing(8443);
    const std::wstring dead = Utf8ToWide(refusing.address());

    // The server reports an error: text 28, its message dropped.
    server->SetError("ann", "enable", 1002, "no such user");
    EnableOutcome outcome = EnableAccount(L"ann", ChosenServers{Address(), L""});
    EXPECT_EQ(outcome.step, Step::Failed);
    EXPECT_EQ(outcome.message, LoadUiText(kTextNoAccount));

    // Neither server answers: text 26 with the transport's number.
    outcome = EnableAccount(L"bob", ChosenServers{dead, dead});
    EXPECT_EQ(outcome.step, Step::Failed);
    EXPECT_NE(outcome.message.find(L"Unable to connect to Tarvel servers"), std::wstring::npos);
    // The transport's error number appears after "Code：" and must not be 0.
    EXPECT_EQ(outcome.message.find(L"Code：0"), std::wstring::npos) << "the transport's number is given";

    // A reply that is not JSON: text 27.
    FakeReply html;
    html.contentType = "text/html";
    html.body = "<html>busy</html>";
    server->SetReply("enable", html);
    outcome = EnableAccount(L"bob", ChosenServers{Address(), L""});
    EXPECT_EQ(outcome.message, LoadUiText(kTextBadReply));
    // Clearing the reply makes later calls get normal answers again.
    server->ClearReply("enable");

    // No usable address: 306 with 0, nothing asked.
    const std::size_t asked = server->Requests().size();
    // Both texts are shorter than 7 characters, so neither becomes a URL. No request is sent, and
    // the failure text carries code 0.
    outcome = EnableAccount(L"bob", ChosenServers{L"short", L"x"});
    EXPECT_EQ(outcome.message, L"Failed to enable account.\n\nCode : 0");
    EXPECT_EQ(server->Requests().size(), asked);

    // None of the failures above stored servers or a last account.
    EXPECT_EQ(Value("ann", "Server1"), "<none>");
    EXPECT_EQ(Value("bob", "Server1"), "<none>");
    EXPECT_EQ(RegGetString(kProduct, "LastAccount"), std::nullopt);

    // The first server failing, the second answering: enrolled through the second.
    outcome = EnableAccount(L"bob", ChosenServers{dead, Address()});
    EXPECT_EQ(outcome.step, Step::Enabled);
    // The typed texts are stored as entered, even though only the second server answered.
    EXPECT_EQ(Value("bob", "Server1"), refusing.address());
}

// The result table with an injected request: which server is asked, and the exact texts.
TEST(EnableFailureTextTest, TextsByResult)
{
    AppData().language = 0;
    struct Case {
        std::int32_t result, errcode;
        std::string msg;
        std::wstring text;
    } cases[] = {
        {SERVER_NO_RESPONSE, 7, "", L"Unable to connect to Tarvel servers！ \n\nCode：7"},
        {SERVER_NO_RESPONSE, 7, "why", L"Unable to connect to Tarvel servers！ \n\nCode：7\nwhy"},
        {SERVER_BAD_RESPONSE, 31201, "", LoadUiText(kTextBadReply)},
        {SERVER_BAD_RESPONSE, 31201, "m", LoadUiText(kTextBadReply) + L"\nm"},
        {SERVER_REPORTED_ERROR, 1002, "dropped", LoadUiText(kTextNoAccount)},
        {-1, 0, "", L"Failed to enable account.\n\nCode : 0"},
        {42, 9, "\xe4\xbc\xba", L"Failed to enable account.\n\nCode : 9\n\u4f3a"},
    };
    for (const auto& c : cases) EXPECT_EQ(EnableFailureText(c.result, c.errcode, c.msg), c.text) << c.result;
}

TEST(EnableRequestTest, FirstThenSecondServer)
{
    std::vector<std::string> urls;
    std::vector<ServerResult> answers;
    // A fake request that records each URL and returns the prepared answers in call order. It sets
    // errcode 11 and the message "m" plus the call number on failure.
    const EnableRequest request = [&](const std::string& url, const std::string&, std::int32_t& authId,
                                      std::int32_t& errcode, std::string& msg) {
        urls.push_back(url);
        const ServerResult r = answers[urls.size() - 1];
        authId = 2;
        errcode = r == SERVER_OK ? 0 : 11;
        msg = r == SERVER_OK ? "" : "m" + std::to_string(urls.size());
        return r;
    };
    // Each address becomes an https URL on port 8443 with a fixed path.
    const std::string u1 = "https://10.0.0.5:8443/TarvelServlet/Tarvel", u2 = "https://10.0.0.6:8443/TarvelServlet/Tarvel";
    struct Case {
        std::string first, second;
        std::vector<ServerResult> answers;
        std::int32_t result;
        std::vector<std::string> urls;
        std::string msg;
    } cases[] = {
        {"10.0.0.5", "10.0.0.6", {SERVER_OK}, SERVER_OK, {u1}, ""},
        {"10.0.0.5", "10.0.0.6", {SERVER_NO_RESPONSE, SERVER_OK}, SERVER_OK, {u1, u2}, ""},
        {"10.0.0.5", "10.0.0.6", {SERVER_NO_RESPONSE, SERVER_REPORTED_ERROR}, SERVER_REPORTED_ERROR, {u1, u2}, "m2"},
        {"A", "10.0.0.6", {SERVER_OK}, SERVER_OK, {u2}, ""},
        {"10.0.0.5", "", {SERVER_BAD_RESPONSE}, SERVER_BAD_RESPONSE, {u1}, "m1"},
        {"A", "B", {}, -1, {}, ""},
    };
    for (const auto& c : cases) {
        urls.clear();
        answers = c.answers;
        std::int32_t authId = 0, errcode = 0;
        std::string msg;
        EXPECT_EQ(RequestEnableOnServers(c.first, c.second, "ann", request, authId, errcode, msg), c.result)
            << c.first << " " << c.second;
        EXPECT_EQ(urls, c.urls) << c.first;
        EXPECT_EQ(msg, c.msg) << c.first;
    }
}

TEST(EnableAccountTest, AccountChecksComeBeforeAnyRequest)
{
    AppData().language = 0;
    int asked = 0;
    const EnableRequest request = [&](const std::string&, const std::string&, std::int32_t&, std::int32_t&,
                                      std::string&) {
        ++asked;
        return SERVER_NO_RESPONSE;
    };
    const ChosenServers servers{L"10.0.0.5", L""};
    // An empty account name stops the flow before the servers are considered.
    EXPECT_EQ(EnableAccount(L"", servers, request).step, Step::AccountMissing);
    EXPECT_EQ(EnableAccount(L"", servers, request).message, L"Please input account.");
    // ".", "..", a slash or backslash, and control characters such as tab or DEL make a name
    // unusable.
    for (const wchar_t* name : {L".", L"..", L"a/b", L"a\\b", L"tab\tname", L"x\x7f"}) {
        const EnableOutcome outcome = EnableAccount(name, servers, request);
        EXPECT_EQ(outcome.step, Step::AccountUnusable) << WideToUtf8(name);
        EXPECT_EQ(outcome.message, L"This account name cannot be used.");
    }
    // With no chosen servers the step is NoServer and no message is set. None of the checks here
    // sends a request.
    const EnableOutcome none = EnableAccount(L"ann", std::nullopt, request);
    EXPECT_EQ(none.step, Step::NoServer);
    EXPECT_TRUE(none.message.empty());
    EXPECT_EQ(asked, 0);
}

} // namespace
