// The cloud work job without a display: the crypto steps checked against OpenSSL called directly, their
// failures in the real error log through Kestrand, the provider calls against the fake cloud over TLS.

#include "agent/cloudbrowser/CloudJobRunner.h"
#include "agent/cloudbrowser/CloudWorkJob.h"
#include "cloud/DropboxApi.h"
#include "drive/format/EncryptedFileHeader.h"
#include "platform/win/Win32Types.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/drive/format/Oracle.h"
#include "tests/fakes/FakeCloudServer.h"
#include "tests/support/TestCa.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tarvel::test::Bytes;
namespace oracle = tarvel::test::oracle;
namespace fake = tarvel::fake;

// kLevel3Key wraps slot 1 of every file EncryptedFile makes, so the oracle can unwrap it.
// kTransferKey is wrapped into slot 2 by AddTransferKey, and kNewKey replaces slot 1 in ChangeKey.
const Bytes kLevel3Key = oracle::Pattern(32, 0x31);
const Bytes kTransferKey = oracle::Pattern(32, 0x77);
const Bytes kNewKey = oracle::Pattern(32, 0x93);
// StartCloud registers the single fake account under this token, and the provider tests give the
// same string to CDropboxApi as its access token.
constexpr const char* kToken = "token-alice";

// Adds one 32-byte key pair per entry, in the order given. A list may repeat a level or leave out
// the header's level, and the AddTransferKey cases use both.
std::shared_ptr<const UserProfile> ProfileWithLevels(const std::vector<std::pair<int, Bytes>>& keys)
{
    auto profile = std::make_shared<UserProfile>();
    for (const auto& [level, key] : keys) {
        RoleKeyPair pair;
        pair.keyalgo = 1;
        pair.keylen = 32;
        pair.key_level = level;
        pair.prikey = oracle::Base64(key);
        profile->rolekeypairs.push_back(pair);
    }
    return profile;
}

// Copies count bytes starting at from, with no bounds check. Callers keep from + count inside the
// source, as with the 1024-byte header slices.
Bytes Slice(const Bytes& b, size_t from, size_t count) { return Bytes(b.begin() + from, b.begin() + from + count); }
Bytes Slice(const BYTE* b, size_t from, size_t count) { return Bytes(b + from, b + from + count); }

// The file key behind a header's slot (64: slot 1, 99: slot 2), unwrapped by the oracle.
Bytes OracleFileKey(const Bytes& header, size_t slot, const Bytes& wrappingKey)
{
    // Decrypts the 32 bytes at the slot offset with AES-CBC and a zero IV. Offset 64 covers bytes
    // 64..95 (slot 1) and 99 covers 99..130 (slot 2).
    return oracle::AesCbcZeroIv(wrappingKey, Slice(header, slot, 32), false);
}

// The output takes a's length, so b must be at least as long. The tests pass a keystream slice cut
// to the plain length.
Bytes Xor(const Bytes& a, const Bytes& b)
{
    Bytes out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

// Members initialise in declaration order, and cert_ is issued by ca_, so ca_ must stay above it.
// The CA's certificate file reaches the client through TARVEL_CA_FILE.
class CloudWorkJobTest : public tarvel::test::AgentServiceTest {
protected:
    tarvel::test::TestCa ca_{dir.path()};
    tarvel::test::TestCertificate cert_ = ca_.Issue("cloud");
    tarvel::test::NoProxyEnv noProxy_;
    tarvel::test::ScopedEnv caFile_{"TARVEL_CA_FILE", ca_.certFile().string()};
    std::unique_ptr<fake::FakeCloudServer> server_;
    // These are optional because the URLs are known only once StartCloud has built the server;
    // emplace sets them at that point.
    std::optional<tarvel::test::ScopedEnv> apiUrl_, contentUrl_;

    // Builds a scenario with one TLS account holding the given files, then points both Dropbox URL
    // variables at the running server's roles.
    void StartCloud(std::vector<fake::FakeCloudFile> files)
    {
        fake::FakeCloudScenario s;
        s.certFile = cert_.certFile;
        s.keyFile = cert_.keyFile;
        fake::FakeCloudAccount a;
        a.token = kToken;
        a.files = std::move(files);
        s.accounts.push_back(a);
        server_ = std::make_unique<fake::FakeCloudServer>(s);
        apiUrl_.emplace("TARVEL_DROPBOX_API_URL", server_->Url(fake::CloudRole::DropboxApi));
        contentUrl_.emplace("TARVEL_DROPBOX_CONTENT_URL", server_->Url(fake::CloudRole::DropboxContent));
    }

    static fake::FakeCloudFile File(const std::string& path, const std::string& content, bool folder = false)
    {
        fake::FakeCloudFile f;
        f.path = path;
        f.content = content;
        f.folder = folder;
        return f;
    }

    // An encrypted file in memory (header, then content) made by the job under test at level 3.
    Bytes EncryptedFile(const Bytes& plain)
    {
        // The plain bytes are copied because SetEncryptFile encrypts its buffer in place. The
        // result is 1024 header bytes plus the ciphertext: 300 plain bytes give 1324, 50 give 1074
        // and 10000 give 11024.
        Bytes content = plain;
        CloudWorkJob job;
        job.SetEncryptFile(static_cast<std::int64_t>(content.size()), content, 3, kKeyTypeAes, kLevel3Key.data(), 32);
        job.Run();
        std::int64_t size = 0;
        std::unique_ptr<BYTE[]> header;
        EXPECT_EQ(job.GetCryptResult(size, header), 0);
        EXPECT_EQ(size, 1024);
        // A missing header yields an empty file; the size and result failures are already reported
        // by the EXPECTs above.
        if (!header) return {};
        Bytes file(header.get(), header.get() + 1024);
        file.insert(file.end(), content.begin(), content.end());
        return file;
    }

    // The error-log lines written since the last call that name the function.
    std::vector<std::u16string> LinesOf(const std::u16string& function)
    {
        std::vector<std::u16string> out;
        // With no error log on disk yet there are no lines to match, so the list comes back empty.
        if (!std::filesystem::exists(errLogs)) return out;
        for (const auto& line : AllLogLines())
            if (line.find(function) != std::u16string::npos) out.push_back(line);
        return out;
    }
};

// "[ERROR] 1.4.17.706, <function>(<line>)", or with ", code=-1" after it.
bool IsLogLine(const std::u16string& line, const std::u16string& function, bool withCode)
{
    // rfind with start 0 works as a prefix test. With withCode the line must end in "), code=-1".
    // Without it the line must end in ")" and contain no "code=" at all.
    if (line.rfind(u"[ERROR] 1.4.17.706, " + function + u"(", 0) != 0) return false;
    auto endsWith = [&](std::u16string_view tail) {
        return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (withCode) return endsWith(u"), code=-1");
    return endsWith(u")") && line.find(u"code=") == std::u16string::npos;
}

TEST_F(CloudWorkJobTest, EncryptFileWritesAHeaderTheOracleReads)
{
    const Bytes plain = oracle::Pattern(10, 0x40);
    Bytes data = plain;
    CloudWorkJob job;
    job.SetEncryptFile(10, data, 3, kKeyTypeAes, kLevel3Key.data(), 32);
    EXPECT_EQ(job.op, CloudWorkOp::EncryptFile);
    // Before Run the result is -1, so the 0 after Run shows the run set it.
    EXPECT_EQ(job.result, -1);
    job.Run();
    ASSERT_EQ(job.result, 0);
    EXPECT_EQ(job.currentOp, 8);
    ASSERT_EQ(job.outSize, 1024);
    ASSERT_NE(job.outBuffer, nullptr);
    const Bytes header = Slice(job.outBuffer.get(), 0, 1024);
    // Header layout as checked here: magic, byte 15, level at 60, slot 1 type and big-endian
    // length 32 at 61..63, wrapped key at 64..95, slot 2 at 96..130, then zeros to 1023 (131 + 893
    // = 1024).
    EXPECT_EQ(Slice(header, 0, 15), Bytes({'Q', 'U', 'O', 'R', 'V', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(header[15], 4);
    EXPECT_EQ(header[60], 3) << "level";
    EXPECT_EQ(header[61], kKeyTypeAes) << "keyType1";
    EXPECT_EQ(Slice(header, 62, 2), Bytes({0, 32}));
    EXPECT_EQ(header[96], 20) << "slot 2 typed 20";
    EXPECT_EQ(Slice(header, 97, 2), Bytes({0, 32}));
    EXPECT_EQ(Slice(header, 99, 32), Bytes(32, 0)) << "slot 2 holds no key below the personal level";
    EXPECT_EQ(Slice(header, 131, 893), Bytes(893, 0));
    // The file key unwrapped from slot 1 must reproduce the check value at 50..59 from the bytes
    // at 18..49.
    const Bytes fileKey = OracleFileKey(header, 64, kLevel3Key);
    EXPECT_EQ(oracle::CheckValue(fileKey, Slice(header, 18, 32)), Slice(header, 50, 10));
    // The content is encrypted in place as plain XOR keystream, so the ten bytes keep their
    // length.
    EXPECT_EQ(data, Xor(plain, Slice(oracle::FileKeystream(fileKey), 0, 10)));

    // An empty file is a header alone, with no data buffer at all.
    CloudWorkJob empty;
    empty.SetEncryptFile(0, {}, 3, kKeyTypeAes, kLevel3Key.data(), 32);
    empty.Run();
    // The size is preset to -5 so that 1024 afterwards shows GetCryptResult wrote it.
    std::int64_t size = -5;
    std::unique_ptr<BYTE[]> out;
    ASSERT_EQ(empty.GetCryptResult(size, out), 0);
    ASSERT_EQ(size, 1024);
    const Bytes emptyHeader = Slice(out.get(), 0, 1024);
    const Bytes emptyKey = OracleFileKey(emptyHeader, 64, kLevel3Key);
    EXPECT_EQ(oracle::CheckValue(emptyKey, Slice(emptyHeader, 18, 32)), Slice(emptyHeader, 50, 10));
    // GetCryptResult moves the buffer out, so the job's outBuffer is null afterwards.
    EXPECT_EQ(empty.outBuffer, nullptr) << "handed over";
}

// A file for the personal safe carries the file key in slot 2 under the given key too, so the drive
// (which opens personal-safe files by slot 2) can read it.
TEST_F(CloudWorkJobTest, EncryptFileForThePersonalSafeFillsSlotTwo)
{
    const Bytes personal = oracle::Pattern(32, 0xC4);
    Bytes data = oracle::Pattern(100, 3);
    CloudWorkJob job;
    // With kPersonalLevel the level byte becomes 255, and the same key wraps the file key into
    // both slots.
    job.SetEncryptFile(100, data, kPersonalLevel, kKeyTypeAes, personal.data(), 32);
    job.Run();
    ASSERT_EQ(job.result, 0);
    const Bytes header = Slice(job.outBuffer.get(), 0, 1024);
    EXPECT_EQ(header[60], 255);
    EXPECT_EQ(header[96], 20);
    EXPECT_EQ(Slice(header, 97, 2), Bytes({0, 32}));
    const Bytes fileKey = OracleFileKey(header, 64, personal);
    // Both slots must unwrap, under the one key, to the same file key.
    EXPECT_EQ(OracleFileKey(header, 99, personal), fileKey);
    EXPECT_EQ(oracle::CheckValue(fileKey, Slice(header, 18, 32)), Slice(header, 50, 10));
}

// Refused inputs: nothing changes, no buffer, and the function's line goes to the error log.
TEST_F(CloudWorkJobTest, EncryptFileRefusesASizeThatIsNotTheBuffer)
{
    const Bytes plain = oracle::Pattern(10, 9);
    struct Case {
        const char* what;
        std::int64_t size;
        size_t length;
        bool withKey;
    };
    // Five cases. The last size is 2^32 + 10, whose low 32 bits equal the buffer length of 10, so
    // only a check on the full 64-bit value refuses it.
    for (const Case& c : {Case{"size cut short", 5, 10, true}, Case{"size beyond the buffer", 11, 10, true},
                          Case{"negative size", -1, 10, true}, Case{"no key", 10, 10, false},
                          Case{"size above 32 bits", (std::int64_t{1} << 32) + 10, 10, true}}) {
        SCOPED_TRACE(c.what);
        Bytes data = plain;
        CloudWorkJob job;
        // The span carries its own length, so the declared size and the real buffer length can
        // differ.
        job.SetEncryptFile(c.size, std::span<BYTE>(data.data(), c.length), 3, kKeyTypeAes,
                           c.withKey ? kLevel3Key.data() : nullptr, 32);
        job.Run();
        EXPECT_EQ(job.result, -1);
        EXPECT_EQ(data, plain);
        EXPECT_EQ(job.outBuffer, nullptr);
    }
    const auto lines = LinesOf(u"CCloudWorkingDlg::EncryptFileW");
    // One log line per refused case, and none of them with a code suffix.
    ASSERT_EQ(lines.size(), 5u);
    for (const auto& line : lines) EXPECT_TRUE(IsLogLine(line, u"CCloudWorkingDlg::EncryptFileW", false));
}

TEST_F(CloudWorkJobTest, AddTransferKeyChangesOnlySlotTwo)
{
    const Bytes plain = oracle::Pattern(300, 0x11);
    const Bytes file = EncryptedFile(plain);
    ASSERT_EQ(file.size(), 1324u);
    const Bytes fileKey = OracleFileKey(file, 64, kLevel3Key);

    Bytes data = file;
    CloudWorkJob job;
    // Two pairs share level 3, and the one listed first is kLevel3Key; the run still succeeds with
    // the duplicate present.
    job.SetProfile(ProfileWithLevels({{1, oracle::Pattern(32, 1)}, {3, kLevel3Key}, {3, oracle::Pattern(32, 2)}}));
    job.op = CloudWorkOp::AddTransferKey;
    job.dataSize = static_cast<std::int64_t>(data.size());
    // The job works on the caller's buffer in place; dataSize and dataLength both cover the whole
    // 1324-byte file.
    job.data = data.data();
    job.dataLength = job.dataSize;
    job.keyType = kKeyTypeAes;
    job.key = kTransferKey.data();
    job.keyLength = 32;
    job.Run();
    ASSERT_EQ(job.result, 0);
    EXPECT_EQ(job.currentOp, 10);
    // Only bytes 96..130 (slot 2's type, length and wrapped key) may differ from the original.
    for (size_t i = 0; i < data.size(); ++i) {
        if (i >= 96 && i <= 130) continue;
        ASSERT_EQ(data[i], file[i]) << "byte " << i;
    }
    EXPECT_EQ(data[96], 20);
    EXPECT_EQ(Slice(data, 97, 2), Bytes({0, 32}));
    EXPECT_EQ(OracleFileKey(data, 99, kTransferKey), fileKey);
    EXPECT_TRUE(LinesOf(u"CCloudWorkingDlg::AddTransferKey").empty());

    // Failures leave the buffer as it was.
    struct Case {
        const char* what;
        std::shared_ptr<const UserProfile> profile;
        size_t damagedByte;  // 0: none
        bool withCode;
    };
    // A missing level and a missing profile are logged with ", code=-1". Byte 55 lies in the check
    // value (50..59), byte 1 in the magic, and both are logged without a code.
    for (const Case& c : {Case{"no key pair of the header's level", ProfileWithLevels({{2, kLevel3Key}}), 0, true},
                          Case{"no profile", nullptr, 0, true},
                          Case{"damaged check value", ProfileWithLevels({{3, kLevel3Key}}), 55, false},
                          Case{"damaged magic", ProfileWithLevels({{3, kLevel3Key}}), 1, false}}) {
        SCOPED_TRACE(c.what);
        Bytes damaged = file;
        // damagedByte 0 means no damage, so byte 0 itself cannot be chosen as a case.
        if (c.damagedByte) damaged[c.damagedByte] ^= 0x01;
        const Bytes before = damaged;
        job.SetProfile(c.profile);
        job.data = damaged.data();
        // The result is reset to 0 so that -1 can only come from this run.
        job.result = 0;
        job.Run();
        EXPECT_EQ(job.result, -1);
        EXPECT_EQ(damaged, before);
        const auto lines = LinesOf(u"CCloudWorkingDlg::AddTransferKey");
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(IsLogLine(lines.back(), u"CCloudWorkingDlg::AddTransferKey", c.withCode)) << "line of the failure";
    }
    // Four lines, one per failure case; the successful run wrote none.
    EXPECT_EQ(LinesOf(u"CCloudWorkingDlg::AddTransferKey").size(), 4u);
}

TEST_F(CloudWorkJobTest, ChangeKeyChangesOnlyTheFirstWrappedKey)
{
    const Bytes file = EncryptedFile(oracle::Pattern(50, 0x22));
    ASSERT_EQ(file.size(), 1074u);
    const Bytes fileKey = OracleFileKey(file, 64, kLevel3Key);
    Bytes data = file;
    CloudWorkJob job;
    job.SetProfile(ProfileWithLevels({{3, kLevel3Key}}));
    job.op = CloudWorkOp::ChangeKey;
    job.dataSize = job.dataLength = static_cast<std::int64_t>(data.size());
    job.data = data.data();
    // Level 7 matches no key pair. Only the new wrapped key lands in the file, and the level byte
    // at 60 stays as it was.
    job.level = 7;  // only the wrapped key is taken from the new key's header
    job.keyType = kKeyTypeAes;
    job.key = kNewKey.data();
    job.keyLength = 32;
    job.Run();
    ASSERT_EQ(job.result, 0);
    for (size_t i = 0; i < data.size(); ++i) {
        // Only slot 1's wrapped key at 64..95 may change, and it must now unwrap under kNewKey to
        // the unchanged file key.
        if (i >= 64 && i <= 95) continue;
        ASSERT_EQ(data[i], file[i]) << "byte " << i;
    }
    EXPECT_EQ(OracleFileKey(data, 64, kNewKey), fileKey);
}

TEST_F(CloudWorkJobTest, DecryptFileRoundTripsEncryptFile)
{
    const Bytes plain = oracle::Pattern(10000, 0x5E);
    Bytes file = EncryptedFile(plain);
    // 10000 plain bytes plus the 1024-byte header.
    ASSERT_EQ(file.size(), 11024u);
    CloudWorkJob job;
    job.SetProfile(ProfileWithLevels({{3, kLevel3Key}}));
    job.op = CloudWorkOp::DecryptFile;
    job.dataSize = job.dataLength = static_cast<std::int64_t>(file.size());
    job.data = file.data();
    job.Run();
    std::int64_t size = 0;
    std::unique_ptr<BYTE[]> out;
    ASSERT_EQ(job.GetCryptResult(size, out), 0);
    ASSERT_EQ(size, 10000);
    EXPECT_EQ(Slice(out.get(), 0, 10000), plain);

    // A header alone: success with no buffer.
    Bytes headerOnly = EncryptedFile({});
    ASSERT_EQ(headerOnly.size(), 1024u);
    // The job and its profile are reused; only the data pointer and sizes change.
    job.dataSize = job.dataLength = 1024;
    job.data = headerOnly.data();
    job.Run();
    // The size is preset to -1 so the expected 0 shows it was written.
    size = -1;
    ASSERT_EQ(job.GetCryptResult(size, out), 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(out, nullptr);

    // Fewer bytes than a header: refused and logged.
    job.dataSize = job.dataLength = 1023;
    job.Run();
    EXPECT_EQ(job.result, -1);
    const auto lines = LinesOf(u"CCloudWorkingDlg::DecryptFileW");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(IsLogLine(lines[0], u"CCloudWorkingDlg::DecryptFileW", false));
}

// A cancel that reaches a crypto step before it changed anything leaves the buffer as it was; the next
// run is not cancelled.
TEST_F(CloudWorkJobTest, CancelledCryptoStepLeavesTheBuffer)
{
    const Bytes plain = oracle::Pattern(64, 0x01);
    Bytes data = plain;
    CloudWorkJob job;
    job.SetEncryptFile(64, data, 3, kKeyTypeAes, kLevel3Key.data(), 32);
    // The cancel comes before the runner starts, so the step ends with the cancelled code and the
    // buffer stays as it was. The second RunJob on the same job succeeds, so the cancel does not
    // carry over.
    job.Cancel();
    SyncCloudJobRunner runner;
    runner.RunJob(job);
    EXPECT_EQ(job.result, static_cast<int>(ERROR_WINHTTP_OPERATION_CANCELLED));
    EXPECT_EQ(data, plain);
    EXPECT_EQ(job.outBuffer, nullptr);
    runner.RunJob(job);
    EXPECT_EQ(job.result, 0);
    EXPECT_NE(data, plain);
}

// Each provider operation is one request to the provider; a job without a provider sends nothing.
TEST_F(CloudWorkJobTest, ProviderOperationsReachTheProvider)
{
    StartCloud({File("/docs/a.txt", "alpha"), File("/docs/b.txt", "bravo"), File("/old", "", true)});
    CDropboxApi api;
    api.SetAccessToken(L"token-alice");
    const std::filesystem::path local = dir / "up.bin";
    std::ofstream(local, std::ios::binary) << "uploaded bytes";

    CloudWorkJob job;
    SyncCloudJobRunner runner;
    // op is compared both with job.op after the setter and with currentOp after the run; requests
    // defaults to one.
    struct Step {
        const char* what;
        std::function<void()> set;
        int op;
        size_t requests = 1;
    };
    // The steps depend on their order. The listing sees a.txt and b.txt, the delete then removes
    // b.txt, and the rename turns a.txt into z.txt, so the download returns "alpha" (5 bytes).
    const std::vector<Step> steps = {
        {"list", [&] { job.SetListFolder(&api, L"/docs"); }, 1},
        {"delete", [&] { job.SetDelete(&api, L"/docs/b.txt"); }, 2},
        {"rename", [&] { job.SetRename(&api, L"/docs/a.txt", L"z.txt"); }, 3},
        {"create folder", [&] { job.SetCreateFolder(&api, L"/docs", L"new"); }, 4},
        {"download", [&] { job.SetDownload(&api, L"/docs/z.txt"); }, 5},
        // A Dropbox upload is a session: its start with the bytes, and its finish.
        {"upload", [&] { job.SetUploadFile(&api, L"/docs", local.wstring()); }, 6, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        server_->ClearRequests();
        step.set();
        EXPECT_EQ(static_cast<int>(job.op), step.op);
        // The result is reset to -1 on the shared job so that 0 can only come from this step's
        // run.
        job.result = -1;
        runner.RunJob(job);
        EXPECT_EQ(job.result, 0);
        EXPECT_EQ(job.currentOp, step.op);
        EXPECT_EQ(server_->Requests().size(), step.requests);
        if (step.op == 1) {
            std::vector<std::wstring> names;
            for (const auto& item : job.items) names.push_back(item.name);
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::wstring>{L"a.txt", L"b.txt"}));
        }
        if (step.op == 5) {
            std::int64_t size = 0;
            std::unique_ptr<BYTE[]> out;
            ASSERT_EQ(job.GetDownloadResult(size, out), 0);
            ASSERT_EQ(size, 5);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out.get()), 5), "alpha");
            EXPECT_EQ(job.outBuffer, nullptr);
        }
    }
    // The fake server's final state confirms the delete, the created folder and the uploaded
    // content.
    EXPECT_FALSE(server_->Entry(kToken, "/docs/b.txt"));
    EXPECT_TRUE(server_->Entry(kToken, "/docs/new"));
    EXPECT_EQ(server_->Entry(kToken, "/docs/up.bin")->content, "uploaded bytes");

    // A failed download hands nothing over and keeps nothing.
    server_->ClearRequests();
    job.SetDownload(&api, L"/docs/missing");
    runner.RunJob(job);
    EXPECT_NE(job.result, 0);
    // 77 is a sentinel: a failed download must leave the size untouched, and GetDownloadResult
    // returns the job's own failing result.
    std::int64_t size = 77;
    std::unique_ptr<BYTE[]> out;
    EXPECT_EQ(job.GetDownloadResult(size, out), job.result);
    EXPECT_EQ(size, 77);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(job.outBuffer, nullptr);

    // No provider: nothing goes out, the result stays, and no items appear.
    server_->ClearRequests();
    // A new job, so the -1 result and currentOp 0 show that nothing ran at all.
    CloudWorkJob fresh;
    fresh.SetListFolder(nullptr, L"root");
    runner.RunJob(fresh);
    EXPECT_EQ(fresh.result, -1);
    EXPECT_EQ(fresh.currentOp, 0);
    EXPECT_TRUE(fresh.items.empty());
    EXPECT_TRUE(server_->Requests().empty());
}

// A download the cloud stalls ends soon after the cancel, with the cancelled code and no buffer.
TEST_F(CloudWorkJobTest, CancelEndsAStalledDownload)
{
    StartCloud({File("/big.bin", std::string(5000, 'x'))});
    fake::FakeCloudFailure stall;
    stall.role = fake::CloudRole::DropboxContent;
    stall.path = "/2/files/download";
    stall.action = fake::FakeCloudFailure::Action::Stall;
    // The 120 s stall is far beyond the 60 s bound below, so only the cancel can end the run in
    // time.
    stall.stallMs = 120000;
    server_->AddFailure(stall);
    CDropboxApi api;
    api.SetAccessToken(L"token-alice");
    CloudWorkJob job;
    job.SetDownload(&api, L"/big.bin");
    // The canceller waits up to 30 s for the server to record the request, so Cancel lands during
    // the stalled download rather than before it starts.
    std::thread canceller([&] {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (server_->Requests().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        job.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    job.Run();
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(job.result, static_cast<int>(ERROR_WINHTTP_OPERATION_CANCELLED));
    EXPECT_EQ(job.outBuffer, nullptr);
    // Exactly one request: a cancelled download is not retried.
    EXPECT_EQ(server_->Requests().size(), 1u) << "never sent again";
}

}  // namespace
