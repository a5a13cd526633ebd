#pragma once
// Calls the create, read and write callbacks directly, as the host would, over real backing
// folders: one box of each kind in the table, level keys made by the test, and the access-log
// queue drained into a list the test can inspect. Oracles (key unwrap, check value, keystream)
// come from tests/drive/box/BoxOracle, which calls OpenSSL directly.

#include "drive/accesslog/AccessLogQueue.h"
#include "drive/callbacks/CallbackCommon.h"
#include "drive/callbacks/CreateCallbacks.h"
#include "drive/callbacks/ReadWriteCallbacks.h"
#include "tests/drive/box/BoxFixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tarvel::test {

// One open on the drive: the file information the host keeps for it, cleaned up and closed when
// the test is done with it (also when an assertion ends the test early).
struct DriveOpen {
    DOKAN_FILE_INFO info{};
    std::wstring path;
    NTSTATUS status = STATUS_UNSUCCESSFUL;

    DriveOpen() { info.ProcessId = static_cast<ULONG>(getpid()); }
    ~DriveOpen() { Close(); }
    DriveOpen(const DriveOpen&) = delete;
    DriveOpen& operator=(const DriveOpen&) = delete;

    FILE_CONTEXT* context() { return GetFileContext(&info); }
    void Close()
    {
        if (info.Context == 0) return;
        ZQFsCleanup(path.c_str(), &info);
        ZQFsCloseFile(path.c_str(), &info);
    }

    NTSTATUS Read(std::string& out, DWORD length, LONGLONG offset)
    {
        std::vector<char> buffer(length);
        DWORD read = 0;
        NTSTATUS s = ZQFsReadFile(path.c_str(), buffer.data(), length, &read, offset, &info);
        out.assign(buffer.data(), read);
        return s;
    }
    NTSTATUS Write(const std::string& data, LONGLONG offset, DWORD* written = nullptr)
    {
        DWORD count = 0;
        NTSTATUS s =
            ZQFsWriteFile(path.c_str(), data.data(), static_cast<DWORD>(data.size()), &count, offset, &info);
        if (written) *written = count;
        return s;
    }
    LONGLONG Size()
    {
        BY_HANDLE_FILE_INFORMATION fi{};
        if (ZQFsGetFileInformation(path.c_str(), &fi, &info) != STATUS_SUCCESS) return -1;
        return (static_cast<LONGLONG>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
    }
};

class OpenReadWriteFixture : public BoxFixture {
protected:
    void SetUp() override
    {
        BoxFixture::SetUp();
        // The queue stays stopped for the test process: taking records never waits.
        StopAccessLogQueue();
        TakeRecords();
        LevelKeyMap keys;
        AddLevelKey(keys, 3, boxoracle::Base64Chars(k3));
        AddLevelKey(keys, 7, boxoracle::Base64Chars(k7));
        AddLevelKey(keys, 255, boxoracle::Base64Chars(kPersonal));
        para.levelKeys.Replace(std::move(keys));

        plainDir = Folder("plain");
        secretDir = Folder("secret");
        levelDir = Folder("level");
        mineDir = Folder("mine");
        roDir = Folder("ro");
        roPlainDir = Folder("roplain");
        ASSERT_TRUE(AddSafebox(MakeBox(L"Plain", 0, false, plainDir)));
        ASSERT_TRUE(AddSafebox(MakeBox(L"Secret", 3, true, secretDir)));
        ASSERT_TRUE(AddSafebox(MakeBox(L"Level", 3, false, levelDir)));
        ASSERT_TRUE(AddSafebox(MakeBox(L"Mine", 255, false, mineDir)));
        SafeboxData ro = MakeBox(L"RO", 3, false, roDir);
        ro.readOnly = true;
        ASSERT_TRUE(AddSafebox(ro));
        SafeboxData roPlain = MakeBox(L"ROPlain", 0, false, roPlainDir);
        roPlain.readOnly = true;
        ASSERT_TRUE(AddSafebox(roPlain));
    }

    static std::vector<AccessLogRecord> TakeRecords()
    {
        std::vector<AccessLogRecord> records;
        AccessLogRecord record;
        while (PopAccessLog(record)) records.push_back(record);
        return records;
    }

    // A create as the host makes it for a file (FILE_NON_DIRECTORY_FILE) or a folder.
    static NTSTATUS Create(DriveOpen& open, const std::wstring& path, ULONG kernelDisposition,
                           ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE,
                           ULONG options = FILE_NON_DIRECTORY_FILE,
                           ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)
    {
        open.path = path;
        if (options & FILE_DIRECTORY_FILE) open.info.IsDirectory = TRUE;
        open.status = ZQFsCreateFile(path.c_str(), nullptr, access, FILE_ATTRIBUTE_NORMAL, share,
                                     kernelDisposition, options, &open.info);
        return open.status;
    }

    static Bytes ReadBacking(const std::wstring& path)
    {
        std::ifstream in(Narrow(path), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void WriteBacking(const std::wstring& path, const Bytes& bytes)
    {
        std::ofstream(Narrow(path), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static bool Exists(const std::wstring& path) { return std::filesystem::exists(Narrow(path)); }

    // A backing file with a header made by hand under the level key and content encrypted with the
    // oracle's keystream.
    void MakeEncryptedFile(const std::wstring& backing, const Bytes& fileKey, const std::string& content,
                           unsigned char level = 3)
    {
        Bytes bytes =
            boxoracle::HandMadeHeader(level, fileKey, boxoracle::Pattern(32, 0x40), level == 3 ? k3 : k7, {});
        Bytes stream = boxoracle::KeystreamAt(fileKey, 0, content.size());
        for (size_t i = 0; i < content.size(); ++i)
            bytes.push_back(static_cast<unsigned char>(content[i]) ^ stream[i]);
        WriteBacking(backing, bytes);
    }

    // The file key in slot 1 of a backing file's header, unwrapped with the oracle.
    static Bytes UnwrapSlot(const Bytes& backing, size_t slotOffset, const Bytes& levelKey)
    {
        Bytes wrapped(backing.begin() + static_cast<long>(slotOffset),
                      backing.begin() + static_cast<long>(slotOffset) + 32);
        return boxoracle::AesCbcZeroIv(levelKey, wrapped, false);
    }

    // The content of a backing file of a level box, decrypted with the oracle.
    static std::string DecryptBacking(const Bytes& backing, const Bytes& fileKey)
    {
        if (backing.size() < 1024) return {};
        Bytes stream = boxoracle::KeystreamAt(fileKey, 0, backing.size() - 1024);
        std::string out;
        for (size_t i = 1024; i < backing.size(); ++i)
            out += static_cast<char>(backing[i] ^ stream[i - 1024]);
        return out;
    }

    const Bytes k3 = boxoracle::Pattern(32, 0x33);
    const Bytes k7 = boxoracle::Pattern(32, 0x77);
    const Bytes kPersonal = boxoracle::Pattern(32, 0xA5);
    const Bytes fileKeyA = boxoracle::Pattern(32, 0x5C);
    std::wstring plainDir, secretDir, levelDir, mineDir, roDir, roPlainDir;
};

} // namespace tarvel::test
