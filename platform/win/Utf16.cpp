/*
 * Converts between wide text holding one code point per wchar_t and UTF-16. Code points above
 * U+FFFF are split into surrogate pairs, and pairs are joined back into one code point.
 */
#include "platform/win/Utf16.h"

#include "platform/win/Utf8.h"

namespace tarvel::platform {

namespace {

bool IsHighSurrogate(char32_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}

bool IsLowSurrogate(char32_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

} // namespace

std::u16string EncodeUtf16Lenient(std::wstring_view wide)
{
    std::u16string out;
    out.reserve(wide.size());
    for (wchar_t w : wide) {
        auto c = static_cast<char32_t>(w);
        if (!IsUnicodeScalar(c)) c = kReplacementCharacter;
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // Example: U+1F600 less 0x10000 is 0xF600; its top 10 bits give 0xD83D and its low 10
            // bits give 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        }
    }
    return out;
}

std::wstring DecodeUtf16Lenient(std::u16string_view utf16)
{
    std::wstring out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char32_t u = utf16[i];
        // A high surrogate joins only with a low one right after it. Any other surrogate,
        // including a high one at the end, becomes U+FFFD alone, and the next unit is read afresh.
        if (IsHighSurrogate(u) && i + 1 < utf16.size() && IsLowSurrogate(utf16[i + 1])) {
            out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00)));
            ++i;
        } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
            out.push_back(static_cast<wchar_t>(kReplacementCharacter));
        } else {
            out.push_back(static_cast<wchar_t>(u));
        }
    }
    return out;
}

} // namespace tarvel::platform
