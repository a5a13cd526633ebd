/*
 * Creates a uniquely named folder under the system temporary directory and removes it recursively
 * on destruction.
 */
#include "tests/support/TempDir.h"

#include <stdexcept>
#include <system_error>
#include <vector>

#include <stdlib.h>

namespace tarvel::test {

TempDir::TempDir(const std::string& tag)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (tag + ".XXXXXX")).string();
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace tarvel::test
