#pragma once
// Text of backing paths. The drive works in wide strings with Windows separators; the backing
// file system takes UTF-8 bytes with '/'. Both '\' and '/' separate components here, as they do on
// Windows, so a path assembled from a box folder and a drive-relative part works either way.

#include <optional>
#include <string>
#include <string_view>

namespace tarvel::platform {

// Strict UTF-8 from wide text: no surrogates, nothing above U+10FFFF, no NUL. nullopt otherwise.
std::optional<std::string> WideToUtf8(std::wstring_view text);
// Strict UTF-8 decoding (no overlong forms, no surrogates). nullopt for text that is not UTF-8.
std::optional<std::wstring> Utf8ToWide(std::string_view text);

// A backing path for the POSIX calls: UTF-8 with every '\' turned into '/'. nullopt when the text
// cannot be encoded.
std::optional<std::string> ToPosixPath(std::wstring_view path);

} // namespace tarvel::platform
