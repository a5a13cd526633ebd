#include "platform/fileapi/PathText.h"

#include "platform/win/Utf8.h"

namespace tarvel::platform {

std::optional<std::string> WideToUtf8(std::wstring_view text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const auto c = static_cast<char32_t>(wc);
        if (c == 0 || !IsUnicodeScalar(c)) return std::nullopt;
        AppendUtf8(out, c);
    }
    return out;
}

std::optional<std::wstring> Utf8ToWide(std::string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        const std::size_t len = DecodeUtf8(text, i, c);
        if (len == 0 || c == 0) return std::nullopt;
        out.push_back(static_cast<wchar_t>(c));
        i += len;
    }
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
