#pragma once
// The initialisation vector of the stored outdoor profile. The company server encrypts the profile
// with it (AES-256-CBC, the key being SHA-256 of the user's password) and the agent decrypts with
// it, so both must hold the same 16 letters; docs/agent.md records them for server builders.

inline constexpr char kOutdoorProfileIv[17] = "QvRmTkLpWsNaHdZe";
