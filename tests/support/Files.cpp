#include "tests/support/Files.h"

#include <fstream>
#include <iterator>

namespace tarvel::test {

std::string ReadFileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace tarvel::test
