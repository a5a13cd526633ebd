#pragma once
// Raw-buffer wrappers over the crypto modules, and the process-wide crypto globals.
// Buffers returned through an out pointer are allocated with new[] and owned by the caller (delete[]).

#include "platform/win/Win32Types.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// Serialises every AES operation and the crypto library's (un)initialisation.
extern std::mutex AesMutex;
// Serialises every digest and HMAC computation.
extern std::mutex DigestMutex;
// Advanced by every FillRandomBytes; other random-byte producers read it.
extern std::atomic<std::int32_t> RandomCounter;

// AES-256-CBC with PKCS#7 padding. key: 32 bytes, iv: 16 bytes. 0 on success with *out (new[]) and
// *outLength set; -1 otherwise. AesCbcDecryptBuffer also gives -1 for a bad length or padding.
int AesCbcEncryptBuffer(const BYTE* key, const BYTE* iv, const BYTE* data, DWORD length, BYTE** out,
                        DWORD* outLength);
int AesCbcDecryptBuffer(const BYTE* key, const BYTE* iv, const BYTE* data, DWORD length, BYTE** out,
                        DWORD* outLength);
// SHA-256 into a 32-byte buffer: 0, or 5001 when the digest fails.
int Sha256Buffer(const BYTE* data, DWORD length, BYTE* digest32);
// Fills the buffer from the operating system's CSPRNG.
void FillRandomBytes(BYTE* buffer, DWORD length);
// URL-safe Base64 text → bytes XORed with key[i % 32], in a new[] buffer one byte longer (last byte 0).
// False (and *out untouched) when nothing decodes.
bool DecodeXorString(const char* text, BYTE** out, const BYTE* key32);
// DecodeXorString of the wide text, the result read as NUL-terminated UTF-8 into out. A null key: false.
bool DecodeXorStringW(const std::wstring& text, std::wstring& out, const BYTE* key32);
// The fixed key (32 bytes) and IV (16 bytes) of the registry records: 0, or 5001 on failure.
int GetBuiltinKeyAndIv(BYTE* key32, BYTE* iv16);
