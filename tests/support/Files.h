#pragma once
// Whole files as bytes and folders as names, for checking what code under test wrote.

#include <filesystem>
#include <set>
#include <string>

namespace tarvel::test {

// The file's bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& path);

// The names in the folder; throws std::filesystem::filesystem_error when it cannot be listed, so a
// folder that is not there never reads as an empty one.
std::set<std::string> FolderNames(const std::filesystem::path& folder);

} // namespace tarvel::test
