#pragma once
// UTF-16 from and to wide text (one code point a wchar_t here), for the callers that hand text to
// UTF-16 interfaces. Both never fail: a value that is no Unicode scalar, and a surrogate without its
// partner, become U+FFFD.

#include <string>
#include <string_view>

namespace tarvel::platform {

std::u16string EncodeUtf16Lenient(std::wstring_view wide);
std::wstring DecodeUtf16Lenient(std::u16string_view utf16);

} // namespace tarvel::platform
