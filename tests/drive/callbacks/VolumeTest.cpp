// Attributes, times, locks, security, volume and stream callbacks, called as the host calls them,
// checked against stat and fcntl on the backing files.

#include "drive/callbacks/ListingCallbacks.h"
#include "drive/callbacks/VolumeCallbacks.h"
#include "platform/fileapi/FileTime.h"
#include "tests/drive/callbacks/ListingVolumeFixture.h"
#include "tests/platform/fileapi/SecurityOracle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cwchar>

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;
using namespace secoracle;

// Compares type and permission bits, owner, group, and modification and access times down to the
// nanosecond. Size and change time are not compared, so a setter that slipped through shows up
// only if it changed one of these fields.
bool SameStat(const struct stat& a, const struct stat& b)
{
    return a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_atim.tv_sec == b.st_atim.tv_sec && a.st_atim.tv_nsec == b.st_atim.tv_nsec;
}

// Whether another descriptor of the file would be kept from locking [start, start + length).
bool LockedFromOutside(const fs::path& path, off_t start, off_t length)
{
    // A fresh open makes a new open file description, separate from any the drive holds, so the
    // drive's locks count as another holder's.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = length;
    // F_OFD_GETLK reports conflicts with both open-file-description locks and classic record
    // locks, even within one process. F_GETLK ignores locks the calling process holds, so it would
    // report the drive's in-process locks as absent.
    EXPECT_EQ(0, fcntl(fd, F_OFD_GETLK, &probe));
    ::close(fd);
    // When nothing conflicts, the kernel rewrites l_type to F_UNLCK. Any other value means some
    // lock overlaps the probed range.
    return probe.l_type != F_UNLCK;
}

// Whole seconds, so the tv_sec read back from stat after a set can be compared with the same
// literal.
const FILETIME kYear2001 = platform::FileTimeFromUnixSeconds(978307200);

// Adds openToAll to the drive fixture: a self-relative descriptor with no owner or group, whose
// DACL widens access. The refusal tests hand it to the security setter, so what they check is the
// refusal of a widening change.
class VolumeTest : public DriveFixture {
protected:
    // A descriptor that would open a file to everybody.
    const Bytes openToAll = Descriptor({}, {}, Acl({Ace(0, 0, kRead | kWrite | kExecute, Everyone())}),
                                       kSelfRelative | kDaclPresent);
};

TEST_F(VolumeTest, SettersOnTheRootAreRefusedAndTheHostRootIsUntouched)
{
    AddBox(L"P", 0);
    const struct stat before = Stat("/");
    // Opened with write-attribute, DACL and owner rights, so a refusal comes from the target being
    // the root and not from access the open lacks.
    auto root = Open(L"\\", true, GENERIC_READ | FILE_WRITE_ATTRIBUTES | WRITE_DAC | WRITE_OWNER);
    ASSERT_NE(nullptr, root->context());
    // A directory info with no open context, so the refusals are checked both with and without an
    // open of the root.
    DOKAN_FILE_INFO bare{};
    bare.IsDirectory = TRUE;
    for (DOKAN_FILE_INFO* info : {&root->info, &bare}) {
        EXPECT_EQ(STATUS_ACCESS_DENIED, ZQFsSetFileAttributes(L"\\", FILE_ATTRIBUTE_READONLY, info));
        EXPECT_EQ(STATUS_ACCESS_DENIED, ZQFsSetFileTime(L"\\", &kYear2001, &kYear2001, &kYear2001, info));
        SECURITY_INFORMATION parts = DACL_SECURITY_INFORMATION;
        EXPECT_EQ(STATUS_ACCESS_DENIED,
                  ZQFsSetFileSecurity(L"\\", &parts, const_cast<unsigned char*>(openToAll.data()),
                                      static_cast<ULONG>(openToAll.size()), info));
    }
    EXPECT_TRUE(SameStat(before, Stat("/")));
}

TEST_F(VolumeTest, ReadOnlyBoxRefusesEveryChange)
{
    AddBox(L"RO", 3, false, true);
    // Backing names carry the .QUORV suffix, while the drive path \RO\f has none.
    const fs::path file = BoxDir(L"RO") / "f.QUORV";
    WriteLevelFile(file, Bytes(5, 1));
    fs::create_directory(BoxDir(L"RO") / "dir");
    // Fixes the mode so the stat taken next has known permission bits to compare against.
    ASSERT_EQ(0, chmod(file.c_str(), 0644));
    const struct stat before = Stat(file);

    auto open = Open(L"\\RO\\f");
    SECURITY_INFORMATION parts = DACL_SECURITY_INFORMATION;
    auto folder = Open(L"\\RO\\dir", true);
    // Both infos carry DeleteOnClose, so the two delete callbacks receive an actual deletion
    // request.
    folder->info.DeleteOnClose = TRUE;
    open->info.DeleteOnClose = TRUE;
    // Each callback runs while the array is initialised, in the order listed, so a rename or
    // delete that wrongly succeeded would change what later cases see. The loop below only checks
    // the stored statuses.
    struct Case {
        const char* what;
        NTSTATUS status;
    } cases[] = {
        {"attributes", ZQFsSetFileAttributes(L"\\RO\\f", FILE_ATTRIBUTE_READONLY, &open->info)},
        {"times", ZQFsSetFileTime(L"\\RO\\f", &kYear2001, &kYear2001, &kYear2001, &open->info)},
        {"security", ZQFsSetFileSecurity(L"\\RO\\f", &parts, const_cast<unsigned char*>(openToAll.data()),
                                         static_cast<ULONG>(openToAll.size()), &open->info)},
        {"rename", ZQFsMoveFile(L"\\RO\\f", L"\\RO\\g", FALSE, &open->info)},
        {"delete file", ZQFsDeleteFile(L"\\RO\\f", &open->info)},
        {"delete folder", ZQFsDeleteDirectory(L"\\RO\\dir", &folder->info)},
    };
    // The case name tags a failure with the callback that let a change through.
    for (const auto& c : cases) EXPECT_EQ(STATUS_ACCESS_DENIED, c.status) << c.what;
    // Unchanged mode, owner and times show that the attribute, time and security setters left the
    // backing file alone.
    EXPECT_TRUE(SameStat(before, Stat(file)));
    EXPECT_TRUE(fs::is_directory(BoxDir(L"RO") / "dir"));
    EXPECT_TRUE(Records().empty());
}

TEST_F(VolumeTest, AttributesAndTimesReachTheBackingFile)
{
    AddBox(L"L3", 3);
    const fs::path file = BoxDir(L"L3") / "a.txt.QUORV";
    WriteLevelFile(file, Bytes(5, 1));
    // Starts from 0664 so both the owner and group write bits can be watched. READONLY clears
    // every write bit, turning 0664 into 0444. NORMAL then gives back only the owner's, turning
    // 0444 into 0644 with the group write bit still off.
    ASSERT_EQ(0, chmod(file.c_str(), 0664));

    DOKAN_FILE_INFO bare{};
    // Attributes are set by path alone: a bare info with no open context succeeds.
    EXPECT_EQ(STATUS_SUCCESS, ZQFsSetFileAttributes(L"\\L3\\a.txt", FILE_ATTRIBUTE_READONLY, &bare));
    EXPECT_EQ(0444u, Stat(file).st_mode & 0777);
    EXPECT_EQ(STATUS_SUCCESS, ZQFsSetFileAttributes(L"\\L3\\a.txt", FILE_ATTRIBUTE_NORMAL, &bare));
    EXPECT_EQ(0644u, Stat(file).st_mode & 0777);
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND,
              ZQFsSetFileAttributes(L"\\L3\\missing", FILE_ATTRIBUTE_NORMAL, &bare));

    // Times need an open, so this call with a bare info is an invalid handle. Creation time is
    // null in both calls, so only last access and last write are asked for.
    EXPECT_EQ(STATUS_INVALID_HANDLE, ZQFsSetFileTime(L"\\L3\\a.txt", nullptr, &kYear2001, &kYear2001, &bare));
    auto open = Open(L"\\L3\\a.txt");
    EXPECT_EQ(STATUS_SUCCESS, ZQFsSetFileTime(L"\\L3\\a.txt", nullptr, &kYear2001, &kYear2001, &open->info));
    EXPECT_EQ(978307200, Stat(file).st_mtim.tv_sec);
    EXPECT_EQ(978307200, Stat(file).st_atim.tv_sec);
    // Opened with GENERIC_READ alone. Changing the write time through it is refused, so the time
    // setter checks the access the open was granted.
    auto reader = Open(L"\\L3\\a.txt", false, GENERIC_READ);
    EXPECT_EQ(STATUS_ACCESS_DENIED,
              ZQFsSetFileTime(L"\\L3\\a.txt", nullptr, nullptr, &kYear2001, &reader->info));
}

TEST_F(VolumeTest, LocksOfAnEncryptedFileActBehindTheHeader)
{
    AddBox(L"L3", 3);
    const fs::path file = BoxDir(L"L3") / "a.QUORV";
    // Holds 300 content bytes behind the 1024-byte header, so content offset n sits at backing
    // offset 1024 + n.
    WriteLevelFile(file, Bytes(300, 1));
    auto open = Open(L"\\L3\\a");

    // Locks content bytes 0 to 99, which are backing bytes 1024 to 1123. The probes show 1123 is
    // the last locked byte and 1124 the first free one.
    ASSERT_EQ(STATUS_SUCCESS, ZQFsLockFile(L"\\L3\\a", 0, 100, &open->info));
    EXPECT_TRUE(LockedFromOutside(file, 1024, 100));
    EXPECT_TRUE(LockedFromOutside(file, 1123, 1));
    EXPECT_FALSE(LockedFromOutside(file, 0, 1024)) << "the header is never locked";
    EXPECT_FALSE(LockedFromOutside(file, 1124, 100));

    auto other = Open(L"\\L3\\a");
    // A second open conflicts with the first open's lock on content 50 to 59. It is granted 100 to
    // 109 (backing 1124 to 1133), which touches the first range without overlapping it.
    EXPECT_EQ(STATUS_LOCK_NOT_GRANTED, ZQFsLockFile(L"\\L3\\a", 50, 10, &other->info));
    EXPECT_EQ(STATUS_SUCCESS, ZQFsLockFile(L"\\L3\\a", 100, 10, &other->info));

    // Unlock must name the locked range exactly. The part 0 to 49 is refused, and the lock stays
    // in place.
    EXPECT_EQ(STATUS_RANGE_NOT_LOCKED, ZQFsUnlockFile(L"\\L3\\a", 0, 50, &open->info))
        << "not the locked range";
    EXPECT_EQ(STATUS_SUCCESS, ZQFsUnlockFile(L"\\L3\\a", 0, 100, &open->info));
    EXPECT_FALSE(LockedFromOutside(file, 1024, 100));
    // Releasing the first open's lock leaves the second open's lock at backing 1124 held.
    EXPECT_TRUE(LockedFromOutside(file, 1124, 10));
    // The range was already released, so a second unlock of it is refused.
    EXPECT_EQ(STATUS_RANGE_NOT_LOCKED, ZQFsUnlockFile(L"\\L3\\a", 0, 100, &open->info));

    DOKAN_FILE_INFO bare{};
    // Without an open context there is nothing to lock through, so both lock and unlock report an
    // invalid handle.
    EXPECT_EQ(STATUS_INVALID_HANDLE, ZQFsLockFile(L"\\L3\\a", 0, 10, &bare));
    EXPECT_EQ(STATUS_INVALID_HANDLE, ZQFsUnlockFile(L"\\L3\\a", 0, 10, &bare));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, ZQFsLockFile(L"\\L3\\a", -1, 10, &open->info));
    // 0x7FFFFFFFFFFFFF00 plus the 1024-byte header shift is past the largest signed 64-bit offset,
    // and this call is refused as an invalid parameter.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, ZQFsLockFile(L"\\L3\\a", 0x7FFFFFFFFFFFFF00, 10, &open->info));
}

TEST_F(VolumeTest, LocksOfAPlainFileActWhereTheCallerSays)
{
    AddBox(L"P", 0);
    const fs::path file = BoxDir(L"P") / "a";
    // A file without the .QUORV suffix in a level-0 box, so the probes below find locks at the
    // caller's offsets with no shift.
    WriteBytes(file, Bytes(300, 1));
    auto open = Open(L"\\P\\a");
    ASSERT_EQ(STATUS_SUCCESS, ZQFsLockFile(L"\\P\\a", 0, 100, &open->info));
    EXPECT_TRUE(LockedFromOutside(file, 0, 100));
    EXPECT_FALSE(LockedFromOutside(file, 100, 1000));
    // Drops the open without any unlock call; the probe after it finds the range free.
    open.reset();
    EXPECT_FALSE(LockedFromOutside(file, 0, 100)) << "the lock goes with the open";
}

TEST_F(VolumeTest, SecurityIsReadFromAndWrittenToTheBackingFile)
{
    AddBox(L"L3", 3);
    const fs::path file = BoxDir(L"L3") / "a.QUORV";
    WriteLevelFile(file, Bytes(1, 1));
    // Owner 1234, group 5678 and mode 0640 give the expected descriptor: owner read and write plus
    // kOwnerExtra, group read, and everyone only kBase. Every entry also carries kBase.
    ASSERT_EQ(0, chown(file.c_str(), 1234, 5678));
    ASSERT_EQ(0, chmod(file.c_str(), 0640));
    const Bytes expected =
        Descriptor(UnixUser(1234), {},
                   Acl({Ace(0, 0, kBase | kRead | kWrite | kOwnerExtra, UnixUser(1234)),
                        Ace(0, 0, kBase | kRead, UnixGroup(5678)), Ace(0, 0, kBase, Everyone())}),
                   kSelfRelative | kDaclPresent);

    DOKAN_FILE_INFO bare{};
    // Asks for SACL and backup parts as well as owner and DACL, while the security privilege is
    // off.
    SECURITY_INFORMATION asked = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                 SACL_SECURITY_INFORMATION | BACKUP_SECURITY_INFORMATION;
    ULONG needed = 0;
    // An 8-byte buffer is too small, so the first call reports the size needed and trims the
    // request in place.
    Bytes small(8);
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW, ZQFsGetFileSecurity(L"\\L3\\a", &asked, small.data(),
                                                          static_cast<ULONG>(small.size()), &needed, &bare));
    EXPECT_EQ(expected.size(), needed);
    EXPECT_EQ(OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, asked)
        << "no audit ACL without the privilege";

    // A buffer of exactly the reported size now takes the whole descriptor.
    Bytes buffer(needed);
    ASSERT_EQ(STATUS_SUCCESS, ZQFsGetFileSecurity(L"\\L3\\a", &asked, buffer.data(), needed, &needed, &bare));
    // Compared as hex so a mismatch prints the differing bytes.
    EXPECT_EQ(ToHex(expected), ToHex(buffer));

    // With the privilege the caller's request stays as it was, but an audit ACL is still not read.
    HasSecurityPrivilege = true;
    asked = OWNER_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;
    EXPECT_EQ(STATUS_SUCCESS, ZQFsGetFileSecurity(L"\\L3\\a", &asked, buffer.data(), needed, &needed, &bare));
    EXPECT_EQ(OWNER_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION, asked);
    // Cleared again so the calls after it run without the privilege.
    HasSecurityPrivilege = false;
    // An unknown box name reports the object as not found.
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND,
              ZQFsGetFileSecurity(L"\\Nobody\\a", &asked, buffer.data(), needed, &needed, &bare));

    // Changes owner and DACL together. The new owner 4321 gets read and write, everyone gets read,
    // and the file's group gets no entry.
    SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    const Bytes change = Descriptor(
        UnixUser(4321), {}, Acl({Ace(0, 0, kRead | kWrite, UnixUser(4321)), Ace(0, 0, kRead, Everyone())}),
        kSelfRelative | kDaclPresent);
    // Setting security needs an open; with a bare info it is an invalid handle.
    EXPECT_EQ(STATUS_INVALID_HANDLE,
              ZQFsSetFileSecurity(L"\\L3\\a", &parts, const_cast<unsigned char*>(change.data()),
                                  static_cast<ULONG>(change.size()), &bare));
    auto open = Open(L"\\L3\\a");
    ASSERT_EQ(STATUS_SUCCESS,
              ZQFsSetFileSecurity(L"\\L3\\a", &parts, const_cast<unsigned char*>(change.data()),
                                  static_cast<ULONG>(change.size()), &open->info));
    EXPECT_EQ(4321u, Stat(file).st_uid);
    // The ACL became mode bits: owner 6 from read and write, group 0 since no entry names it,
    // others 4 from Everyone's read, giving 0604. The 07777 mask also shows no setuid, setgid or
    // sticky bit was added.
    EXPECT_EQ(0604u, Stat(file).st_mode & 07777);
    // The same bytes with a length of 19, shorter than the descriptor, are refused as an invalid
    // parameter.
    EXPECT_EQ(
        STATUS_INVALID_PARAMETER,
        ZQFsSetFileSecurity(L"\\L3\\a", &parts, const_cast<unsigned char*>(change.data()), 19, &open->info));
}

TEST_F(VolumeTest, VolumeFiguresAndIdentity)
{
    // Free equal to total means the drive reports no used space.
    ULONGLONG available = 0, total = 0, free = 0;
    // These volume calls take no path, so an empty info is enough.
    DOKAN_FILE_INFO info{};
    EXPECT_EQ(STATUS_SUCCESS, ZQFsGetDiskFreeSpace(&available, &total, &free, &info));
    EXPECT_EQ(1099511627776ull, available);
    EXPECT_EQ(1099511627776ull, total);
    EXPECT_EQ(1099511627776ull, free);

    wchar_t label[64], fsName[16];
    DWORD serial = 0, component = 0, flags = 0;
    // Filling with '#' first means a missing terminator would leave '#' characters in the compared
    // string.
    std::wmemset(label, L'#', 64);
    EXPECT_EQ(STATUS_SUCCESS,
              ZQFsGetVolumeInformation(label, 64, &serial, &component, &flags, fsName, 16, &info));
    EXPECT_EQ(std::wstring(L"Safe Drive"), label);
    EXPECT_EQ(0x19831116u, serial);
    EXPECT_EQ(255u, component) << "no box here shortens names";
    EXPECT_EQ(0x10Fu, flags);
    EXPECT_EQ(std::wstring(L"ZQFS"), fsName);

    // Short buffers get what fits, always terminated.
    wchar_t shortLabel[5], shortName[3];
    // Capacities count the terminator: 5 slots give four letters plus NUL, and 3 give two. The
    // null serial, component-length and flags pointers are accepted.
    EXPECT_EQ(STATUS_SUCCESS,
              ZQFsGetVolumeInformation(shortLabel, 5, nullptr, nullptr, nullptr, shortName, 3, &info));
    EXPECT_EQ(std::wstring(L"Safe"), shortLabel);
    EXPECT_EQ(std::wstring(L"ZQ"), shortName);
}

// The stream callback gets no user argument besides the file info, so results are collected
// through this file-scope pointer. It is set before the FindStreams calls and cleared after.
std::vector<std::pair<std::wstring, LONGLONG>>* streams = nullptr;

int CollectStream(PWIN32_FIND_STREAM_DATA data, PDOKAN_FILE_INFO)
{
    // Dereferences streams unchecked, so the callback may only be reached while streams points at
    // a vector.
    streams->emplace_back(data->cStreamName, data->StreamSize.QuadPart);
    return 0;
}

TEST_F(VolumeTest, StreamsShowTheContentSize)
{
    AddBox(L"L3", 3);
    AddBox(L"P", 0);
    // Both files hold 10 bytes of content. The level file's backing file is larger by its header,
    // so a stream size of 10 shows the content size is reported.
    WriteLevelFile(BoxDir(L"L3") / "a.QUORV", Bytes(10, 1));
    WriteBytes(BoxDir(L"P") / "b", Bytes(10, 1));
    fs::create_directory(BoxDir(L"P") / "dir");

    std::vector<std::pair<std::wstring, LONGLONG>> found;
    streams = &found;
    DOKAN_FILE_INFO bare{};
    // Four calls succeed (bare and opened level file, plain file, directory) and together yield
    // three entries. The missing name fails.
    EXPECT_EQ(STATUS_SUCCESS, ZQFsFindStreams(L"\\L3\\a", CollectStream, &bare));
    auto open = Open(L"\\L3\\a");
    EXPECT_EQ(STATUS_SUCCESS, ZQFsFindStreams(L"\\L3\\a", CollectStream, &open->info));
    EXPECT_EQ(STATUS_SUCCESS, ZQFsFindStreams(L"\\P\\b", CollectStream, &bare));
    DOKAN_FILE_INFO folder{};
    folder.IsDirectory = TRUE;
    EXPECT_EQ(STATUS_SUCCESS, ZQFsFindStreams(L"\\P\\dir", CollectStream, &folder));
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, ZQFsFindStreams(L"\\P\\missing", CollectStream, &bare));
    streams = nullptr;
    using Stream = std::pair<std::wstring, LONGLONG>;
    // Three entries, each the unnamed data stream of 10 bytes.
    EXPECT_EQ((std::vector<Stream>{{L"::$DATA", 10}, {L"::$DATA", 10}, {L"::$DATA", 10}}), found);

    DOKAN_FILE_INFO refused{};
    refused.Context = 0x5EED; // whatever it held, a refused name leaves none
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND,
              ZQFsFindStreams(L"\\P\\dir\\desktop.ini", CollectStream, &refused));
    EXPECT_EQ(0u, refused.Context);
}

} // namespace
} // namespace tarvel::test
