// A file past 4 GiB goes up to OneDrive whole, streamed from disk: the size is 64-bit all the way.

#include <openssl/evp.h>

#include <filesystem>

#include "tests/cloud/OneDriveFixture.h"

using namespace tarvel::test;

namespace {

// SHA-256 of n zero bytes, computed here with OpenSSL directly.
std::string ZerosSha256(std::int64_t n)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    const std::string zeros(1 << 20, '\0');
    for (std::int64_t left = n; left > 0;) {
        size_t piece = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(zeros.size())));
        EVP_DigestUpdate(ctx, zeros.data(), piece);
        left -= static_cast<std::int64_t>(piece);
    }
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

}  // namespace

class OneDriveLargeFileTest : public OneDriveTest {};

TEST_F(OneDriveLargeFileTest, SparseFileOfFourGiBAndOneByteArrivesWhole)
{
    constexpr std::int64_t kSize = (4ll << 30) + 1;
    StartLive({Folder("/Box")});
    server_->SetLiveUploadLimit(8ll << 30);
    const auto local = dir_ / "sparse.bin";
    { std::ofstream touch(local, std::ios::binary); }
    std::filesystem::resize_file(local, static_cast<std::uintmax_t>(kSize));

    auto api = Live();
    ASSERT_EQ(api->UploadFile(W(IdOf("/Box")), local.wstring()), 0) << api->errorText;
    auto stored = server_->Entry(kToken, "/Box/sparse.bin");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size, kSize);
    EXPECT_EQ(stored->sha256, ZerosSha256(kSize));
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u) << "one request, one body";
    EXPECT_EQ(requests[0].Header("Content-Length"), "4294967297");
    EXPECT_EQ(requests[0].bodySize, kSize);
}
