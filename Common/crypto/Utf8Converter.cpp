/*
 * Converts between UTF-8 and wide text through the platform's strict codec. Every method either
 * succeeds or throws std::range_error, so the bool methods can only return true.
 */
#include "Common/crypto/Utf8Converter.h"

#include "platform/win/Utf8.h"

#include <stdexcept>

namespace {

[[noreturn]] void BadConversion()
{
    throw std::range_error("bad conversion");
}

std::wstring DecodeUtf8(const std::string& utf8)
{
    std::wstring out;
    if (!tarvel::platform::DecodeUtf8Strict(utf8, out)) BadConversion();
    return out;
}

std::string EncodeUtf8(const std::wstring& wide)
{
    std::string out;
    if (!tarvel::platform::EncodeUtf8Strict(wide, out)) BadConversion();
    return out;
}

} // namespace

bool Utf8Converter::Utf8ToWide(const std::string& utf8, std::wstring& out)
{
    out = DecodeUtf8(utf8);
    return true;
}

bool Utf8Converter::WideToUtf8(const std::wstring& wide, std::string& out)
{
    out = EncodeUtf8(wide);
    return true;
}

std::string Utf8Converter::ToUtf8(const std::wstring& wide)
{
    return EncodeUtf8(wide);
}

bool Utf8Converter::Utf8ToAnsi(const std::string& utf8, std::string& out)
{
    std::wstring wide;
    // Decoding first is what rejects malformed UTF-8; encoding back then gives the same bytes for
    // valid input.
    Utf8ToWide(utf8, wide);
    out = EncodeUtf8(wide);
    return true;
}
