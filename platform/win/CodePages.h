#pragma once
// Text in the code pages of Windows, converted by the C library's character-set converter.

#include "platform/win/Win32Types.h"

#include <string>
#include <string_view>

namespace tarvel::platform {

// The converter's name of a Windows code page ("CP936", "ISO-8859-2", "UTF-16LE", ...).
std::string CharsetOfCodePage(UINT codePage);

// The converter's name of the wide text this program holds (UTF-32 in host order, as wchar_t).
inline constexpr const char* kWideCharset = "WCHAR_T";

enum class CharsetConversion {
    Done,
    UnknownCharset,   // the converter knows one of the two names not
    NotRepresentable, // malformed input, or a character the target has not (never substituted)
};

// Converts all of `in` from the character set `from` to `to`; `out` holds the result when Done.
CharsetConversion ConvertCharset(const std::string& to, const std::string& from, std::string_view in,
                                 std::string& out);

} // namespace tarvel::platform
