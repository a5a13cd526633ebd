#pragma once
// The wire format between the agent and the service Kestrand: one fixed-size request and one
// fixed-size reply per connection. Both programs include this header, so the layout exists once.
//
//   offset 0     1 byte    function  (PipeFunction; the reply repeats the request's code)
//   offset 1     3 bytes   reserved, zero
//   offset 4     4 bytes   result    (PipeResult, signed 32-bit little-endian; zero in a request)
//   offset 8  1024 bytes   payload   (per function; zero in a reply)
//
// Payloads (u16 values little-endian, texts without terminator unless stated):
//   1 RegWrite          "key|name|type|data" NUL-terminated, at most 1023 bytes before the NUL;
//                        type "0" = string value, "1" = DWORD value (data in decimal)
//   2 FileWriteData     u16 L, L bytes UTF-16LE path, u16 D, D data bytes;       L + D <= 1020
//   3 FileAppendString  u16 L, L bytes UTF-16LE path, u16 T, T bytes UTF-16LE text; L + T <= 1020
//   4 CreateFolder      u16 L, L bytes UTF-16LE path;                             L <= 1022
//   5 CleanErrorLog     nothing

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvel::pipe {

constexpr std::size_t kPipeMessageSize = 1032;
constexpr std::size_t kPipeHeaderSize = 8;
constexpr std::size_t kPipePayloadSize = kPipeMessageSize - kPipeHeaderSize; // 1024

// Byte offsets of the fields.
constexpr std::size_t kFunctionOffset = 0;
constexpr std::size_t kResultOffset = 4;
constexpr std::size_t kPayloadOffset = 8;

// The longest registry text before its terminating zero.
constexpr std::size_t kRegTextMax = kPipePayloadSize - 1; // 1023
// Path plus data (or text) of functions 2 and 3: the payload less the two u16 lengths.
constexpr std::size_t kPathAndDataMax = kPipePayloadSize - 4; // 1020
// Path of function 4: the payload less its u16 length.
constexpr std::size_t kFolderPathMax = kPipePayloadSize - 2; // 1022

// Separator of the registry text's fields, and its type codes.
constexpr char kRegFieldSeparator = '|';
constexpr const char* kRegTypeString = "0";
constexpr const char* kRegTypeDword = "1";

// Written PipeFunction::RegWrite and so on; the values convert to the wire byte as they are.
enum PipeFunction : std::uint8_t {
    RegWrite = 1,
    FileWriteData = 2,
    FileAppendString = 3,
    CreateFolder = 4,
    CleanErrorLog = 5,
};
// The same codes under the prefixed names that some callers spell out.
constexpr PipeFunction PipeFunctionRegWrite = RegWrite;
constexpr PipeFunction PipeFunctionFileWriteData = FileWriteData;
constexpr PipeFunction PipeFunctionFileAppendString = FileAppendString;
constexpr PipeFunction PipeFunctionCreateFolder = CreateFolder;
constexpr PipeFunction PipeFunctionCleanErrorLog = CleanErrorLog;

enum PipeResult : std::int32_t {
    PipeResultDone = 0,
    PipeResultFailed = 1,       // the write or creation failed, or the request was refused
    PipeResultNoMemory = 2,     // the service had no memory for a copy of the path or text
    PipeResultBadRequest = 3,   // unknown function code, or a registry type other than "0" and "1"
    PipeResultUnreachable = 4,  // given by the client only: no reply after three attempts
    PipeResultAppendFailed = 5, // function 3: the file did not open for appending
    PipeResultRefused = 6,      // given by the client only: not sent (too long for the payload, or
                                // a "|" in a registry key or value name)
};

// The message as raw bytes; the accessors below read and write the fields in wire byte order, so
// the buffer can be sent and received as it is.
struct PipeMessage {
    unsigned char bytes[kPipeMessageSize];

    void Clear() { std::memset(bytes, 0, sizeof bytes); }

    std::uint8_t Function() const { return bytes[kFunctionOffset]; }
    void SetFunction(std::uint8_t f) { bytes[kFunctionOffset] = f; }

    std::int32_t Result() const
    {
        std::uint32_t v = std::uint32_t(bytes[kResultOffset]) | std::uint32_t(bytes[kResultOffset + 1]) << 8 |
                          std::uint32_t(bytes[kResultOffset + 2]) << 16 |
                          std::uint32_t(bytes[kResultOffset + 3]) << 24;
        return static_cast<std::int32_t>(v);
    }
    void SetResult(std::int32_t r)
    {
        auto v = static_cast<std::uint32_t>(r);
        for (int i = 0; i < 4; ++i) bytes[kResultOffset + i] = static_cast<unsigned char>(v >> (8 * i));
    }

    unsigned char* Payload() { return bytes + kPayloadOffset; }
    const unsigned char* Payload() const { return bytes + kPayloadOffset; }
};
static_assert(sizeof(PipeMessage) == kPipeMessageSize);

// Little-endian u16 at p.
inline std::uint16_t GetU16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline void PutU16(unsigned char* p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>(v >> 8);
}

} // namespace tarvel::pipe
