/*
 * Converts bytes to and from hex text and builds UTF-16LE byte strings with plain loops, using no
 * locale or library codec; FromHex relies on HexDigit to throw on anything that is not hex.
 */
#include "tests/support/Bytes.h"

#include <stdexcept>

namespace tarvel::test {

static int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
}

Bytes FromHex(std::string_view hex)
{
    Bytes out;
    // -1 means no half-byte is waiting; whitespace may fall between the two digits of a byte, so
    // "1 f" gives 0x1f just as "1f" does.
    int high = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n' || c == '\t') continue;
        int v = HexDigit(c);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

std::string ToHex(const unsigned char* data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        // High nibble first: 0xA5 gives 'a' then '5'.
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

std::string Utf16Le(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size() * 2);
    for (char16_t c : text) {
        // Low byte first: the unit 0x00E9 gives the bytes e9 00.
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

std::string Utf16Le(std::string_view ascii)
{
    std::string out;
    out.reserve(ascii.size() * 2);
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

}  // namespace tarvel::test
