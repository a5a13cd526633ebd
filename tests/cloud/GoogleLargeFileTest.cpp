// A file past 4 GiB goes up to Google Drive whole, in one streamed multipart request.

#include <filesystem>

#include "cloud/GoogleDriveApi.h"
#include "tests/cloud/CloudFixture.h"

using namespace tarvel::test;

class GoogleLargeFileTest : public CloudTest {};

TEST_F(GoogleLargeFileTest, SparseFileOfFourGiBAndOneByteArrivesWhole)
{
    // 4 << 30 is 4294967296 bytes, so kSize is 4294967297, one byte past the largest value a
    // 32-bit unsigned length can hold.
    constexpr std::int64_t kSize = (4ll << 30) + 1;
    Start();
    const auto local = dir_ / "sparse.bin";
    { std::ofstream touch(local, std::ios::binary); }
    // Growing the empty file to kSize makes the added bytes read as zeros, which is why the stored
    // hash is checked against ZerosSha256(kSize).
    std::filesystem::resize_file(local, static_cast<std::uintmax_t>(kSize));

    CGoogleDriveApi api;
    api.SetAccessToken(W(kToken));
    ASSERT_EQ(api.UploadFile(L"root", local.wstring()), 0) << api.errorText;
    CloudItem last;
    api.GetLastItem(last);
    EXPECT_EQ(last.size, kSize);
    const auto stored = server_->DriveFile(kToken, std::string(last.id.begin(), last.id.end()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->content.size, kSize);
    EXPECT_EQ(stored->content.sha256, ZerosSha256(kSize));

    const auto requests = server_->Requests();
    // A single request shows that the whole file went out in one multipart upload rather than in
    // several pieces.
    ASSERT_EQ(requests.size(), 1u);
    // The framing is the multipart boundaries and metadata part around the file bytes. A
    // Content-Length cut down to 32 bits could not equal bodySize.
    const std::int64_t framing = requests[0].bodySize - kSize;
    EXPECT_GT(framing, 0);
    EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(requests[0].bodySize));
}
