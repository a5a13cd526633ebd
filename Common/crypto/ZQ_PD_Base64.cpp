/*
 * Encodes and decodes Base64 through POCO's stream classes, turning POCO exceptions into
 * ZQ_PD_Base64_Exception. Unless keepLineBreaks is set, Encode strips the line breaks POCO
 * inserts, using ReplaceAll with crText and lfText. The URL-safe variants rewrite the alphabet
 * with ReplaceChar after Encode or before Decode. Decode checks the group count itself before POCO
 * sees the text.
 */
#include "Common/crypto/ZQ_PD_Base64.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/StreamCopier.h>

#include <iostream>
#include <sstream>

namespace {

constexpr std::streamsize CopyBufferSize = 8192;

bool IsBase64Space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// POCO's decoder silently drops a trailing group of a single character; every short last group must be
// reported as the format error it is, so the text is measured before it is decoded.
void CheckCompleteGroups(const std::string& text)
{
    size_t significant = 0;
    for (char c : text) {
        if (!IsBase64Space(c)) ++significant;
    }
    // Spaces, tabs and line breaks do not count, so four letters followed by a newline pass, while
    // six letters throw.
    if (significant % 4 != 0) throw Poco::DataFormatException("incomplete last Base64 group");
}

} // namespace

ZQ_PD_Base64::ZQ_PD_Base64_Exception::ZQ_PD_Base64_Exception(const std::string& message)
    : text("Base64_Module: " + message)
{
}

ZQ_PD_Base64::ZQ_PD_Base64() : crText("\r"), lfText("\n"), keepLineBreaks(0) {}

bool ZQ_PD_Base64::Encode(const ByteVec& input, std::string& output)
{
    std::string encoded;
    try {
        std::ostringstream sink;
        Poco::Base64Encoder encoder(sink);
        // With badbit in the mask a stream failure throws instead of only setting the stream
        // state.
        encoder.exceptions(std::ios::badbit);
        encoder.write(reinterpret_cast<const char*>(input.data()),
                      static_cast<std::streamsize>(input.size()));
        // close() flushes the last partial group with its padding; reading sink before it would
        // lose those characters.
        encoder.close();
        encoded = sink.str();
    } catch (const Poco::Exception& e) {
        throw ZQ_PD_Base64_Exception("Poco Exception: " + e.displayText());
    }
    if (!keepLineBreaks) {
        ReplaceAll(encoded, crText, "");
        ReplaceAll(encoded, lfText, "");
    }
    output = std::move(encoded);
    // An empty input encodes to empty text, so it reports false although nothing failed.
    return !output.empty();
}

bool ZQ_PD_Base64::Decode(const std::string& text, ByteVec& output)
{
    std::string decoded;
    try {
        CheckCompleteGroups(text);
        std::istringstream source(text);
        Poco::Base64Decoder decoder(source);
        // Without badbit in the mask the stream swallows the decoder's format errors and just ends.
        decoder.exceptions(std::ios::badbit);
        std::ostringstream sink;
        Poco::StreamCopier::copyStream(decoder, sink, CopyBufferSize);
        decoded = sink.str();
    } catch (const Poco::Exception& e) {
        std::cout << "=== poco ex ===" << std::endl;
        throw ZQ_PD_Base64_Exception("Poco Exception: " + e.displayText());
    }
    output.assign(decoded.begin(), decoded.end());
    return !output.empty();
}

bool ZQ_PD_Base64::EncodeUrlSafe(const ByteVec& input, std::string& output)
{
    try {
        if (!Encode(input, output)) return false;
        ReplaceChar(output, '+', '-');
        ReplaceChar(output, '/', '_');
        return true;
    } catch (const std::exception& e) {
        throw std::exception(e);
    }
}

bool ZQ_PD_Base64::DecodeUrlSafe(const std::string& text, ByteVec& output, int type)
{
    try {
        std::string rewritten = text;
        switch (type) {
        case 0:
            ReplaceChar(rewritten, '-', '+');
            ReplaceChar(rewritten, '_', '/');
            while (rewritten.size() % 4 != 0) rewritten.push_back('=');
            break;
        case 1:
            ReplaceChar(rewritten, '-', '+');
            // No padding is added here, so unpadded text whose length is not a multiple of 4 fails
            // the group check in Decode.
            ReplaceChar(rewritten, '_', '/');
            break;
        case 2:
            ReplaceChar(rewritten, '!', '+');
            ReplaceChar(rewritten, '-', '/');
            break;
        default: break;
        }
        return Decode(rewritten, output);
    } catch (const std::exception& e) {
        throw std::exception(e);
    }
}

void ZQ_PD_Base64::ReplaceChar(std::string& text, char from, char to)
{
    for (char& c : text) {
        if (c == from) c = to;
    }
}

void ZQ_PD_Base64::ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement)
{
    // An empty pattern would match at every position without advancing, so it is ignored.
    if (pattern.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(pattern, pos)) != std::string::npos) {
        text.replace(pos, pattern.size(), replacement);
        // Searching resumes after the inserted text, so a replacement that contains the pattern is
        // not rescanned: replacing "a" with "aa" in "aa" gives "aaaa".
        pos += replacement.size();
    }
}
