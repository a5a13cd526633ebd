#pragma once
// UTF-8 of single code points, for the conversions that each layer does with its own policy (reject
// or replace a bad sequence, where NUL ends or breaks the text). Only the byte arithmetic lives here.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvel::platform {

// U+FFFD, what the lenient conversions put in place of what they cannot convert.
constexpr char32_t kReplacementCharacter = 0xFFFD;

// A value UTF-8 may carry: at most U+10FFFF and not a UTF-16 surrogate.
constexpr bool IsUnicodeScalar(char32_t cp)
{
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

// Appends the 1 to 4 bytes of cp, which the caller has checked with IsUnicodeScalar.
void AppendUtf8(std::string& out, char32_t cp);

// Decodes the sequence starting at text[pos] (pos < text.size()). Returns its length (1 to 4) and
// sets cp; returns 0 when the bytes there are not one well-formed sequence: a stray continuation or
// invalid lead byte, a sequence cut short, an overlong form, a surrogate or a value above U+10FFFF.
// NUL decodes like any other ASCII byte.
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t& cp);

// Whole texts (wchar_t holds one code point here). The strict pair replaces out and gives false at
// the first value that is not a Unicode scalar or the first sequence that is not well-formed. The
// lenient pair never fails: each such value, and each byte that starts no well-formed sequence,
// becomes U+FFFD, and decoding picks up again at the next byte. NUL is text like any other.
bool EncodeUtf8Strict(std::wstring_view wide, std::string& out);
bool DecodeUtf8Strict(std::string_view utf8, std::wstring& out);
std::string EncodeUtf8Lenient(std::wstring_view wide);
std::wstring DecodeUtf8Lenient(std::string_view utf8);

} // namespace tarvel::platform
