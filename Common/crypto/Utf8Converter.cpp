#include "Common/crypto/Utf8Converter.h"

#include <stdexcept>

namespace {

[[noreturn]] void BadConversion()
{
    throw std::range_error("bad conversion");
}

bool IsScalarValue(char32_t cp)
{
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::wstring DecodeUtf8(const std::string& utf8)
{
    std::wstring out;
    out.reserve(utf8.size());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        }
        size_t extra;
        char32_t cp;
        char32_t minimum;
        if ((lead & 0xE0) == 0xC0) {
            extra = 1, cp = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, cp = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, cp = lead & 0x07, minimum = 0x10000;
        } else {
            BadConversion(); // a continuation byte without a lead, or 0xF8..0xFF
        }
        if (n - i <= extra) BadConversion(); // truncated sequence
        for (size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(utf8[i + k]);
            if ((c & 0xC0) != 0x80) BadConversion();
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms would let one character have several encodings; reject them.
        if (cp < minimum || !IsScalarValue(cp)) BadConversion();
        out.push_back(static_cast<wchar_t>(cp));
        i += extra + 1;
    }
    return out;
}

std::string EncodeUtf8(const std::wstring& wide)
{
    std::string out;
    out.reserve(wide.size());
    for (wchar_t wc : wide) {
        const auto cp = static_cast<char32_t>(wc);
        if (!IsScalarValue(cp)) BadConversion();
        AppendUtf8(out, cp);
    }
    return out;
}

} // namespace

bool Utf8Converter::Utf8ToWide(const std::string& utf8, std::wstring& out)
{
    out = DecodeUtf8(utf8);
    return true;
}

bool Utf8Converter::WideToUtf8(const std::wstring& wide, std::string& out)
{
    out = EncodeUtf8(wide);
    return true;
}

std::string Utf8Converter::ToUtf8(const std::wstring& wide)
{
    return EncodeUtf8(wide);
}

bool Utf8Converter::Utf8ToAnsi(const std::string& utf8, std::string& out)
{
    std::wstring wide;
    Utf8ToWide(utf8, wide);
    out = EncodeUtf8(wide);
    return true;
}
