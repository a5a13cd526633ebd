#pragma once
// The Windows view of POSIX ownership and permissions, for the drive's security callbacks.
//
// A backing file's owner and group become the SIDs S-1-22-1-<uid> and S-1-22-2-<gid> (the "Unix
// user" and "Unix group" authorities), and its permission bits a DACL of three allow entries:
// owner, group and Everyone (S-1-1-0). Read, write and execute bits grant FILE_GENERIC_READ,
// FILE_GENERIC_WRITE (plus FILE_DELETE_CHILD on folders) and FILE_GENERIC_EXECUTE; everyone may
// read attributes and the descriptor, and the owner may also change attributes and the DACL.
// Setting a descriptor goes the other way: a DACL becomes permission bits, an owner or group SID of
// those authorities becomes a chown. A system ACL is never read or written (no auditing here).
//
// Each entry maps onto one permission class: the owner's SID onto the owner bits, the group's onto
// the group bits, Everyone onto the other bits. Windows would also let Everyone's rights reach the
// owner; POSIX does not, and a descriptor read from a file must write back the same mode.

#include <cstddef>
#include <optional>
#include <vector>

#include <sys/types.h>

#include "platform/fileapi/Win32FileTypes.h"

// Descriptor of a file or folder in self-relative form, holding the parts requested (owner, group,
// DACL; other bits are ignored). lengthNeeded always receives the size of that descriptor; a buffer
// that is too small gives FALSE with ERROR_INSUFFICIENT_BUFFER. Asking for the system ACL gives
// ERROR_PRIVILEGE_NOT_HELD.
BOOL GetFileSecurityW(LPCWSTR path, SECURITY_INFORMATION requested, PSECURITY_DESCRIPTOR descriptor,
                      DWORD length, LPDWORD lengthNeeded);

// Applies the requested parts of a self-relative descriptor of `length` bytes to an open file: the
// DACL needs WRITE_DAC access, owner and group WRITE_OWNER (GENERIC_ALL and MAXIMUM_ALLOWED give
// both). Unlike Windows's call this one takes the descriptor's length, because the descriptor comes
// from outside and its offsets must never lead past its end. A SID this mapping cannot express, or
// an entry type other than allow and deny, gives ERROR_NOT_SUPPORTED; a null DACL (open to
// everybody), a missing requested part or a malformed descriptor ERROR_INVALID_PARAMETER; the
// system ACL ERROR_PRIVILEGE_NOT_HELD. Nothing is changed unless the whole descriptor is accepted.
BOOL SetUserObjectSecurity(HANDLE handle, PSECURITY_INFORMATION requested, PSECURITY_DESCRIPTOR descriptor,
                           DWORD length);

namespace tarvel::platform {

constexpr BYTE SECURITY_DESCRIPTOR_REVISION = 1;
constexpr BYTE ACL_REVISION = 2;
constexpr BYTE ACL_REVISION_DS = 4;
constexpr WORD SE_DACL_PRESENT = 0x0004;
constexpr WORD SE_SELF_RELATIVE = 0x8000;
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
constexpr BYTE INHERIT_ONLY_ACE = 0x08;
constexpr std::size_t kSecurityDescriptorHeaderSize = 20;

// The self-relative descriptor of a file with this owner, group and st_mode (the file type decides
// whether the write bits also grant FILE_DELETE_CHILD), holding the parts named in `parts`.
std::vector<unsigned char> BuildSecurityDescriptor(uid_t uid, gid_t gid, unsigned mode,
                                                   SECURITY_INFORMATION parts);

// What a self-relative descriptor asks of a file that has the given owner, group and mode, for each
// part that is requested. The owner and group SIDs name the permission classes: entries for the
// current or the new owner (group) set the owner (group) bits, Everyone the other bits; entries
// that only pass rights on to new children (inherit-only) are skipped. Bits are taken in entry
// order: a deny keeps later allows of its class from granting those bits. The special bits
// (set-user-id, set-group-id, sticky) of currentMode are kept. nullopt with the Win32 error when
// the descriptor cannot be applied.
struct SecurityChange {
    std::optional<uid_t> owner;
    std::optional<gid_t> group;
    std::optional<unsigned> mode; // permission bits (07777)
};
std::optional<SecurityChange> ReadSecurityDescriptor(const unsigned char* descriptor, std::size_t length,
                                                     SECURITY_INFORMATION parts, uid_t currentOwner,
                                                     gid_t currentGroup, unsigned currentMode, DWORD& error);

} // namespace tarvel::platform
