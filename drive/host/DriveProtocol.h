#pragma once
// The messages between the mount manager and tarvel-drive, the helper that serves the volume. One
// message is one SOCK_SEQPACKET packet: a type byte, then its fields in order. Integers are
// little-endian; a text is a 32-bit count and that many units (wide texts as 32-bit code units, so
// any name the manager holds, even one with a lone surrogate, arrives as it was; byte texts as
// bytes); a flag is one byte 0 or 1.
//
// Manager → helper: Parameters, LevelKeys, Box (any number), then Mount; afterwards LevelKeys (a
// replacement, answered with KeysTaken once the helper uses it) and Unmount. Helper → manager:
// Mounted once the volume shows in the mount table, Ended when the volume has gone (the result of
// the drive's main loop and why it ended), then the helper exits.

#include <cstdint>
#include <string>
#include <vector>

#include "drive/box/SafeboxTable.h"

namespace tarvel::drivehost {

using Packet = std::vector<unsigned char>;

// No message is larger (a box's two paths take at most 32 kB; 256 level keys about 13 kB); a socket
// pair carries one of this size with the default buffers.
inline constexpr std::size_t kMaxMessageSize = 64 * 1024;

enum class MessageType : unsigned char {
    Parameters = 'P',
    LevelKeys = 'K',
    Box = 'B',
    Mount = 'M',
    Unmount = 'U',
    Mounted = 'm',
    KeysTaken = 'k',
    Ended = 'e',
};

// A decoded message; only the fields of its type are set.
struct Message {
    MessageType type = MessageType::Mount;
    std::wstring mountPoint;    // Parameters
    MappingDiskPara para;       // Parameters (without level keys)
    std::uint32_t sequence = 0; // LevelKeys, KeysTaken
    LevelKeyMap levelKeys;      // LevelKeys
    SafeboxData box;            // Box
    std::int32_t result = 0;    // Ended: the main loop's result (DOKAN_SUCCESS, ...)
    std::string why;            // Ended: UTF-8
    ~Message();                 // wipes the key texts and the box's name key
};

Packet EncodeParameters(const std::wstring& mountPoint, const MappingDiskPara& para);
// The packet holds key bytes: the caller wipes it (WipePacket) once sent.
Packet EncodeLevelKeys(std::uint32_t sequence, const LevelKeyMap& keys);
Packet EncodeBox(const SafeboxData& box);
Packet EncodeMount();
Packet EncodeUnmount();
Packet EncodeMounted();
Packet EncodeKeysTaken(std::uint32_t sequence);
Packet EncodeEnded(std::int32_t result, const std::string& why);

// Decodes one packet. False with a reason when it is empty, of an unknown type, shorter or longer
// than its fields, holds a flag other than 0 or 1, a wide unit that is no code point, a level outside
// 0..255 or a level key listed twice, or a name key of the wrong size.
bool DecodeMessage(const Packet& packet, Message& message, std::string& error);

// Overwrites the packet's bytes and empties it.
void WipePacket(Packet& packet);

} // namespace tarvel::drivehost
