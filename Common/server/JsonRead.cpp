/*
 * Wraps jsoncpp member lookups so that each typed read reports a wrong shape through a bool, where
 * the library's as* conversions could throw. Member turns a key into a pointer to a non-null
 * member, or into null, and rejects a container that is neither an object nor null. Each Read
 * function then checks the member's type before converting it. ToInt64 does the range checks that
 * the library would otherwise enforce by throwing. A missing member and a null member both read as
 * zero, false or empty, and only HasMember tells them apart from an explicit value.
 */
#include "Common/server/JsonRead.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace tarvel::serverjson {

namespace {

bool Member(const Json::Value& obj, const char* key, const Json::Value*& out)
{
    // A null container holds no members and is accepted. A null member is treated like a missing
    // one, so out is null in both cases and each caller applies its own default.
    out = nullptr;
    if (obj.isNull()) return true;
    if (!obj.isObject()) return false;
    out = obj.find(key, key + std::char_traits<char>::length(key));
    if (out && out->isNull()) out = nullptr;
    return true;
}

bool ToInt64(const Json::Value& v, std::int64_t& out)
{
    switch (v.type()) {
    case Json::nullValue: out = 0; return true;
    case Json::booleanValue: out = v.asBool() ? 1 : 0; return true;
    case Json::intValue: out = v.asInt64(); return true;
    case Json::uintValue:
        // An unsigned value above INT64_MAX, such as 2^63, is refused rather than wrapped to a
        // negative number.
        if (v.asUInt64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(v.asUInt64());
        return true;
    case Json::realValue: {
        const double d = v.asDouble();
        // 2^63 is exactly representable; anything at or past it does not fit.
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return false;
        // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
        out = static_cast<std::int64_t>(d);
        return true;
    }
    default: return false;
    }
}

} // namespace

bool Parse(const char* text, Json::Value& root)
{
    if (!text) return false;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    const char* end = text + std::char_traits<char>::length(text);
    try {
        // Syntax errors come back through the return value; the collected error text is discarded.
        return reader->parse(text, end, &root, &errors);
    } catch (const std::exception&) { // e.g. nesting deeper than the reader allows
        return false;
    }
}

bool ReadInt64(const Json::Value& obj, const char* key, std::int64_t& out)
{
    const Json::Value* v;
    if (!Member(obj, key, v)) return false;
    if (!v) {
        out = 0;
        return true;
    }
    return ToInt64(*v, out);
}

bool ReadInt32(const Json::Value& obj, const char* key, std::int32_t& out)
{
    std::int64_t wide;
    if (!ReadInt64(obj, key, wide)) return false;
    // Example: 2147483648 passes ReadInt64 but is refused here rather than wrapping to
    // -2147483648.
    if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(wide);
    return true;
}

bool ReadBool(const Json::Value& obj, const char* key, bool& out)
{
    const Json::Value* v;
    if (!Member(obj, key, v)) return false;
    if (!v) {
        out = false;
        return true;
    }
    switch (v->type()) {
    case Json::booleanValue:
    case Json::intValue:
    case Json::uintValue:
    // Numbers read true when non-zero: 0 and 0.0 give false, 2 gives true. Strings, arrays and
    // objects are refused.
    case Json::realValue: out = v->asBool(); return true;
    default: return false;
    }
}

bool ReadString(const Json::Value& obj, const char* key, std::string& out)
{
    const Json::Value* v;
    if (!Member(obj, key, v)) return false;
    if (!v) {
        out.clear();
        return true;
    }
    switch (v->type()) {
    case Json::stringValue:
    case Json::booleanValue:
    case Json::intValue:
    case Json::uintValue:
    // Numbers and booleans turn into their text through asString, so true reads as "true".
    case Json::realValue: out = v->asString(); return true;
    default: return false;
    }
}

bool HasMember(const Json::Value& obj, const char* key, bool& present)
{
    const Json::Value* v;
    if (!Member(obj, key, v)) return false;
    present = v != nullptr;
    return true;
}

bool ReadList(const Json::Value& obj, const char* key, const Json::Value*& out)
{
    if (!Member(obj, key, out)) return false;
    // A present member that is not an array is refused. A missing one leaves out null, which
    // callers treat as an empty list.
    if (out && !out->isArray()) return false;
    return true;
}

bool ReadDecimal(const Json::Value& obj, const char* key, std::int64_t& out)
{
    const Json::Value* v;
    if (!Member(obj, key, v)) return false;
    if (!v) {
        out = 0;
        return true;
    }
    if (v->isNumeric()) {
        if (ToInt64(*v, out)) return true;
        // Finite but past the range: the nearest end of it.
        out = v->asDouble() < 0 ? std::numeric_limits<std::int64_t>::min()
                                : std::numeric_limits<std::int64_t>::max();
        return std::isfinite(v->asDouble());
    }
    std::string text;
    // The member is not numeric here. ReadString accepts strings and booleans, so true becomes
    // "true", which has no digits and reads as 0.
    if (!ReadString(obj, key, text)) return false;
    errno = 0;
    char* end = nullptr;
    // strtoll gives LLONG_MAX or LLONG_MIN past the range, e.g. "99999999999999999999" gives
    // LLONG_MAX. Trailing text is ignored: "300ms" reads as 300.
    const long long value = std::strtoll(text.c_str(), &end, 10); // saturates past the range
    out = end == text.c_str() ? 0 : value;                        // no digits reads as 0, as atoi has it
    return true;
}

} // namespace tarvel::serverjson
