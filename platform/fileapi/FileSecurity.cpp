/*
 * Translates between POSIX ownership and permission bits and Windows self-relative security
 * descriptors, in both directions. BuildSecurityDescriptor lays out a 20-byte header, then the
 * requested owner and group SIDs, then a three-entry DACL; GetFileSecurityW stats a path and
 * copies those bytes to the caller. ReadSecurityDescriptor checks every offset and size against
 * the given length before it turns SIDs into a uid and gid and allow or deny entries into mode
 * bits. SetUserObjectSecurity checks the handle's access, then applies the change with a chown
 * followed by a chmod. All multi-byte fields are little-endian except the six-byte identifier
 * authority.
 */
#include "platform/fileapi/FileSecurity.h"

#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fileapi/FileApi.h"
#include "platform/fileapi/PathText.h"
#include "platform/win/Win32Error.h"

namespace tarvel::platform {
namespace {

// Identifier authorities and first sub-authorities of the SIDs this mapping speaks.
constexpr std::uint64_t kWorldAuthority = 1; // S-1-1-0, Everyone
constexpr std::uint64_t kUnixAuthority = 22; // S-1-22-1-<uid>, S-1-22-2-<gid>
constexpr std::uint32_t kUnixUserClass = 1;
constexpr std::uint32_t kUnixGroupClass = 2;
// Fixed layout sizes: the ACL header holds the revision, a pad byte, the size at +2 and the entry
// count at +4; the ACE header holds the type, flags and size; the SID header holds the revision,
// the sub-authority count and the six-byte authority.
constexpr std::size_t kAclHeaderSize = 8;
constexpr std::size_t kAceHeaderSize = 4;
constexpr std::size_t kAceMaskSize = 4;
constexpr std::size_t kSidHeaderSize = 8;
// The largest sub-authority count ParseSid accepts, which keeps 4 * count small before it is
// compared with the available bytes.
constexpr std::size_t kMaxSubAuthorities = 15;

// Every class starts from these rights, even with no permission bits, so the descriptor and
// attributes stay readable; BitsOfMask maps none of them back to a bit.
constexpr ACCESS_MASK kEveryoneBase = READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Added to the owner's entry only, on top of its bits; BitsOfMask ignores both, so they never show
// up as mode bits when the descriptor is read back.
constexpr ACCESS_MASK kOwnerExtra = FILE_WRITE_ATTRIBUTES | WRITE_DAC;

// The authority lives in the low 48 bits; equality compares the authority and every sub-authority
// in order, which is how ReadSecurityDescriptor matches entries to classes.
struct Sid {
    std::uint64_t authority = 0;
    std::vector<std::uint32_t> sub;
    bool operator==(const Sid& other) const = default;
};

Sid UnixUser(uid_t uid)
{
    // For example, uid 1000 becomes S-1-22-1-1000; the uid is cast to 32 bits.
    return Sid{kUnixAuthority, {kUnixUserClass, static_cast<std::uint32_t>(uid)}};
}
Sid UnixGroup(gid_t gid)
{
    return Sid{kUnixAuthority, {kUnixGroupClass, static_cast<std::uint32_t>(gid)}};
}
Sid Everyone()
{
    return Sid{kWorldAuthority, {0}};
}

// Little-endian writers into bytes that already exist, so callers resize first; Put16 with 0x8004
// writes 04 then 80.
void Put16(std::vector<unsigned char>& out, std::size_t at, std::uint16_t v)
{
    out[at] = static_cast<unsigned char>(v & 0xFF);
    out[at + 1] = static_cast<unsigned char>(v >> 8);
}
void Put32(std::vector<unsigned char>& out, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}
std::uint16_t Get16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Get32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A two-sub-authority SID such as a Unix user takes 8 + 2 * 4 = 16 bytes; Everyone takes 12.
std::size_t SidSize(const Sid& sid)
{
    return kSidHeaderSize + 4 * sid.sub.size();
}

void AppendSid(std::vector<unsigned char>& out, const Sid& sid)
{
    const std::size_t at = out.size();
    out.resize(at + SidSize(sid));
    out[at] = 1; // SID revision
    out[at + 1] = static_cast<unsigned char>(sid.sub.size());
    // The identifier authority is six bytes, most significant first.
    for (int i = 0; i < 6; ++i)
        out[at + 2 + i] = static_cast<unsigned char>((sid.authority >> (8 * (5 - i))) & 0xFF);
    // The sub-authority count goes into one byte, and the authority bytes are written big-endian
    // to mirror ParseSid.
    for (std::size_t i = 0; i < sid.sub.size(); ++i) Put32(out, at + kSidHeaderSize + 4 * i, sid.sub[i]);
}

// A SID at p with at most `available` bytes; nullopt when it does not fit or is malformed.
std::optional<Sid> ParseSid(const unsigned char* p, std::size_t available)
{
    if (available < kSidHeaderSize || p[0] != 1) return std::nullopt;
    const std::size_t count = p[1];
    // The count is capped before the size check, and both the header and every sub-authority must
    // lie within `available`.
    if (count > kMaxSubAuthorities || available < kSidHeaderSize + 4 * count) return std::nullopt;
    Sid sid;
    for (int i = 0; i < 6; ++i) sid.authority = (sid.authority << 8) | p[2 + i];
    for (std::size_t i = 0; i < count; ++i) sid.sub.push_back(Get32(p + kSidHeaderSize + 4 * i));
    return sid;
}

// The rights one class of permission bits (r w x as 4 2 1) grants.
ACCESS_MASK MaskOfBits(unsigned bits, bool folder)
{
    ACCESS_MASK mask = kEveryoneBase;
    if (bits & 4) mask |= FILE_GENERIC_READ;
    if (bits & 2) mask |= FILE_GENERIC_WRITE | (folder ? FILE_DELETE_CHILD : 0);
    if (bits & 1) mask |= FILE_GENERIC_EXECUTE;
    return mask;
}

// Only data rights and generic rights count. Each FILE_GENERIC_* mask holds the matching data
// right, and the base rights hold none, so a mask from MaskOfBits maps back to the same bits.
unsigned BitsOfMask(ACCESS_MASK mask)
{
    unsigned bits = 0;
    if (mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) bits |= 4;
    if (mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) bits |= 2;
    if (mask & (FILE_EXECUTE | GENERIC_EXECUTE | GENERIC_ALL)) bits |= 1;
    return bits;
}

void AppendAce(std::vector<unsigned char>& out, const Sid& sid, ACCESS_MASK mask)
{
    const std::size_t at = out.size();
    // The size is computed up front because the header is written before AppendSid grows the
    // vector; an owner entry takes 4 + 4 + 16 = 24 bytes.
    const std::size_t size = kAceHeaderSize + kAceMaskSize + SidSize(sid);
    out.resize(at + kAceHeaderSize + kAceMaskSize);
    out[at] = ACCESS_ALLOWED_ACE_TYPE;
    // ACE flags are zero, so the entry applies to the object itself and is never inherit-only.
    out[at + 1] = 0;
    Put16(out, at + 2, static_cast<std::uint16_t>(size));
    Put32(out, at + kAceHeaderSize, mask);
    AppendSid(out, sid);
}

// Stores the Win32 code and gives nullopt, so each rejection in ReadSecurityDescriptor is a single
// return.
std::optional<SecurityChange> Refuse(DWORD& error, DWORD code)
{
    error = code;
    return std::nullopt;
}

// The owner or group SID at a descriptor offset, bounded by the descriptor.
std::optional<Sid> SidAt(const unsigned char* descriptor, std::size_t length, std::uint32_t offset)
{
    // An offset of zero marks an absent part and fails here, like any offset that would overlap
    // the header or start past the end.
    if (offset < kSecurityDescriptorHeaderSize || offset >= length) return std::nullopt;
    return ParseSid(descriptor + offset, length - offset);
}

} // namespace

std::vector<unsigned char> BuildSecurityDescriptor(uid_t uid, gid_t gid, unsigned mode,
                                                   SECURITY_INFORMATION parts)
{
    // The header is zero-filled: revision at 0, control at 2, and the owner, group, SACL and DACL
    // offsets at 4, 8, 12 and 16. Any part that is not requested keeps offset 0.
    std::vector<unsigned char> out(kSecurityDescriptorHeaderSize, 0);
    out[0] = SECURITY_DESCRIPTOR_REVISION;
    WORD control = SE_SELF_RELATIVE;

    if (parts & OWNER_SECURITY_INFORMATION) {
        // The offset is recorded before appending because the SID starts at the current end; with
        // every part requested, the owner lands at 20, the group at 36 and the ACL at 52.
        Put32(out, 4, static_cast<std::uint32_t>(out.size()));
        AppendSid(out, UnixUser(uid));
    }
    if (parts & GROUP_SECURITY_INFORMATION) {
        Put32(out, 8, static_cast<std::uint32_t>(out.size()));
        AppendSid(out, UnixGroup(gid));
    }
    if (parts & DACL_SECURITY_INFORMATION) {
        control |= SE_DACL_PRESENT;
        const bool folder = S_ISDIR(mode);
        const std::size_t aclAt = out.size();
        Put32(out, 16, static_cast<std::uint32_t>(aclAt));
        // The ACL size and entry count stay zero until all three entries are appended; here that
        // gives 8 + 24 + 24 + 20 = 76 bytes, 128 in all.
        out.resize(aclAt + kAclHeaderSize, 0);
        out[aclAt] = ACL_REVISION;
        // The mode's three octal digits feed the three entries; for 0754 the owner gets rwx plus
        // kOwnerExtra, the group r-x and Everyone r--.
        AppendAce(out, UnixUser(uid), MaskOfBits((mode >> 6) & 7, folder) | kOwnerExtra);
        AppendAce(out, UnixGroup(gid), MaskOfBits((mode >> 3) & 7, folder));
        AppendAce(out, Everyone(), MaskOfBits(mode & 7, folder));
        Put16(out, aclAt + 2, static_cast<std::uint16_t>(out.size() - aclAt));
        Put16(out, aclAt + 4, 3);
    }
    // The control word is written last because the DACL branch may add SE_DACL_PRESENT.
    Put16(out, 2, control);
    return out;
}

std::optional<SecurityChange> ReadSecurityDescriptor(const unsigned char* descriptor, std::size_t length,
                                                     SECURITY_INFORMATION parts, uid_t currentOwner,
                                                     gid_t currentGroup, unsigned currentMode, DWORD& error)
{
    // The function only decides what to change; applying the change is left to the caller. Checks
    // run in order: SACL, then the header, then owner, group and DACL.
    error = ERROR_SUCCESS;
    if (parts & SACL_SECURITY_INFORMATION) return Refuse(error, ERROR_PRIVILEGE_NOT_HELD);
    if (descriptor == nullptr || length < kSecurityDescriptorHeaderSize ||
        descriptor[0] != SECURITY_DESCRIPTOR_REVISION)
        return Refuse(error, ERROR_INVALID_PARAMETER);
    const WORD control = Get16(descriptor + 2);
    // An absolute descriptor holds pointers, which mean nothing in bytes handed over from outside.
    if (!(control & SE_SELF_RELATIVE)) return Refuse(error, ERROR_INVALID_PARAMETER);

    SecurityChange change;
    if (parts & OWNER_SECURITY_INFORMATION) {
        auto sid = SidAt(descriptor, length, Get32(descriptor + 4));
        if (!sid) return Refuse(error, ERROR_INVALID_PARAMETER);
        // Only the exact form S-1-22-1-<uid> is accepted; any other valid SID is refused as
        // unsupported instead of as malformed.
        if (sid->authority != kUnixAuthority || sid->sub.size() != 2 || sid->sub[0] != kUnixUserClass)
            return Refuse(error, ERROR_NOT_SUPPORTED);
        change.owner = static_cast<uid_t>(sid->sub[1]);
    }
    if (parts & GROUP_SECURITY_INFORMATION) {
        auto sid = SidAt(descriptor, length, Get32(descriptor + 8));
        if (!sid) return Refuse(error, ERROR_INVALID_PARAMETER);
        if (sid->authority != kUnixAuthority || sid->sub.size() != 2 || sid->sub[0] != kUnixGroupClass)
            return Refuse(error, ERROR_NOT_SUPPORTED);
        change.group = static_cast<gid_t>(sid->sub[1]);
    }
    if (parts & DACL_SECURITY_INFORMATION) {
        const std::uint32_t aclAt = Get32(descriptor + 16);
        // No DACL at all, or a null one: both would mean "no limits", which a mode cannot say.
        if (!(control & SE_DACL_PRESENT) || aclAt == 0) return Refuse(error, ERROR_INVALID_PARAMETER);
        // The ACL header must fit inside the descriptor, and the ACL size read next is bounded by
        // the bytes left; every later entry read stays within aclSize.
        if (aclAt < kSecurityDescriptorHeaderSize || aclAt > length || length - aclAt < kAclHeaderSize)
            return Refuse(error, ERROR_INVALID_PARAMETER);
        const unsigned char* acl = descriptor + aclAt;
        const std::size_t aclSize = Get16(acl + 2);
        const std::size_t aceCount = Get16(acl + 4);
        if ((acl[0] != ACL_REVISION && acl[0] != ACL_REVISION_DS) || aclSize < kAclHeaderSize ||
            aclSize > length - aclAt)
            return Refuse(error, ERROR_INVALID_PARAMETER);

        // Entries naming either the new owner or the current one count for the owner class, and
        // likewise for the group.
        const Sid ownerSid = UnixUser(change.owner.value_or(currentOwner));
        const Sid oldOwnerSid = UnixUser(currentOwner);
        const Sid groupSid = UnixGroup(change.group.value_or(currentGroup));
        const Sid oldGroupSid = UnixGroup(currentGroup);
        const Sid everyone = Everyone();
        unsigned granted[3] = {0, 0, 0}; // owner, group, other
        unsigned denied[3] = {0, 0, 0};
        // `at` is relative to the ACL start and never exceeds aclSize, because it only grows by an
        // aceSize already checked against aclSize - at.
        std::size_t at = kAclHeaderSize;
        for (std::size_t i = 0; i < aceCount; ++i) {
            if (aclSize - at < kAceHeaderSize + kAceMaskSize) return Refuse(error, ERROR_INVALID_PARAMETER);
            const unsigned char* ace = acl + at;
            const std::size_t aceSize = Get16(ace + 2);
            // The minimum size includes a SID header; the maximum keeps the entry within the ACL.
            if (aceSize < kAceHeaderSize + kAceMaskSize + kSidHeaderSize || aceSize > aclSize - at)
                return Refuse(error, ERROR_INVALID_PARAMETER);
            // The offset moves on before the type and inherit checks, so a skipped entry still
            // advances to the next one.
            at += aceSize;
            const BYTE type = ace[0];
            if (type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_DENIED_ACE_TYPE)
                return Refuse(error, ERROR_NOT_SUPPORTED);
            // The SID may use only this entry's bytes after the header and mask.
            auto sid = ParseSid(ace + kAceHeaderSize + kAceMaskSize, aceSize - kAceHeaderSize - kAceMaskSize);
            if (!sid) return Refuse(error, ERROR_INVALID_PARAMETER);
            // This check comes after the SID is parsed, so a malformed inherit-only entry is still
            // refused.
            if (ace[1] & INHERIT_ONLY_ACE) continue; // rights for new children only
            int cls;
            if (*sid == ownerSid || *sid == oldOwnerSid)
                cls = 0;
            else if (*sid == groupSid || *sid == oldGroupSid)
                cls = 1;
            else if (*sid == everyone)
                cls = 2;
            else
                return Refuse(error, ERROR_NOT_SUPPORTED); // rights for somebody a mode cannot name
            const unsigned bits = BitsOfMask(Get32(ace + kAceHeaderSize));
            // The first entry decides each bit. A group deny of w followed by an allow of rwx
            // leaves denied 2 and granted 7 & ~2 = 5; in the reverse order, granted is 7 and the
            // deny adds nothing.
            if (type == ACCESS_ALLOWED_ACE_TYPE)
                granted[cls] |= bits & ~denied[cls];
            else
                denied[cls] |= bits & ~granted[cls];
        }
        // Bits that are neither granted nor denied end up clear. With currentMode 04755 and grants
        // 7, 5, 5, the result is 04755.
        change.mode = (currentMode & 07000) | (granted[0] << 6) | (granted[1] << 3) | granted[2];
    }
    return change;
}

} // namespace tarvel::platform

BOOL GetFileSecurityW(LPCWSTR path, SECURITY_INFORMATION requested, PSECURITY_DESCRIPTOR descriptor,
                      DWORD length, LPDWORD lengthNeeded)
{
    // This is checked before the path is touched, so asking for the SACL fails even for a missing
    // file.
    if (requested & SACL_SECURITY_INFORMATION) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    auto posix = path ? tarvel::platform::ToPosixPath(path) : std::nullopt;
    if (!posix) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    struct stat st {};
    // stat follows symbolic links, so the descriptor describes the link's target.
    if (stat(posix->c_str(), &st) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    const auto bytes = tarvel::platform::BuildSecurityDescriptor(
        st.st_uid, st.st_gid, st.st_mode,
        requested & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION));
    // The size is reported before the buffer check, so a first call with no buffer tells the
    // caller how much room the second call needs.
    if (lengthNeeded) *lengthNeeded = static_cast<DWORD>(bytes.size());
    if (descriptor == nullptr || length < bytes.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(descriptor, bytes.data(), bytes.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetUserObjectSecurity(HANDLE handle, PSECURITY_INFORMATION requested, PSECURITY_DESCRIPTOR descriptor,
                           DWORD length)
{
    // The selector is read once, before the lambda, which captures the copy.
    if (requested == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SECURITY_INFORMATION parts = *requested;
    return tarvel::platform::WithFileDescriptor(handle, [&](int fd, ACCESS_MASK access) -> BOOL {
        // Either of these rights satisfies both the ownership check and the DACL check.
        const ACCESS_MASK everything = GENERIC_ALL | MAXIMUM_ALLOWED;
        if ((parts & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) &&
            !(access & (WRITE_OWNER | everything))) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if ((parts & DACL_SECURITY_INFORMATION) && !(access & (WRITE_DAC | everything))) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        struct stat st {};
        // The current owner, group and mode come from the open file; the mode is masked to 07777
        // so that file type bits never reach the new mode.
        if (fstat(fd, &st) != 0) {
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
        DWORD error = ERROR_SUCCESS;
        auto change =
            tarvel::platform::ReadSecurityDescriptor(static_cast<const unsigned char*>(descriptor), length,
                                                     parts, st.st_uid, st.st_gid, st.st_mode & 07777, error);
        if (!change) {
            SetLastError(error);
            return FALSE;
        }
        // Ownership first: a chown clears the set-id bits, which the mode below then sets as asked.
        // AT_EMPTY_PATH and the /proc link also work for descriptors opened for attributes only.
        if ((change->owner || change->group) &&
            fchownat(fd, "", change->owner ? *change->owner : static_cast<uid_t>(-1),
                     change->group ? *change->group : static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) {
            // A failed chown leaves the mode untouched, so nothing has changed yet.
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
        // The mode is present only when the DACL was requested.
        if (change->mode) {
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            if (chmod(link.c_str(), static_cast<mode_t>(*change->mode)) != 0) {
                const int err = errno;
                // Half a change is not left behind: the old owner and group come back.
                if (change->owner || change->group) fchownat(fd, "", st.st_uid, st.st_gid, AT_EMPTY_PATH);
                SetLastErrorFromErrno(err);
                return FALSE;
            }
        }
        // Both steps succeeded, or the only step requested succeeded.
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}
