/*
 * Encodes code points into 1 to 4 UTF-8 bytes, decodes one sequence at a time, and builds the four
 * whole-text conversions on those two. The strict pair copies a leading run of ASCII directly,
 * then converts the rest and stops at the first bad value. The lenient pair puts U+FFFD in place
 * of each bad value and, when decoding, moves on by one byte.
 */
#include "platform/win/Utf8.h"

namespace tarvel::platform {

void AppendUtf8(std::string& out, char32_t cp)
{
    // Example: U+00E9 is below 0x800, so it takes two bytes, 0xC0|0x03 and 0x80|0x29, that is C3
    // A9.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // Four bytes carry 21 bits, enough for U+10FFFF (lead byte F4). A larger value would spill
        // into the lead byte's marker bits, hence the IsUnicodeScalar check by callers.
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t& cp)
{
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // The lead byte gives the length, its payload bits and the smallest value that length may carry
    // (anything smaller is an overlong form, a second spelling of a shorter sequence).
    std::size_t len;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text gives 0: E2 82 as the last two bytes is refused.
    if (len > text.size() - pos) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[pos + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Example: C0 80 decodes to 0, below the two-byte minimum 0x80, so it is refused as overlong.
    // ED A0 80 decodes to 0xD800, a surrogate, and is refused too.
    if (cp < min || !IsUnicodeScalar(cp)) return 0;
    return len;
}

bool EncodeUtf8Strict(std::wstring_view wide, std::string& out)
{
    // Paths are nearly always ASCII (encrypted names are Base64): that part is copied byte by
    // byte without the general encoder.
    std::size_t ascii = 0;
    while (ascii < wide.size() && static_cast<std::uint32_t>(wide[ascii]) < 0x80) ++ascii;
    // On failure, out keeps what was converted before the bad value.
    out.resize(ascii);
    for (std::size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(wide[i]);
    if (ascii == wide.size()) return true;
    out.reserve(wide.size() + 8);
    for (wchar_t w : wide.substr(ascii)) {
        const auto cp = static_cast<char32_t>(w);
        if (!IsUnicodeScalar(cp)) return false;
        AppendUtf8(out, cp);
    }
    return true;
}

bool DecodeUtf8Strict(std::string_view utf8, std::wstring& out)
{
    std::size_t ascii = 0;
    while (ascii < utf8.size() && static_cast<unsigned char>(utf8[ascii]) < 0x80) ++ascii;
    out.resize(ascii);
    for (std::size_t i = 0; i < ascii; ++i) out[i] = static_cast<wchar_t>(utf8[i]);
    if (ascii == utf8.size()) return true;
    out.reserve(utf8.size());
    for (std::size_t pos = ascii; pos < utf8.size();) {
        char32_t cp;
        const std::size_t len = DecodeUtf8(utf8, pos, cp);
        if (len == 0) return false;
        out.push_back(static_cast<wchar_t>(cp));
        pos += len;
    }
    return true;
}

std::string EncodeUtf8Lenient(std::wstring_view wide)
{
    std::string out;
    out.reserve(wide.size());
    for (wchar_t w : wide) {
        const auto cp = static_cast<char32_t>(w);
        AppendUtf8(out, IsUnicodeScalar(cp) ? cp : kReplacementCharacter);
    }
    return out;
}

std::wstring DecodeUtf8Lenient(std::string_view utf8)
{
    std::wstring out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        char32_t cp;
        const std::size_t len = DecodeUtf8(utf8, pos, cp);
        out.push_back(static_cast<wchar_t>(len ? cp : kReplacementCharacter));
        // A bad byte is skipped alone, so C3 41 gives U+FFFD and then 'A'.
        pos += len ? len : 1;
    }
    return out;
}

} // namespace tarvel::platform
