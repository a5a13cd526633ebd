#include "platform/win/CodePages.h"

#include <iconv.h>

#include <cerrno>

namespace tarvel::platform {

namespace {

class Iconv {
public:
    Iconv(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~Iconv()
    {
        if (ok()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts all of in; false on any input that the target cannot represent or that is malformed.
    bool Convert(const char* in, std::size_t inLen, std::string& out)
    {
        out.clear();
        std::string buf(inLen * 4 + 16, '\0');
        char* src = const_cast<char*>(in);
        std::size_t srcLeft = inLen;
        std::size_t used = 0;
        for (;;) {
            char* dst = buf.data() + used;
            std::size_t dstLeft = buf.size() - used;
            const std::size_t r = srcLeft ? iconv(cd_, &src, &srcLeft, &dst, &dstLeft)
                                          : iconv(cd_, nullptr, nullptr, &dst, &dstLeft);
            used = buf.size() - dstLeft;
            if (r == static_cast<std::size_t>(-1)) {
                if (errno == E2BIG) {
                    buf.resize(buf.size() * 2);
                    continue;
                }
                return false;
            }
            // A non-reversible conversion (r > 0) means iconv substituted something: refuse it too.
            if (r != 0) return false;
            if (srcLeft == 0 && src != nullptr) {
                src = nullptr; // one more round flushes any shift state
                continue;
            }
            break;
        }
        buf.resize(used);
        out = std::move(buf);
        return true;
    }

private:
    iconv_t cd_;
};

} // namespace

// glibc names Windows code pages "CP<number>" (CP936, CP950, CP1252, ...); the few that iconv knows
// only by another name are listed here.
std::string CharsetOfCodePage(UINT codePage)
{
    switch (codePage) {
    case 1200: return "UTF-16LE";
    case 1201: return "UTF-16BE";
    case 12000: return "UTF-32LE";
    case 12001: return "UTF-32BE";
    case 20127: return "ASCII";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 54936: return "GB18030";
    case 65000: return "UTF-7";
    default: break;
    }
    if (codePage >= 28591 && codePage <= 28605) return "ISO-8859-" + std::to_string(codePage - 28590);
    return "CP" + std::to_string(codePage);
}

CharsetConversion ConvertCharset(const std::string& to, const std::string& from, std::string_view in,
                                 std::string& out)
{
    Iconv cv(to, from);
    if (!cv.ok()) return CharsetConversion::UnknownCharset;
    return cv.Convert(in.data(), in.size(), out) ? CharsetConversion::Done : CharsetConversion::NotRepresentable;
}

} // namespace tarvel::platform
