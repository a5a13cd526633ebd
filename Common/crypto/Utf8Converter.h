#pragma once
// UTF-8 <-> wide text. Wide text is UTF-32 on this platform (wchar_t is 32 bits), so a character
// outside the BMP is a single wchar_t. Malformed UTF-8 (bad sequences, overlong forms, surrogates,
// values above U+10FFFF) and wide values that are not Unicode scalar values throw
// std::range_error("bad conversion"), the same error the standard converters report.

#include <string>

class Utf8Converter {
public:
    bool Utf8ToWide(const std::string& utf8, std::wstring& out);
    bool WideToUtf8(const std::wstring& wide, std::string& out);
    std::string ToUtf8(const std::wstring& wide);
    // The ANSI code page is UTF-8 here, so this validates the text and returns it re-encoded.
    bool Utf8ToAnsi(const std::string& utf8, std::string& out);
};
