/*
 * Reads a whole file into a string and lists a folder's names into a sorted set.
 */
#include "tests/support/Files.h"

#include <fstream>
#include <iterator>

namespace tarvel::test {

std::string ReadFileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // A stream that failed to open gives an empty range, so a missing file reads as empty.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> FolderNames(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

} // namespace tarvel::test
