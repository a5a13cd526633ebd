/*
 * Builds the agent's requests to the service in the fixed 1032-byte layout of PipeMessage.h and
 * sends each one over a new pipe connection. Each public request function checks its input and
 * packs its payload into a cleared message. It then hands the message to SendWithRetries, which
 * gives a copy to SendPipeMessage on each try. The result field of the reply becomes the return
 * value. A refused request (null key or name, a separator in a registry key or name, a payload too
 * long) is traced and never reaches the pipe, and the calls share no state but constants.
 */
#include "Common/pipeclient/ServiceLib.h"

#include "Common/util/Utils.h"
#include "platform/pipe/PipeSocket.h"
#include "platform/win/Win32Error.h"

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

using namespace tarvel::pipe;

namespace {

constexpr const char* kModule = "ServiceLib";
// Three attempts means at most two 500 ms pauses, one before the second try and one before the
// third.
constexpr int kAttempts = 3;
constexpr auto kRetryPause = std::chrono::milliseconds(500);
// The service serves one connection after another, each bounded by its own 3000 ms read and write
// limits; a reply may wait for a client ahead of this one, so the wait for it is longer.
constexpr int kReplyTimeoutMs = 10000;

void TraceFailure(int line, const char* function, long code)
{
    DebugPrintA("[ERROR] %s(%d), %s, %ld\n", kModule, line, function, code);
}

void TraceRefusal(int line, const char* function)
{
    DebugPrintA("[ERROR] %s(%d), %s\n", kModule, line, function);
}

// Sends with up to three tries; returns the reply's result, or 4 when no try got a reply.
int SendWithRetries(PipeMessage& message, int resultLine, const char* function)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
        // SendPipeMessage overwrites its buffer with the reply, so each try works on a fresh copy
        // and message stays the original request for the next try.
        PipeMessage copy = message;
        if (SendPipeMessage(copy.bytes)) {
            const int result = copy.Result();
            // A non-zero result from the service is still a reply, so it ends the retries and is
            // returned as it is, e.g. 5 for an append whose file did not open; only failed
            // exchanges are retried.
            if (result != PipeResultDone) TraceFailure(resultLine, function, result);
            return result;
        }
    }
    return PipeResultUnreachable;
}

// u16 L, then the path's UTF-16LE bytes; returns the offset after them.
std::size_t PutUtf16Field(unsigned char* payload, std::size_t offset, const std::string& bytes)
{
    // The cast cannot truncate because every caller has checked the size against the payload
    // limits first, at most 1022 bytes.
    PutU16(payload + offset, static_cast<std::uint16_t>(bytes.size()));
    std::memcpy(payload + offset + 2, bytes.data(), bytes.size());
    return offset + 2 + bytes.size();
}

std::string Utf16Bytes(const wchar_t* text)
{
    // A null pointer is read as an empty text, so a null path or text packs as length 0 instead of
    // being refused.
    return Utf16LeBytes(WideToUtf16(text ? std::wstring_view(text) : std::wstring_view()));
}

int SendRegistryText(const char* key, const char* valueName, const char* type, const std::string& data,
             int refusedLine, int resultLine, const char* function)
{
    if (!key || !valueName) {
        TraceRefusal(refusedLine, function);
        return PipeResultRefused;
    }
    const std::string_view k(key), n(valueName);
    // The service splits at the first three "|": one inside the key or name would shift the fields
    // and write a different value than asked.
    if (k.find(kRegFieldSeparator) != std::string_view::npos ||
        n.find(kRegFieldSeparator) != std::string_view::npos) {
        TraceRefusal(refusedLine, function);
        return PipeResultRefused;
    }
    std::string text;
    // The four extra bytes hold the three separators and the one-character type code.
    text.reserve(k.size() + n.size() + data.size() + 4);
    text.append(k).append(1, kRegFieldSeparator).append(n).append(1, kRegFieldSeparator).append(type);
    text.append(1, kRegFieldSeparator).append(data);
    // Example: a 500-byte key, a 500-byte name, type "1" and 20 data bytes give 500+1+500+1+1+1+20
    // = 1023, the largest accepted; one byte more is refused, because the terminating zero must
    // fit in the 1024-byte payload.
    if (text.size() > kRegTextMax) {
        TraceRefusal(refusedLine, function);
        return PipeResultRefused;
    }
    PipeMessage message;
    message.Clear();
    message.SetFunction(PipeFunction::RegWrite);
    std::memcpy(message.Payload(), text.data(), text.size()); // the cleared buffer supplies the NUL
    return SendWithRetries(message, resultLine, function);
}

} // namespace

int SendPipeMessage(unsigned char* message)
{
    // A null buffer returns 0, the same as any failed exchange.
    if (!message) return 0;
    PipeMessage reply;
    reply.Clear();

    // Each call opens its own connection, one request per connection as the service expects.
    auto connection = tarvel::platform::PipeConnect(tarvel::platform::PipeSocketPath());
    if (!connection.Valid()) {
        TraceFailure(27, "SendPipeMessage", GetLastError());
        return 0;
    }
    if (!connection.Send(message, kPipeMessageSize, tarvel::platform::kPipeTimeoutMs)) {
        TraceFailure(39, "SendPipeMessage", GetLastError());
        return 0;
    }
    // Reading into a separate buffer keeps the caller's request intact when the read fails or
    // comes up short.
    long n = connection.Receive(reply.bytes, sizeof reply.bytes, kReplyTimeoutMs);
    if (n < 0) {
        TraceFailure(53, "SendPipeMessage", GetLastError());
        return 0;
    }
    // A reply shorter than the message is no reply: its result field cannot be trusted.
    if (static_cast<std::size_t>(n) < kPipeMessageSize) {
        TraceFailure(53, "SendPipeMessage", n == 0 ? ERROR_BROKEN_PIPE : ERROR_INVALID_DATA);
        return 0;
    }
    // Only a whole reply replaces the request; it carries the echoed function code and the result
    // at offset 4.
    std::memcpy(message, reply.bytes, kPipeMessageSize);
    return 1;
}

int KRD_RegWriteStringA(const char* key, const char* valueName, const char* text)
{
    // A null text is sent as an empty string value rather than refused.
    return SendRegistryText(key, valueName, kRegTypeString, text ? text : "", 96, 108, "KRD_RegWriteStringA");
}

int KRD_RegWriteValueA(const char* key, const char* valueName, int value)
{
    // std::to_string writes negative values with a minus sign, e.g. -1 becomes "-1", so the data
    // is at most 11 characters.
    return SendRegistryText(key, valueName, kRegTypeDword, std::to_string(value), 145, 157, "KRD_RegWriteValueA");
}

int KRD_FileWriteData(const wchar_t* path, const unsigned char* data, unsigned short length)
{
    const std::string pathBytes = Utf16Bytes(path);
    // Example: a path of 100 UTF-16 units is 200 bytes, which leaves at most 820 data bytes. Null
    // data passes only with length 0. The sum is taken in size_t, so a length up to 65535 cannot
    // wrap.
    if (pathBytes.size() + length > kPathAndDataMax || (!data && length)) {
        TraceRefusal(180, "KRD_FileWriteData");
        return PipeResultRefused;
    }
    PipeMessage message;
    message.Clear();
    message.SetFunction(PipeFunction::FileWriteData);
    std::size_t offset = PutUtf16Field(message.Payload(), 0, pathBytes);
    PutU16(message.Payload() + offset, length);
    // With length 0 the payload holds only the path field and a zero data length.
    if (length) std::memcpy(message.Payload() + offset + 2, data, length);
    return SendWithRetries(message, 209, "KRD_FileWriteData");
}

int KRD_FileAppendStringW(const wchar_t* path, const wchar_t* text)
{
    const std::string pathBytes = Utf16Bytes(path);
    const std::string textBytes = Utf16Bytes(text);
    // Both texts are counted in bytes of UTF-16, two per code unit, against the shared 1020-byte
    // limit.
    if (pathBytes.size() + textBytes.size() > kPathAndDataMax) {
        TraceRefusal(232, "KRD_FileAppendStringW");
        return PipeResultRefused;
    }
    PipeMessage message;
    message.Clear();
    message.SetFunction(PipeFunction::FileAppendString);
    std::size_t offset = PutUtf16Field(message.Payload(), 0, pathBytes);
    PutUtf16Field(message.Payload(), offset, textBytes);
    return SendWithRetries(message, 261, "KRD_FileAppendStringW");
}

int KRD_CreateFolder(const wchar_t* path)
{
    const std::string pathBytes = Utf16Bytes(path);
    // Function 4 has only one length field, so its limit is 1022 bytes, not 1020.
    if (pathBytes.size() > kFolderPathMax) {
        TraceRefusal(283, "KRD_CreateFolder");
        return PipeResultRefused;
    }
    PipeMessage message;
    message.Clear();
    message.SetFunction(PipeFunction::CreateFolder);
    PutUtf16Field(message.Payload(), 0, pathBytes);
    return SendWithRetries(message, 310, "KRD_CreateFolder");
}

int KRD_CleanErrorLog()
{
    PipeMessage message;
    message.Clear();
    message.SetFunction(PipeFunction::CleanErrorLog);
    // The payload stays all zero; the function code alone carries the request.
    return SendWithRetries(message, 348, "KRD_CleanErrorLog");
}
