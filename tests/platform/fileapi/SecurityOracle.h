#pragma once
// Self-relative security descriptors assembled byte by byte from the published layout, as the
// oracle for the POSIX security mapping: header (revision, control, four offsets), SIDs
// (revision, count, 6-byte big-endian authority, little-endian sub-authorities), ACLs (revision 2,
// size, count) and ACEs (type, flags, size, mask, SID).

#include "tests/support/Bytes.h"

#include <cstdint>
#include <vector>

namespace tarvel::test::secoracle {

inline void Le16(Bytes& out, std::uint16_t v)
{
    out.push_back(static_cast<unsigned char>(v & 0xFF));
    out.push_back(static_cast<unsigned char>(v >> 8));
}
inline void Le32(Bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
}

// S-1-<authority>-<sub...>
inline Bytes Sid(std::uint8_t authority, std::vector<std::uint32_t> sub)
{
    Bytes out{1, static_cast<unsigned char>(sub.size()), 0, 0, 0, 0, 0, authority};
    for (auto s : sub) Le32(out, s);
    return out;
}
inline Bytes UnixUser(std::uint32_t uid)
{
    return Sid(22, {1, uid});
}
inline Bytes UnixGroup(std::uint32_t gid)
{
    return Sid(22, {2, gid});
}
inline Bytes Everyone()
{
    return Sid(1, {0});
}

inline Bytes Ace(std::uint8_t type, std::uint8_t flags, std::uint32_t mask, const Bytes& sid)
{
    Bytes out{type, flags};
    Le16(out, static_cast<std::uint16_t>(8 + sid.size()));
    Le32(out, mask);
    out.insert(out.end(), sid.begin(), sid.end());
    return out;
}

inline Bytes Acl(const std::vector<Bytes>& aces)
{
    std::size_t size = 8;
    for (const auto& a : aces) size += a.size();
    Bytes out{2, 0};
    Le16(out, static_cast<std::uint16_t>(size));
    Le16(out, static_cast<std::uint16_t>(aces.size()));
    Le16(out, 0);
    for (const auto& a : aces) out.insert(out.end(), a.begin(), a.end());
    return out;
}

constexpr std::uint16_t kSelfRelative = 0x8000;
constexpr std::uint16_t kDaclPresent = 0x0004;

// Parts laid out after the 20-byte header in the order owner, group, DACL; an empty part gets
// offset 0.
inline Bytes Descriptor(const Bytes& owner, const Bytes& group, const Bytes& dacl, std::uint16_t control)
{
    Bytes out{1, 0};
    Le16(out, control);
    std::uint32_t at = 20;
    const auto offsetOf = [&at](const Bytes& part) {
        if (part.empty()) return std::uint32_t{0};
        std::uint32_t here = at;
        at += static_cast<std::uint32_t>(part.size());
        return here;
    };
    const std::uint32_t ownerAt = offsetOf(owner);
    const std::uint32_t groupAt = offsetOf(group);
    const std::uint32_t daclAt = offsetOf(dacl);
    Le32(out, ownerAt);
    Le32(out, groupAt);
    Le32(out, 0); // no SACL
    Le32(out, daclAt);
    out.insert(out.end(), owner.begin(), owner.end());
    out.insert(out.end(), group.begin(), group.end());
    out.insert(out.end(), dacl.begin(), dacl.end());
    return out;
}

// Access masks written out by hand: READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE for everybody,
// the FILE_GENERIC_* sets per permission bit, FILE_WRITE_ATTRIBUTES | WRITE_DAC for the owner.
constexpr std::uint32_t kBase = 0x00120080;
constexpr std::uint32_t kRead = 0x00120089;
constexpr std::uint32_t kWrite = 0x00120116;
constexpr std::uint32_t kExecute = 0x001200A0;
constexpr std::uint32_t kDeleteChild = 0x00000040;
constexpr std::uint32_t kOwnerExtra = 0x00040100;

} // namespace tarvel::test::secoracle
