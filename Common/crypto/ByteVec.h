#pragma once
// The byte form every crypto module takes and returns.

#include <vector>

using ByteVec = std::vector<unsigned char>;
