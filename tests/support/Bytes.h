#pragma once
// Small byte helpers for oracles and expected values written by hand.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::test {

using Bytes = std::vector<unsigned char>;

// "00 1f A0" or "001fa0" → bytes; spaces are ignored. Throws on an odd count or a non-hex digit.
Bytes FromHex(std::string_view hex);
// Lower-case hex without separators.
std::string ToHex(const unsigned char* data, size_t len);
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }
inline Bytes FromString(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The UTF-16LE bytes of a text, and of an ASCII text (each byte widened to one unit).
std::string Utf16Le(std::u16string_view text);
std::string Utf16Le(std::string_view ascii);

}  // namespace tarvel::test
