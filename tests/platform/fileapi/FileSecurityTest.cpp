// POSIX owner, group and mode seen as self-relative security descriptors, and back, against
// descriptors assembled by hand and against stat of real files.

#include "platform/fileapi/FileSecurity.h"
#include "tests/platform/fileapi/FileApiFixture.h"
#include "tests/platform/fileapi/SecurityOracle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <random>

namespace tarvel::test {
namespace {

using namespace secoracle;
using platform::BuildSecurityDescriptor;
using platform::ReadSecurityDescriptor;

// Every part the layer serves without privilege; the system ACL is left out, and adding it to
// these flags is what makes the calls below fail with ERROR_PRIVILEGE_NOT_HELD.
constexpr SECURITY_INFORMATION kAll =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

TEST(SecurityDescriptor, FileDescriptorHasTheLayoutBuiltByHand)
{
    // Mode 0640 on a regular file: owner digit 6 gives read and write plus the owner-only rights,
    // group 4 gives read, and others 0 keep only the base rights every entry carries. No entry
    // gets delete-child because this is not a folder.
    const Bytes expected =
        Descriptor(UnixUser(1000), UnixGroup(100),
                   Acl({Ace(0, 0, kBase | kRead | kWrite | kOwnerExtra, UnixUser(1000)),
                        Ace(0, 0, kBase | kRead, UnixGroup(100)), Ace(0, 0, kBase, Everyone())}),
                   kSelfRelative | kDaclPresent);
    EXPECT_EQ(ToHex(expected), ToHex(BuildSecurityDescriptor(1000, 100, S_IFREG | 0640, kAll)));
}

TEST(SecurityDescriptor, FolderWriteBitsAlsoGrantDeletingChildren)
{
    // Only the DACL is requested, so owner and group are absent. Mode 0721 on a folder: owner 7
    // gets read, write, execute and delete-child, group 2 gets write with delete-child, and others
    // 1 get execute.
    const Bytes expected = Descriptor(
        {}, {},
        Acl({Ace(0, 0, kBase | kRead | kWrite | kExecute | kDeleteChild | kOwnerExtra, UnixUser(0)),
             Ace(0, 0, kBase | kWrite | kDeleteChild, UnixGroup(0)),
             Ace(0, 0, kBase | kExecute, Everyone())}),
        kSelfRelative | kDaclPresent);
    EXPECT_EQ(ToHex(expected),
              ToHex(BuildSecurityDescriptor(0, 0, S_IFDIR | 0721, DACL_SECURITY_INFORMATION)));
}

TEST(SecurityDescriptor, OnlyTheRequestedPartsAreBuilt)
{
    // Asking for the owner alone yields just the owner SID, and the DACL-present flag appears only
    // when a DACL is built.
    EXPECT_EQ(ToHex(Descriptor(UnixUser(7), {}, {}, kSelfRelative)),
              ToHex(BuildSecurityDescriptor(7, 8, S_IFREG | 0600, OWNER_SECURITY_INFORMATION)));
    EXPECT_EQ(ToHex(Descriptor({}, UnixGroup(8), {}, kSelfRelative)),
              ToHex(BuildSecurityDescriptor(7, 8, S_IFREG | 0600, GROUP_SECURITY_INFORMATION)));
    // With no parts requested only the self-relative header remains, whatever uid, gid and mode
    // are passed.
    EXPECT_EQ(ToHex(Descriptor({}, {}, {}, kSelfRelative)),
              ToHex(BuildSecurityDescriptor(7, 8, S_IFREG | 0600, 0)));
}

TEST(SecurityDescriptor, ModesComeBackAsTheyWentOut)
{
    // Besides common modes, 0421, 0704, 0070 and 0007 put each of read, write and execute in each
    // class at least once, for files and folders alike.
    for (unsigned mode : {0000u, 0600u, 0640u, 0644u, 0755u, 0777u, 0704u, 0070u, 0007u, 0421u}) {
        for (unsigned type : {unsigned{S_IFREG}, unsigned{S_IFDIR}}) {
            const Bytes d = BuildSecurityDescriptor(1000, 100, type | mode, kAll);
            DWORD error = 0;
            // The ids after the parts name whose entries count as the file's owner and group, and
            // 04000 is the file's present mode. No ACL entry can express its set-id bit, so the
            // read keeps it and the result is 04000 | mode.
            auto change = ReadSecurityDescriptor(d.data(), d.size(), kAll, 1000, 100, 04000, error);
            ASSERT_TRUE(change) << std::oct << mode << " error " << error;
            EXPECT_EQ(1000u, *change->owner);
            EXPECT_EQ(100u, *change->group);
            EXPECT_EQ(04000u | mode, *change->mode) << std::oct << mode << " (set-id bits are kept)";
        }
    }
}

TEST(SecurityDescriptor, EntriesAreTakenInOrderAndInheritOnlyOnesAreSkipped)
{
    // Deny the owner writing, then allow everything: the owner keeps read and execute. An
    // inherit-only grant to everybody concerns new children only. The group's entry names the new
    // group, which the same descriptor sets.
    const Bytes d =
        Descriptor({}, UnixGroup(55),
                   Acl({Ace(1, 0, 0x00000002, UnixUser(1000)), Ace(0, 0, 0x10000000, UnixUser(1000)),
                        Ace(0, 0x08 | 0x03, 0x10000000, Everyone()), Ace(0, 0, 0x80000000, UnixGroup(55)),
                        Ace(1, 0, 0x80000000, UnixGroup(55))}),
                   kSelfRelative | kDaclPresent);
    DWORD error = 0;
    // Only group and DACL are requested, so owner stays unset even though user 1000's entries
    // shape the owner digit. The current mode 0777 does not survive because the DACL decides every
    // permission bit. The result is 0540: owner 5, since the deny comes first; group 4, since its
    // allow precedes its deny; others 0, since the only entry for everybody is inherit-only.
    auto change = ReadSecurityDescriptor(
        d.data(), d.size(), GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, 1000, 100, 0777, error);
    ASSERT_TRUE(change) << error;
    EXPECT_EQ(55u, *change->group);
    EXPECT_FALSE(change->owner);
    EXPECT_EQ(0540u, *change->mode);
}

TEST(SecurityDescriptor, DescriptorsThatCannotBeAppliedAreRefused)
{
    // good names user 1 and group 2 with one read entry for the user, matching the ids 1 and 2
    // passed in the loop, so it is accepted, as the last check confirms.
    const Bytes dacl = Acl({Ace(0, 0, kRead, UnixUser(1))});
    const Bytes good = Descriptor(UnixUser(1), UnixGroup(2), dacl, kSelfRelative | kDaclPresent);
    // Returns a copy of good with the given bytes written over it from offset at, so each case
    // damages a single field.
    auto with = [&](std::size_t at, std::vector<unsigned char> bytes) {
        Bytes d = good;
        std::copy(bytes.begin(), bytes.end(), d.begin() + static_cast<std::ptrdiff_t>(at));
        return d;
    };
    // The ACL begins after the 20-byte header and two 16-byte SIDs. Within it the revision is at
    // +0, the size at +2, the entry count at +4, and the first entry's type and size at +8 and
    // +10.
    const std::size_t aclAt = 20 + 16 + 16;
    // Header offsets the cases touch: revision at 0, control word at 2, owner offset at 4, DACL
    // offset at 16, and the owner SID's count byte at 21. Malformed bytes give
    // ERROR_INVALID_PARAMETER, while well-formed content with no POSIX meaning gives
    // ERROR_NOT_SUPPORTED.
    struct Case {
        const char* what;
        Bytes descriptor;
        SECURITY_INFORMATION parts;
        DWORD error;
    } cases[] = {
        {"shorter than a header", Bytes(good.begin(), good.begin() + 19), kAll, ERROR_INVALID_PARAMETER},
        {"revision 2", with(0, {2}), kAll, ERROR_INVALID_PARAMETER},
        {"absolute form", with(2, {0x04, 0x00}), kAll, ERROR_INVALID_PARAMETER},
        {"owner past the end", with(4, {0xF0, 0, 0, 0}), kAll, ERROR_INVALID_PARAMETER},
        {"owner inside the header", with(4, {4, 0, 0, 0}), kAll, ERROR_INVALID_PARAMETER},
        {"owner asked for, none given", with(4, {0, 0, 0, 0}), OWNER_SECURITY_INFORMATION,
         ERROR_INVALID_PARAMETER},
        {"owner is SYSTEM", Descriptor(Sid(5, {18}), {}, {}, kSelfRelative), OWNER_SECURITY_INFORMATION,
         ERROR_NOT_SUPPORTED},
        {"group is a user", Descriptor({}, UnixUser(3), {}, kSelfRelative), GROUP_SECURITY_INFORMATION,
         ERROR_NOT_SUPPORTED},
        {"SID count past the end", with(20 + 1, {15}), kAll, ERROR_INVALID_PARAMETER},
        {"no DACL", Descriptor({}, {}, {}, kSelfRelative), DACL_SECURITY_INFORMATION,
         ERROR_INVALID_PARAMETER},
        {"null DACL", with(16, {0, 0, 0, 0}), DACL_SECURITY_INFORMATION, ERROR_INVALID_PARAMETER},
        {"ACL size past the end", with(aclAt + 2, {0xFF, 0x00}), kAll, ERROR_INVALID_PARAMETER},
        {"ACL revision 3", with(aclAt, {3}), kAll, ERROR_INVALID_PARAMETER},
        {"more entries than bytes", with(aclAt + 4, {2, 0}), kAll, ERROR_INVALID_PARAMETER},
        {"entry size 0", with(aclAt + 8 + 2, {0, 0}), kAll, ERROR_INVALID_PARAMETER},
        {"entry past the list", with(aclAt + 8 + 2, {0x40, 0}), kAll, ERROR_INVALID_PARAMETER},
        {"object entry", with(aclAt + 8, {5}), kAll, ERROR_NOT_SUPPORTED},
        {"entry for somebody else",
         Descriptor({}, {}, Acl({Ace(0, 0, kRead, UnixUser(999))}), kSelfRelative | kDaclPresent),
         DACL_SECURITY_INFORMATION, ERROR_NOT_SUPPORTED},
        {"system ACL", good, kAll | SACL_SECURITY_INFORMATION, ERROR_PRIVILEGE_NOT_HELD},
    };
    for (const auto& c : cases) {
        DWORD error = 0;
        // An exact-size copy, so a read past the end shows under the address sanitizer.
        std::vector<unsigned char> exact(c.descriptor.begin(), c.descriptor.end());
        // Each case must fail with its own error code, not just any nonzero one.
        EXPECT_FALSE(ReadSecurityDescriptor(exact.data(), exact.size(), c.parts, 1, 2, 0600, error))
            << c.what;
        EXPECT_EQ(c.error, error) << c.what;
    }
    DWORD error = 0;
    // The undamaged descriptor passes, so each failure above comes from its one damaged field.
    EXPECT_TRUE(ReadSecurityDescriptor(good.data(), good.size(), kAll, 1, 2, 0600, error)) << error;
}

TEST(SecurityDescriptor, DamagedBytesNeverReadPastTheDescriptor)
{
    const Bytes good = BuildSecurityDescriptor(1000, 100, S_IFREG | 0640, kAll);
    // A fixed seed makes the 3000 rounds the same on every run, so a failure can be replayed.
    std::mt19937 random(20261212);
    for (int round = 0; round < 3000; ++round) {
        Bytes d = good;
        // Round r overwrites 1 + r % 4 random bytes, then cuts the descriptor to a random length
        // from 0 to its full size.
        for (int flips = 1 + round % 4; flips > 0; --flips)
            d[random() % d.size()] = static_cast<unsigned char>(random());
        d.resize(random() % (d.size() + 1));
        std::vector<unsigned char> exact(d.begin(), d.end());
        DWORD error = 0;
        // Success is allowed. The checks are that a refusal always sets an error, and that the
        // exact-size copy lets the sanitizer catch a read past the end.
        auto change = ReadSecurityDescriptor(exact.data(), exact.size(), kAll, 1000, 100, 0640, error);
        if (!change) {
            EXPECT_NE(0u, error);
        }
    }
}

class FileSecurityTest : public FileApiTest {};

TEST_F(FileSecurityTest, DescriptorOfARealFileFollowsItsStat)
{
    // Owner, group and mode are set straight on the backing file, so the descriptor is checked
    // against stat rather than against the builder.
    MakeFile("f", "x");
    ASSERT_EQ(0, chown(Posix("f").c_str(), 1234, 5678));
    ASSERT_EQ(0, chmod(Posix("f").c_str(), 0604));
    // Mode 0604: group 0 leaves only the base rights and others 4 add read.
    const Bytes expected =
        Descriptor(UnixUser(1234), UnixGroup(5678),
                   Acl({Ace(0, 0, kBase | kRead | kWrite | kOwnerExtra, UnixUser(1234)),
                        Ace(0, 0, kBase, UnixGroup(5678)), Ace(0, 0, kBase | kRead, Everyone())}),
                   kSelfRelative | kDaclPresent);

    DWORD needed = 0;
    // Size query: with no buffer the call fails with ERROR_INSUFFICIENT_BUFFER and reports the
    // descriptor's exact size in needed.
    EXPECT_FALSE(GetFileSecurityW(Wide("f").c_str(), kAll, nullptr, 0, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(expected.size(), needed);
    Bytes small(needed - 1);
    // A buffer one byte short still fails.
    EXPECT_FALSE(GetFileSecurityW(Wide("f").c_str(), kAll, small.data(), needed - 1, &needed));

    // Ten spare bytes are filled with 0xEE, and only the first needed bytes must match the
    // expected layout.
    Bytes buffer(needed + 10, 0xEE);
    ASSERT_TRUE(
        GetFileSecurityW(Wide("f").c_str(), kAll, buffer.data(), static_cast<DWORD>(buffer.size()), &needed));
    EXPECT_EQ(ToHex(expected), ToHex(Bytes(buffer.begin(), buffer.begin() + needed)));

    // Asking for the system ACL fails with ERROR_PRIVILEGE_NOT_HELD even on an existing file, and
    // a missing path gives ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(GetFileSecurityW(Wide("f").c_str(), kAll | SACL_SECURITY_INFORMATION, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD), GetLastError());
    EXPECT_FALSE(GetFileSecurityW(Wide("missing").c_str(), kAll, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(FileSecurityTest, SettingADescriptorChangesModeAndOwnership)
{
    MakeFile("f", "x");
    ASSERT_EQ(0, chmod(Posix("f").c_str(), 0600));
    // These entries lack the base rights the builder adds, yet read, write and execute alone
    // decide the mode: owner 6, group 4, others 1, giving 0641, while the ids become 4321 and
    // 8765.
    const Bytes d = Descriptor(UnixUser(4321), UnixGroup(8765),
                               Acl({Ace(0, 0, kRead | kWrite, UnixUser(4321)),
                                    Ace(0, 0, kRead, UnixGroup(8765)), Ace(0, 0, kExecute, Everyone())}),
                               kSelfRelative | kDaclPresent);
    // WRITE_DAC and WRITE_OWNER are requested because the call changes both DACL and owner. The
    // next test shows that a handle without WRITE_DAC is refused.
    auto handle = Open("f", GENERIC_READ | WRITE_DAC | WRITE_OWNER, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(handle);
    SECURITY_INFORMATION parts = kAll;
    ASSERT_TRUE(SetUserObjectSecurity(handle.get(), &parts, const_cast<unsigned char*>(d.data()),
                                      static_cast<DWORD>(d.size())))
        << GetLastError();
    struct stat st {};
    ASSERT_EQ(0, stat(Posix("f").c_str(), &st));
    EXPECT_EQ(4321u, st.st_uid);
    EXPECT_EQ(8765u, st.st_gid);
    EXPECT_EQ(0641u, st.st_mode & 07777);
}

TEST_F(FileSecurityTest, RefusedSettingsChangeNothing)
{
    MakeFile("f", "x");
    ASSERT_EQ(0, chmod(Posix("f").c_str(), 0600));
    // Grants everybody read, write and execute and gives the owner and group nothing, so once
    // applied the mode becomes 0007.
    const Bytes dacl = Descriptor({}, {}, Acl({Ace(0, 0, kRead | kWrite | kExecute, Everyone())}),
                                  kSelfRelative | kDaclPresent);
    // A SYSTEM owner maps to no uid. Its DACL is acceptable on its own, so the mode staying 0600
    // after this refusal shows the whole call is dropped, not just the owner.
    const Bytes foreignOwner =
        Descriptor(Sid(5, {18}), {}, Acl({Ace(0, 0, kRead, Everyone())}), kSelfRelative | kDaclPresent);
    auto reader =
        Open("f", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    auto full = Open("f", GENERIC_ALL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(full);

    SECURITY_INFORMATION daclOnly = DACL_SECURITY_INFORMATION;
    // A handle opened only for reading lacks WRITE_DAC.
    EXPECT_FALSE(SetUserObjectSecurity(reader.get(), &daclOnly, const_cast<unsigned char*>(dacl.data()),
                                       static_cast<DWORD>(dacl.size())));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError()) << "no WRITE_DAC";

    SECURITY_INFORMATION ownerAndDacl = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    EXPECT_FALSE(SetUserObjectSecurity(full.get(), &ownerAndDacl,
                                       const_cast<unsigned char*>(foreignOwner.data()),
                                       static_cast<DWORD>(foreignOwner.size())));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());

    EXPECT_FALSE(SetUserObjectSecurity(full.get(), &daclOnly, const_cast<unsigned char*>(dacl.data()),
                                       static_cast<DWORD>(dacl.size() - 1)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << "cut short";

    // A value no open returned, so the call cannot resolve it to a handle.
    EXPECT_FALSE(SetUserObjectSecurity(reinterpret_cast<HANDLE>(0x7770), &daclOnly,
                                       const_cast<unsigned char*>(dacl.data()),
                                       static_cast<DWORD>(dacl.size())));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());

    // After the four refusals, mode and owner are still as the file was made.
    struct stat st {};
    ASSERT_EQ(0, stat(Posix("f").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(getuid(), st.st_uid);

    // The same DACL through the full handle now applies, so the earlier failures came from the
    // handle's rights, the owner, the length and the handle value, not from the DACL.
    EXPECT_TRUE(SetUserObjectSecurity(full.get(), &daclOnly, const_cast<unsigned char*>(dacl.data()),
                                      static_cast<DWORD>(dacl.size())));
    ASSERT_EQ(0, stat(Posix("f").c_str(), &st));
    EXPECT_EQ(0007u, st.st_mode & 07777);
}

} // namespace
} // namespace tarvel::test
