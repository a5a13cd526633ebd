#pragma once
// The shared secret of the LAN server search: the 24-byte key of the tag's HMAC-SHA1 and AES-192 steps
// and the 16-character AES IV. The company servers' responders hold the same two values; changing
// them here makes every deployed server's answers fail verification.

#include <array>

inline constexpr std::array<unsigned char, 24> kLanSearchTagKey = {
    0x6D, 0x3B, 0x6C, 0x2D, 0x7A, 0xF1, 0xF2, 0x9C, 0x07, 0xDC, 0x13, 0x7B,
    0x87, 0x71, 0x2F, 0x3B, 0x43, 0xFE, 0xD1, 0x3C, 0x42, 0xB8, 0x2C, 0xC3};

inline constexpr std::array<char, 16> kLanSearchTagIv = {'T', 'v', '7', 'q', 'L', 'a', 'n', 'S',
                                                         'r', 'c', 'h', '#', '2', '0', 'k', 'X'};
