/*
 * Converts text between code pages and wide strings, counting the result the way the Windows API
 * does, and adds explicit UTF-16 helpers. UTF-8, with CP_ACP treated as UTF-8, goes through the
 * strict platform UTF-8 codecs. Any other code page goes through ConvertCharset against the raw
 * bytes of the wide charset. Each strict result passes through Deliver, which sets the last error
 * on failure, counts the converted units plus any terminator, and cuts the output at its first
 * NUL.
 */
#include <cwchar>
#include <string>

#include "Common/util/Utils.h"
#include "platform/win/CodePages.h"
#include "platform/win/Utf16.h"
#include "platform/win/Utf8.h"
#include "platform/win/Win32Error.h"

namespace {

using tarvel::platform::IsUnicodeScalar;

bool IsUtf8CodePage(UINT codePage)
{
    return codePage == CP_ACP || codePage == CP_UTF8;
}

// The conversions go through the wide text this program holds.
using tarvel::platform::CharsetConversion;
using tarvel::platform::CharsetOfCodePage;
using tarvel::platform::ConvertCharset;
using tarvel::platform::kWideCharset;

bool LegacyToWide(UINT codePage, std::string_view in, std::wstring& out, DWORD& error)
{
    std::string raw;
    const auto result = ConvertCharset(kWideCharset, CharsetOfCodePage(codePage), in, raw);
    if (result == CharsetConversion::UnknownCharset) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    // The wide charset's output is read back as wchar_t units, so a byte count that is not a whole
    // number of them is treated as bad text.
    if (result != CharsetConversion::Done || raw.size() % sizeof(wchar_t) != 0) {
        error = ERROR_NO_UNICODE_TRANSLATION;
        return false;
    }
    out.assign(reinterpret_cast<const wchar_t*>(raw.data()), raw.size() / sizeof(wchar_t));
    return true;
}

bool WideToLegacy(UINT codePage, std::wstring_view in, std::string& out, DWORD& error)
{
    // Checked before converting, so any unit that IsUnicodeScalar refuses fails as bad text,
    // whatever ConvertCharset would make of it.
    for (wchar_t w : in) {
        if (!IsUnicodeScalar(static_cast<char32_t>(w))) {
            error = ERROR_NO_UNICODE_TRANSLATION;
            return false;
        }
    }
    const std::string_view bytes(reinterpret_cast<const char*>(in.data()), in.size() * sizeof(wchar_t));
    const auto result = ConvertCharset(CharsetOfCodePage(codePage), kWideCharset, bytes, out);
    if (result == CharsetConversion::UnknownCharset) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (result != CharsetConversion::Done) {
        error = ERROR_NO_UNICODE_TRANSLATION;
        return false;
    }
    return true;
}

// Hands a conversion's result over the Windows way: the count of what was converted, with the
// terminator where it was part of the input, and the text up to its first NUL.
template <typename Text> int Deliver(bool ok, DWORD error, Text& converted, std::size_t terminator, Text& out)
{
    if (!ok) {
        SetLastError(error);
        return 0;
    }
    // E.g. terminated "abc" counts 4. The three units a, NUL, b given by length count 3, but out
    // holds only "a".
    const std::size_t count = converted.size() + terminator;
    // The count must fit the int result; a larger one fails instead of wrapping.
    if (count > static_cast<std::size_t>(INT32_MAX)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (auto p = converted.find(typename Text::value_type{}); p != Text::npos) converted.resize(p);
    out = std::move(converted);
    return static_cast<int>(count);
}

} // namespace

int MultiByteToWide(UINT codePage, const char* text, std::wstring& out)
{
    if (!text) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string_view in(text);
    std::wstring converted;
    // The strict UTF-8 decoder reports no error code, so its failure keeps this default.
    DWORD error = ERROR_NO_UNICODE_TRANSLATION;
    const bool ok = IsUtf8CodePage(codePage) ? tarvel::platform::DecodeUtf8Strict(in, converted)
                                             : LegacyToWide(codePage, in, converted, error);
    // The terminator is part of what Windows converts and counts.
    return Deliver(ok, error, converted, 1, out);
}

int WideToMultiByte(UINT codePage, const wchar_t* text, int length, std::string& out)
{
    if (!text || length == 0 || length < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const bool terminated = length == -1;
    // With -1 the terminator is counted but is not placed in converted, which ends at wcslen.
    const std::wstring_view in(text, terminated ? std::wcslen(text) : static_cast<std::size_t>(length));
    std::string converted;
    DWORD error = ERROR_NO_UNICODE_TRANSLATION;
    const bool ok = IsUtf8CodePage(codePage) ? tarvel::platform::EncodeUtf8Strict(in, converted)
                                             : WideToLegacy(codePage, in, converted, error);
    return Deliver(ok, error, converted, terminated ? 1 : 0, out);
}

int Utf8ToAnsi(const char* utf8, std::string& out)
{
    std::wstring wide;
    if (MultiByteToWide(CP_UTF8, utf8, wide) == 0) return 0;
    // The wide text is terminated, so the second count includes the terminator.
    return WideToMultiByte(CP_ACP, wide.c_str(), -1, out);
}

std::wstring Utf8ToWide(std::string_view utf8)
{
    return tarvel::platform::DecodeUtf8Lenient(utf8);
}

std::string WideToUtf8(std::wstring_view wide)
{
    return tarvel::platform::EncodeUtf8Lenient(wide);
}

std::u16string WideToUtf16(std::wstring_view wide)
{
    return tarvel::platform::EncodeUtf16Lenient(wide);
}

std::wstring Utf16ToWide(std::u16string_view utf16)
{
    return tarvel::platform::DecodeUtf16Lenient(utf16);
}

std::string Utf16LeBytes(std::u16string_view utf16)
{
    std::string out;
    out.reserve(utf16.size() * 2);
    for (char16_t u : utf16) {
        out.push_back(static_cast<char>(u & 0xFF));
        // Low byte first, e.g. unit 0x20AC gives bytes 0xAC, 0x20.
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

std::u16string Utf16FromLeBytes(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size() / 2);
    // The condition i + 1 < size stops before an odd last byte: 5 bytes give 2 units.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return out;
}

std::size_t Utf16Length(std::wstring_view wide)
{
    std::size_t n = 0;
    for (wchar_t w : wide) {
        const auto c = static_cast<char32_t>(w);
        // Only code points that need a surrogate pair count 2, e.g. U+1F600; values above U+10FFFF
        // count 1.
        n += (c >= 0x10000 && c <= 0x10FFFF) ? 2 : 1;
    }
    return n;
}
