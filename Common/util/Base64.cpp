/*
 * Encodes bytes to standard padded Base64 and decodes it back, both driven by Base64Alphabet and
 * by a 256-entry reverse table built from it at compile time. Encoding packs each three input
 * bytes into a 24-bit value and emits its four 6-bit fields as characters. Decoding shifts 6 bits
 * per character into a group and flushes three bytes per four characters. The buffer variants wrap
 * these two and copy the result into a new[] array that the caller then owns.
 */
#include <array>
#include <cstring>
#include <new>
#include <string>

#include "Common/util/Utils.h"

namespace {

constexpr int kNotInAlphabet = -1;

constexpr std::array<int, 256> MakeDecodeTable()
{
    std::array<int, 256> table{};
    // Every slot must start at kNotInAlphabet: value-initialised zeros would make every foreign
    // byte decode as 'A' (index 0).
    for (auto& v : table) v = kNotInAlphabet;
    for (std::size_t i = 0; i < Base64Alphabet.size(); ++i) {
        table[static_cast<unsigned char>(Base64Alphabet[i])] = static_cast<int>(i);
    }
    return table;
}

constexpr std::array<int, 256> kDecode = MakeDecodeTable();

} // namespace

std::string Base64Encode(const unsigned char* data, std::size_t length)
{
    std::string out;
    if (!data || length == 0) return out;
    // Four characters for each started group of three bytes, e.g. 4 bytes give (4+2)/3*4 = 8.
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // E.g. "Man": v = 0x4D616E, whose 6-bit fields 19, 22, 5 and 46 give "TWFu".
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out.push_back(Base64Alphabet[(v >> 18) & 0x3F]);
        out.push_back(Base64Alphabet[(v >> 12) & 0x3F]);
        out.push_back(Base64Alphabet[(v >> 6) & 0x3F]);
        out.push_back(Base64Alphabet[v & 0x3F]);
    }
    const std::size_t rest = length - i;
    // One byte left gives two characters and two pads: "M" makes v = 0x4D0000, fields 19 and 16,
    // so "TQ==".
    if (rest == 1) {
        const unsigned v = data[i] << 16;
        out.push_back(Base64Alphabet[(v >> 18) & 0x3F]);
        out.push_back(Base64Alphabet[(v >> 12) & 0x3F]);
        out += "==";
    } else if (rest == 2) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out.push_back(Base64Alphabet[(v >> 18) & 0x3F]);
        out.push_back(Base64Alphabet[(v >> 12) & 0x3F]);
        out.push_back(Base64Alphabet[(v >> 6) & 0x3F]);
        out.push_back('=');
    }
    return out;
}

std::string Base64Decode(const std::string& text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    unsigned group = 0;
    int count = 0;
    for (char ch : text) {
        const int v = kDecode[static_cast<unsigned char>(ch)];
        // "=" is not in the alphabet either, so padding and any foreign character end the text.
        if (v == kNotInAlphabet) break;
        group = (group << 6) | static_cast<unsigned>(v);
        if (++count == 4) {
            out.push_back(static_cast<char>((group >> 16) & 0xFF));
            out.push_back(static_cast<char>((group >> 8) & 0xFF));
            out.push_back(static_cast<char>(group & 0xFF));
            group = 0;
            count = 0;
        }
    }
    // Two leftover characters hold 12 bits, whose top 8 are one byte: "TQ" gives group 19*64+16 =
    // 1232, and 1232>>4 = 77 ('M'). Three hold 18 bits, which make two bytes. A single leftover
    // character (6 bits) is dropped.
    if (count == 2) {
        out.push_back(static_cast<char>((group >> 4) & 0xFF));
    } else if (count == 3) {
        out.push_back(static_cast<char>((group >> 10) & 0xFF));
        out.push_back(static_cast<char>((group >> 2) & 0xFF));
    }
    return out;
}

bool Base64EncodeToBuffer(const unsigned char* data, std::size_t length, char** out)
{
    if (!out) return false;
    const std::string text = Base64Encode(data, length);
    if (text.empty()) return false;
    char* buffer = new (std::nothrow) char[text.size() + 1];
    if (!buffer) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *out = buffer;
    return true;
}

bool Base64DecodeToBuffer(const char* text, std::size_t length, unsigned char** out, std::size_t* outLength,
                          bool urlSafe)
{
    if (!text || !out || !outLength) return false;
    // Without the flag the whole terminated text is decoded, as callers have always relied on; with
    // it, only length characters are taken, and never past the terminator.
    std::string input = urlSafe ? std::string(text, strnlen(text, length)) : std::string(text);
    if (urlSafe) {
        for (char& c : input) {
            if (c == '-')
                c = '+';
            else if (c == '_')
                c = '/';
        }
    }
    const std::string bytes = Base64Decode(input);
    // Also false when the text starts with "=" or a character outside the alphabet, or holds only
    // one alphabet character.
    if (bytes.empty()) return false;
    auto* buffer = new (std::nothrow) unsigned char[bytes.size()];
    if (!buffer) return false;
    std::memcpy(buffer, bytes.data(), bytes.size());
    *out = buffer;
    *outLength = bytes.size();
    return true;
}
