#pragma once
// The configuration file of tarvel-mount-tool: which boxes to mount, with which keys (see
// docs/mount-tool.md for the shape).

#include <string>
#include <utility>
#include <vector>

#include "drive/box/SafeboxTable.h"

namespace tarvel::tool {

struct MountToolConfig {
    MappingDiskPara para;                                     // label, personal level, database, suffixes
    std::vector<std::pair<int, std::vector<char>>> levelKeys; // level id → Base64 key text
    std::vector<SafeboxData> boxes;
};

// Parses and checks the JSON text. False with a one-line reason in error when a field is missing or
// of the wrong type, a key is not the Base64 of exactly 32 bytes, a level is outside 0..255, a box's
// backing folder is not an existing folder, two boxes share a name, or a box's level has no key.
bool ParseMountToolConfig(const std::string& json, MountToolConfig& config, std::string& error);

// Reads the file and parses it as above.
bool LoadMountToolConfig(const std::string& path, MountToolConfig& config, std::string& error);

} // namespace tarvel::tool
