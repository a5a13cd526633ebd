// A file past 4 GiB goes up whole: sizes and offsets are 64-bit all the way.

#include <filesystem>

#include "tests/cloud/CloudFixture.h"

using namespace tarvel::test;


class DropboxLargeFileTest : public CloudTest {};

TEST_F(DropboxLargeFileTest, SparseFileOfFourGiBAndOneByteArrivesWhole)
{
    constexpr std::int64_t kSize = (4ll << 30) + 1;
    Start();
    const auto local = dir_ / "sparse.bin";
    { std::ofstream touch(local, std::ios::binary); }
    std::filesystem::resize_file(local, static_cast<std::uintmax_t>(kSize));

    auto api = Client();
    ASSERT_EQ(api->UploadFile(L"/Box", local.wstring()), 0) << api->errorText;
    auto stored = server_->Entry(kToken, "/Box/sparse.bin");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size, kSize);
    EXPECT_EQ(stored->sha256, ZerosSha256(kSize));
    CloudItem last;
    api->GetLastItem(last);
    EXPECT_EQ(last.size, kSize);

    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1024u + 2u);  // 1024 chunks of 4 MiB, one more of 1 byte, the finish
    EXPECT_EQ(requests[requests.size() - 2].bodySize, 1);
    EXPECT_NE(requests.back().Header("Dropbox-API-Arg").find("\"offset\":4294967297,"), std::string::npos);
}
