#pragma once
// Drive callbacks called directly, as the host would call them, over real backing folders: boxes in
// the process-wide table, active parameters with a level key, opens made the way the create callback
// leaves them (a FILE_CONTEXT with a backing handle in the file information), and the access records
// the callbacks queue, taken out of the queue without a writer.

#include "drive/accesslog/AccessLogQueue.h"
#include "drive/callbacks/CallbackCommon.h"
#include "platform/win/Win32Error.h"
#include "tests/drive/box/BoxFixture.h"
#include "tests/drive/box/BoxOracle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace tarvel::test {

// One open on the drive: its file information, with the context released when it goes.
struct DriveOpen {
    DOKAN_FILE_INFO info{};
    DriveOpen() = default;
    DriveOpen(const DriveOpen&) = delete;
    DriveOpen& operator=(const DriveOpen&) = delete;
    ~DriveOpen() { ReleaseFileContext(&info); }
    FILE_CONTEXT* context() { return GetFileContext(&info); }
};

class DriveFixture : public BoxFixture {
protected:
    void SetUp() override
    {
        BoxFixture::SetUp();
        ASSERT_TRUE(para.levelKeys.Insert(3, boxoracle::Base64Chars(levelKey)));
        para.volumeLabel = L"Safe Drive";
        HasSecurityPrivilege = false;
        // No writer runs in these tests: a stopped queue hands out what is queued without waiting.
        StopAccessLogQueue();
        Records();
    }
    void TearDown() override
    {
        Records();
        BoxFixture::TearDown();
    }

    // Everything queued since the last call, oldest first.
    static std::vector<AccessLogRecord> Records()
    {
        std::vector<AccessLogRecord> out;
        AccessLogRecord r;
        while (PopAccessLog(r)) out.push_back(r);
        return out;
    }

    // Adds a box over a new backing folder named after it.
    std::wstring AddBox(const std::wstring& name, int level, bool encryptNames = false, bool readOnly = false)
    {
        SafeboxData box = MakeBox(name, level, encryptNames, Folder(Narrow(name)));
        box.readOnly = readOnly;
        EXPECT_TRUE(AddSafebox(box));
        return box.realPath;
    }
    std::filesystem::path BoxDir(const std::wstring& name) const { return dir.path() / Narrow(name); }

    static void WriteBytes(const std::filesystem::path& path, const Bytes& bytes)
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static Bytes ReadBytes(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // An encrypted file made by hand: header of level 3 over fileKey, content under its keystream.
    void WriteLevelFile(const std::filesystem::path& path, const Bytes& content) const
    {
        Bytes bytes = boxoracle::HandMadeHeader(3, fileKey, boxoracle::Pattern(32, 0x5A), levelKey, {});
        Bytes stream = boxoracle::KeystreamAt(fileKey, 0, content.size());
        for (std::size_t i = 0; i < content.size(); ++i) bytes.push_back(content[i] ^ stream[i]);
        WriteBytes(path, bytes);
    }

    // An open of a drive path as the create callback would leave it: mapped, the backing object
    // opened with the access given, the box's level and the hand-made file key in the context.
    std::unique_ptr<DriveOpen> Open(const std::wstring& drivePath, bool folder = false,
                                    DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC |
                                                   WRITE_OWNER)
    {
        auto open = std::make_unique<DriveOpen>();
        std::wstring realPath, boxName;
        MapVirtualPath(drivePath, realPath, boxName, !folder, false);
        EXPECT_FALSE(realPath.empty()) << Narrow(drivePath);
        auto context = std::make_unique<FILE_CONTEXT>();
        context->handle.reset(CreateFileW(realPath.c_str(), access,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        EXPECT_TRUE(context->handle.valid()) << Narrow(realPath) << " error " << GetLastError();
        SafeboxData box;
        const int level = FindSafebox(boxName, box) ? box.level : 0;
        if (!folder && level != 0) {
            EXPECT_TRUE(context->SetFileKey(3, fileKey.data()));
        }
        context->realPath = realPath;
        context->boxName = boxName;
        open->info.IsDirectory = folder;
        StoreFileContext(&open->info, std::move(context));
        return open;
    }

    static struct stat Stat(const std::filesystem::path& path)
    {
        struct stat st {};
        EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
        return st;
    }

    const Bytes levelKey = boxoracle::Pattern(32, 0x33);
    const Bytes fileKey = boxoracle::Pattern(32, 0x77);
};

} // namespace tarvel::test
