#pragma once
// Whole files as bytes, for checking what code under test wrote.

#include <filesystem>
#include <string>

namespace tarvel::test {

// The file's bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& path);

} // namespace tarvel::test
