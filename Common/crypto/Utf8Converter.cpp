#include "Common/crypto/Utf8Converter.h"

#include "platform/win/Utf8.h"

#include <stdexcept>

namespace {

[[noreturn]] void BadConversion()
{
    throw std::range_error("bad conversion");
}

std::wstring DecodeUtf8(const std::string& utf8)
{
    std::wstring out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp;
        const std::size_t len = tarvel::platform::DecodeUtf8(utf8, i, cp);
        if (len == 0) BadConversion();
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return out;
}

std::string EncodeUtf8(const std::wstring& wide)
{
    std::string out;
    out.reserve(wide.size());
    for (wchar_t wc : wide) {
        const auto cp = static_cast<char32_t>(wc);
        if (!tarvel::platform::IsUnicodeScalar(cp)) BadConversion();
        tarvel::platform::AppendUtf8(out, cp);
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
