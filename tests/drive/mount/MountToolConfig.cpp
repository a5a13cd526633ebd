/*
 * Turns the JSON text of the mount tool's configuration into a MountToolConfig, checking every
 * field before any is used. ParseMountToolConfig reads the root object with duplicate keys
 * refused, then checks the top-level fields, then levelKeys, then each box against the set of
 * levels that have keys, and last fills the fixed drive parameters. The small helpers each check
 * one member and write a one-line reason prefixed with where it was found; the first failing check
 * ends the parse. LoadMountToolConfig only reads the whole file and passes it on.
 */
#include "tests/drive/mount/MountToolConfig.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>

#include <json/json.h>

#include "Common/util/Utils.h"

namespace tarvel::tool {
namespace {

constexpr std::size_t kKeySize = 32;

// Strict Base64: only the canonical encoding of exactly 32 bytes is a key.
bool DecodeKey(const std::string& text, std::string& bytes)
{
    bytes = Base64Decode(text);
    return bytes.size() == kKeySize &&
           Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == text;
}

// Fills out only when the member exists and is a string; the reason puts the member after the
// where prefix, e.g. boxes[0]: "path" is missing.
bool RequireString(const Json::Value& object, const char* name, const std::string& where, std::string& out,
                   std::string& error)
{
    if (!object.isMember(name)) {
        error = where + "\"" + name + "\" is missing";
        return false;
    }
    if (!object[name].isString()) {
        error = where + "\"" + name + "\" must be a string";
        return false;
    }
    out = object[name].asString();
    return true;
}

bool RequireInt(const Json::Value& object, const char* name, const std::string& where, int& out,
                std::string& error)
{
    if (!object.isMember(name)) {
        error = where + "\"" + name + "\" is missing";
        return false;
    }
    if (!object[name].isInt()) {
        error = where + "\"" + name + "\" must be an integer";
        return false;
    }
    out = object[name].asInt();
    return true;
}

// An absent member is no error and means false; out is reset first so a caller's earlier value
// never survives.
bool OptionalBool(const Json::Value& object, const char* name, const std::string& where, bool& out,
                  std::string& error)
{
    out = false;
    if (!object.isMember(name)) return true;
    if (!object[name].isBool()) {
        error = where + "\"" + name + "\" must be true or false";
        return false;
    }
    out = object[name].asBool();
    return true;
}

// Accepts one to three decimal digits up to 255, so "7" and "007" both give 7, while "256", "-1",
// "+3", " 3" and "" are refused.
bool ParseLevel(const std::string& text, int& level)
{
    if (text.empty() || text.size() > 3) return false;
    level = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        level = level * 10 + (c - '0');
    }
    return level <= 255;
}

} // namespace

bool ParseMountToolConfig(const std::string& json, MountToolConfig& config, std::string& error)
{
    // The config is cleared first; after a failed parse it may still hold level keys or boxes
    // added before the failing check.
    config = MountToolConfig{};
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // A repeated member name becomes a parse error instead of one value silently winning.
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string parseError;
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &parseError)) {
        // The reader's message can end in newlines or spaces, which are trimmed so the reason
        // stays on one line.
        error = "not valid JSON: " + parseError;
        while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
        return false;
    }
    if (!root.isObject()) {
        error = "the configuration must be a JSON object";
        return false;
    }

    std::string label, nameKeyText, dbPath;
    int personalLevel = 0;
    // The required fields are checked in this order, so a document missing several of them reports
    // volumeLabel first.
    if (!RequireString(root, "volumeLabel", "", label, error) ||
        !RequireInt(root, "personalLevel", "", personalLevel, error) ||
        !RequireString(root, "nameKey", "", nameKeyText, error) ||
        !RequireString(root, "accessLogDb", "", dbPath, error))
        return false;
    if (personalLevel < 0 || personalLevel > 255) {
        error = "\"personalLevel\" must be a level id from 0 to 255";
        return false;
    }
    std::string nameKey;
    if (!DecodeKey(nameKeyText, nameKey)) {
        error = "\"nameKey\" must be the Base64 of exactly 32 bytes";
        return false;
    }
    if (dbPath.empty()) {
        error = "\"accessLogDb\" must not be empty";
        return false;
    }

    if (!root.isMember("levelKeys")) {
        error = "\"levelKeys\" is missing";
        return false;
    }
    const Json::Value& keys = root["levelKeys"];
    if (!keys.isObject()) {
        error = "\"levelKeys\" must be an object of level id to key";
        return false;
    }
    // Records which levels have a key, so each box below can be checked against it.
    std::set<int> keyLevels;
    for (const std::string& id : keys.getMemberNames()) {
        int level = 0;
        if (!ParseLevel(id, level)) {
            error = "levelKeys: \"" + id + "\" is not a level id from 0 to 255";
            return false;
        }
        std::string bytes;
        if (!keys[id].isString() || !DecodeKey(keys[id].asString(), bytes)) {
            error = "levelKeys: the key of level " + id + " must be the Base64 of exactly 32 bytes";
            return false;
        }
        // The Base64 text is stored, not the decoded bytes; DecodeKey has only confirmed that the
        // text is canonical.
        const std::string text = keys[id].asString();
        config.levelKeys.emplace_back(level, std::vector<char>(text.begin(), text.end()));
        keyLevels.insert(level);
    }

    if (!root.isMember("boxes")) {
        error = "\"boxes\" is missing";
        return false;
    }
    const Json::Value& boxes = root["boxes"];
    if (!boxes.isArray() || boxes.empty()) {
        error = "\"boxes\" must be a non-empty array";
        return false;
    }
    std::set<std::string> names;
    for (Json::ArrayIndex i = 0; i < boxes.size(); ++i) {
        const Json::Value& b = boxes[i];
        const std::string where = "boxes[" + std::to_string(i) + "]: ";
        if (!b.isObject()) {
            error = where + "must be an object";
            return false;
        }
        std::string name, path;
        int level = 0;
        SafeboxData box;
        if (!RequireString(b, "name", where, name, error) || !RequireString(b, "path", where, path, error) ||
            !RequireInt(b, "level", where, level, error) ||
            !OptionalBool(b, "encryptNames", where, box.encryptNames, error) ||
            !OptionalBool(b, "readOnly", where, box.readOnly, error))
            return false;
        // A name must be one path component: empty, "." and "..", and anything holding a slash or
        // backslash are refused.
        if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
            error = where + "\"name\" must be one folder name";
            return false;
        }
        // Names compare byte for byte, so "Team" and "team" are two different boxes.
        if (!names.insert(name).second) {
            error = where + "a box named \"" + name + "\" is listed already";
            return false;
        }
        if (level < 0 || level > 255) {
            error = where + "\"level\" must be from 0 to 255";
            return false;
        }
        std::error_code ec;
        // The path must be absolute and name an existing directory, symlinks followed; passing ec
        // keeps a failed lookup from throwing and makes it count as not a folder.
        if (path.empty() || path[0] != '/' || !std::filesystem::is_directory(path, ec)) {
            error = where + "the backing folder \"" + path + "\" is not an existing folder (absolute path)";
            return false;
        }
        // A personal safe box needs two keys, that of kPersonalSafeLevel and that of
        // personalLevel; with personalLevel 3, levelKeys must hold level 3 as well.
        if (level == kPersonalSafeLevel &&
            (!keyLevels.count(kPersonalSafeLevel) || !keyLevels.count(personalLevel))) {
            error = where + "the personal safe needs the keys of level 255 and of personalLevel";
            return false;
        }
        // Boxes at kPlainBoxLevel need no key; any other level needs a key of its own.
        if (level != kPlainBoxLevel && level != kPersonalSafeLevel && !keyLevels.count(level)) {
            error = where + "no key for level " + std::to_string(level);
            return false;
        }
        box.name = Utf8ToWide(name);
        // realPath always ends in '/', e.g. "/data/box" becomes "/data/box/" and "/data/box/"
        // stays as it is.
        if (path.back() != '/') path.push_back('/');
        box.realPath = Utf8ToWide(path);
        box.level = level;
        // Every box gets a copy of the same 32-byte name key.
        std::memcpy(box.nameKey, nameKey.data(), kKeySize);
        config.boxes.push_back(box);
    }

    // These parameters are fixed here and never read from the file.
    config.para.fileSuffix = L".QUORV";
    config.para.nameSuffix = L"@TV";
    config.para.hiddenNames = {L"~sync.record"};
    config.para.volumeLabel = Utf8ToWide(label);
    config.para.personalLevel = personalLevel;
    config.para.accessLogDbPath = dbPath;
    return true;
}

bool LoadMountToolConfig(const std::string& path, MountToolConfig& config, std::string& error)
{
    // Binary mode hands the bytes to the parser unchanged; a file that cannot be opened gives
    // "cannot read" with its path.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseMountToolConfig(text.str(), config, error);
}

} // namespace tarvel::tool
