#pragma once
// Base64 over POCO's encoder and decoder streams.

#include "Common/crypto/ByteVec.h"

#include <cstdint>
#include <exception>
#include <string>

class ZQ_PD_Base64 {
public:
    class ZQ_PD_Base64_Exception : public std::exception {
    public:
        explicit ZQ_PD_Base64_Exception(const std::string& message);
        ZQ_PD_Base64_Exception(const ZQ_PD_Base64_Exception& other) = default;
        ~ZQ_PD_Base64_Exception() override = default;
        const char* what() const noexcept override { return text.c_str(); }

        std::int32_t code = 0;
        std::string text;
    };

    ZQ_PD_Base64();

    // Standard alphabet with "=" padding; line breaks removed unless keepLineBreaks.
    // False when the text is empty (empty input). Throws ZQ_PD_Base64_Exception on a library error.
    bool Encode(const ByteVec& input, std::string& output);
    // Replaces output only on success; true when at least one byte came out. A character outside the
    // alphabet or a short last group throws ZQ_PD_Base64_Exception (after "=== poco ex ===" on stdout).
    bool Decode(const std::string& text, ByteVec& output);
    // Encode with "-" for "+" and "_" for "/"; padding kept. Errors surface as a plain std::exception.
    bool EncodeUrlSafe(const ByteVec& input, std::string& output);
    // type 0: "-"→"+", "_"→"/", "=" appended to a multiple of 4; type 1: the same without padding;
    // type 2: "!"→"+", "-"→"/"; other types: unchanged. Errors surface as a plain std::exception.
    bool DecodeUrlSafe(const std::string& text, ByteVec& output, int type);

    void ReplaceChar(std::string& text, char from, char to);
    void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement);

    std::string crText;
    std::string lfText;
    std::int32_t keepLineBreaks;
};
