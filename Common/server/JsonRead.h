#pragma once
// Typed reads of reply members. They follow the JSON library's own conversions (a number or boolean
// for an integer, a boolean or number for a boolean, a string, number or boolean for a string; a
// missing or null member gives 0, false or "") but answer false where the library would throw: a
// server reply of the wrong shape must end in an error result, never in an exception that unwinds
// through the caller.

#include <json/json.h>

#include <cstdint>
#include <string>

namespace tarvel::serverjson {

// Parses zero-terminated text. False for null text or text that is not JSON.
bool Parse(const char* text, Json::Value& root);

// obj must be an object or null (a null holds no members); anything else answers false.
bool ReadInt64(const Json::Value& obj, const char* key, std::int64_t& out);
bool ReadInt32(const Json::Value& obj, const char* key, std::int32_t& out); // false outside i32
bool ReadBool(const Json::Value& obj, const char* key, bool& out);
bool ReadString(const Json::Value& obj, const char* key, std::string& out);
// present := whether the member exists and is not null.
bool HasMember(const Json::Value& obj, const char* key, bool& present);
// A list member: a missing or null member gives an empty list (out stays null); an array is handed
// back; anything else answers false.
bool ReadList(const Json::Value& obj, const char* key, const Json::Value*& out);
// A decimal count read from a string or a number ("300000" and 300000 alike): leading blanks, an
// optional sign and the digits up to the first other character, as a C program's atoi reads them,
// but over the whole 64-bit range; a value past it gives the nearest end. Missing gives 0.
bool ReadDecimal(const Json::Value& obj, const char* key, std::int64_t& out);

} // namespace tarvel::serverjson
