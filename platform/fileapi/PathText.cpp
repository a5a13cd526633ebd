#include "platform/fileapi/PathText.h"

#include <cstdint>

#include "platform/win/Utf8.h"

namespace tarvel::platform {

namespace {

// The ASCII head of `text` copied into `out` (sized to the text, as every ASCII character takes
// one byte), with '\\' turned into '/' when `posix`; returns how many characters were taken. Paths
// are nearly always ASCII (encrypted names are Base64), and every request converts several: one
// pass does what the general encoder and the separator and NUL scans would do in four.
std::size_t CopyAsciiHead(std::wstring_view text, std::string& out, bool posix)
{
    out.resize(text.size());
    char* to = out.data();
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const auto c = static_cast<std::uint32_t>(text[i]);
        if (c - 1 >= 0x7F) break; // NUL or beyond ASCII: the general path decides
        to[i] = posix && c == '\\' ? '/' : static_cast<char>(c);
    }
    return i;
}

std::optional<std::string> Encode(std::wstring_view text, bool posix)
{
    std::string out;
    if (CopyAsciiHead(text, out, posix) == text.size()) return out;
    if (text.find(L'\0') != std::wstring_view::npos || !EncodeUtf8Strict(text, out)) return std::nullopt;
    if (posix)
        for (char& ch : out)
            if (ch == '\\') ch = '/';
    return out;
}

} // namespace

std::optional<std::string> WideToUtf8(std::wstring_view text)
{
    return Encode(text, false);
}

std::optional<std::wstring> Utf8ToWide(std::string_view text)
{
    std::wstring out;
    if (text.find('\0') != std::string_view::npos || !DecodeUtf8Strict(text, out)) return std::nullopt;
    return out;
}

std::optional<std::string> ToPosixPath(std::wstring_view path)
{
    return Encode(path, true);
}

} // namespace tarvel::platform
