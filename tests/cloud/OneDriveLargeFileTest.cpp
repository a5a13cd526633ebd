// A file past 4 GiB goes up to OneDrive whole, streamed from disk: the size is 64-bit all the way.

#include <openssl/evp.h>

#include <filesystem>

#include "tests/cloud/OneDriveFixture.h"

using namespace tarvel::test;

// ZerosSha256 (the OpenSSL oracle) comes with the cloud fixture.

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
