#include "platform/fileapi/PathText.h"

#include "platform/win/Utf8.h"

namespace tarvel::platform {

std::optional<std::string> WideToUtf8(std::wstring_view text)
{
    std::string out;
    if (text.find(L'\0') != std::wstring_view::npos || !EncodeUtf8Strict(text, out)) return std::nullopt;
    return out;
}

std::optional<std::wstring> Utf8ToWide(std::string_view text)
{
    std::wstring out;
    if (text.find('\0') != std::string_view::npos || !DecodeUtf8Strict(text, out)) return std::nullopt;
    return out;
}

std::optional<std::string> ToPosixPath(std::wstring_view path)
{
    auto utf8 = WideToUtf8(path);
    if (!utf8) return std::nullopt;
    for (char& ch : *utf8)
        if (ch == '\\') ch = '/';
    return utf8;
}

} // namespace tarvel::platform
