#include "drive/format/FileCrypto.h"

#include "Common/crypto/Utf8Converter.h"
#include "Common/crypto/ZQ_PD_Base64.h"
#include "Common/crypto/ZQ_PD_Crypto_AES.h"
#include "Common/crypto/ZQ_PD_Crypto_SHA.h"
#include "platform/sys/Memory.h"
#include "platform/win/Utf8.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

std::mutex KeyWrapMutex;
std::mutex KeySlotMutex;
std::mutex CheckValueMutex;
std::atomic<std::int32_t> KeyRandomCounter{0};

namespace {

const ByteVec kZeroIv(16, 0);

// A wipe the optimiser may not drop: keystreams and plaintext keys must not linger in freed memory.
void Wipe(void* p, std::size_t n)
{
    if (n != 0) OPENSSL_cleanse(p, n);
}

bool AesCbcZeroIv(const ByteVec& key, const ByteVec& input, ByteVec& output, bool encrypt)
{
    std::lock_guard<std::mutex> lock(KeyWrapMutex);
    try {
        ZQ_PD_Crypto_AES aes(key, ZQ_PD_Crypto_AES::ModeCbc);
        aes.padding = 0;
        ByteVec result;
        if (encrypt) {
            aes.Encrypt(input, result, kZeroIv);
        } else {
            aes.Decrypt(input, result, kZeroIv);
        }
        output.swap(result);
        Wipe(result.data(), result.size());
        return true;
    } catch (...) {
        return false;
    }
}

// The counter blocks are the same for every key: made once.
const ByteVec& CounterBlocks()
{
    static const ByteVec blocks = [] {
        ByteVec b(kKeystreamSize);
        FillCounterBlocks(b.data());
        return b;
    }();
    return blocks;
}

// AES-256-ECB of the counter buffer under the file key. The caller holds KeyWrapMutex.
bool MakeKeystreamLocked(const unsigned char* fileKey, unsigned char* keystream)
{
    try {
        ByteVec key(fileKey, fileKey + kFileKeySize);
        const ByteVec& counters = CounterBlocks();
        ByteVec stream;
        {
            ZQ_PD_Crypto_AES aes(key, ZQ_PD_Crypto_AES::ModeEcb);
            aes.padding = 0;
            aes.Encrypt(counters, stream, ByteVec());
        }
        Wipe(key.data(), key.size());
        if (stream.size() != kKeystreamSize) {
            Wipe(stream.data(), stream.size());
            return false;
        }
        std::memcpy(keystream, stream.data(), kKeystreamSize);
        Wipe(stream.data(), stream.size());
        return true;
    } catch (...) {
        return false;
    }
}

using Lane = unsigned char __attribute__((vector_size(32)));

__attribute__((always_inline)) inline void XorLane(unsigned char* d, const unsigned char* s)
{
    Lane a, b;
    std::memcpy(&a, d, sizeof a);
    std::memcpy(&b, s, sizeof b);
    a ^= b;
    std::memcpy(d, &a, sizeof a);
}

// d[k] ^= s[k]. Lanes are moved with memcpy so that neither pointer needs any alignment.
__attribute__((always_inline)) inline void XorBody(unsigned char* __restrict d,
                                                   const unsigned char* __restrict s, std::size_t n)
{
    constexpr std::size_t kLane = sizeof(Lane);
    std::size_t k = 0;
    for (; k + 4 * kLane <= n; k += 4 * kLane) {
        XorLane(d + k, s + k);
        XorLane(d + k + kLane, s + k + kLane);
        XorLane(d + k + 2 * kLane, s + k + 2 * kLane);
        XorLane(d + k + 3 * kLane, s + k + 3 * kLane);
    }
    for (; k + kLane <= n; k += kLane) XorLane(d + k, s + k);
    for (; k + sizeof(std::uint64_t) <= n; k += sizeof(std::uint64_t)) {
        std::uint64_t a, b;
        std::memcpy(&a, d + k, sizeof a);
        std::memcpy(&b, s + k, sizeof b);
        a ^= b;
        std::memcpy(d + k, &a, sizeof a);
    }
    for (; k < n; ++k) d[k] ^= s[k];
}

// The same loop compiled twice: 32-byte AVX2 lanes where the processor has them, 16-byte SSE2 halves
// otherwise. Chosen once at run time; an ifunc would run before the sanitizers' start-up.
__attribute__((target("avx2"))) void XorBytesAvx2(unsigned char* __restrict d,
                                                  const unsigned char* __restrict s, std::size_t n)
{
    XorBody(d, s, n);
}

void XorBytesBaseline(unsigned char* __restrict d, const unsigned char* __restrict s, std::size_t n)
{
    XorBody(d, s, n);
}

using XorFunction = void (*)(unsigned char*, const unsigned char*, std::size_t);

XorFunction PickXor()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? XorBytesAvx2 : XorBytesBaseline;
}

void XorBytes(unsigned char* d, const unsigned char* s, std::size_t n)
{
    static const XorFunction xorBytes = PickXor();
    xorBytes(d, s, n);
}

// XOR with a single 4096-byte keystream, wrapping at its end.
void XorWithKeystream(unsigned char* data, std::size_t length, const unsigned char* keystream,
                      std::size_t phase)
{
    while (length > 0) {
        const std::size_t n = std::min(length, kKeystreamSize - phase);
        XorBytes(data, keystream + phase, n);
        data += n;
        length -= n;
        phase = 0;
    }
}

// Level key texts are Base64 held as chars; a trailing NUL some holders keep is not part of the text.
std::string KeyText(const std::vector<char>& text)
{
    const auto end = std::find(text.begin(), text.end(), '\0');
    return std::string(text.begin(), end);
}

// The URL-safe Base64 alphabet of encrypted names.
constexpr char kNameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each character of kNameAlphabet, -1 for every other one below 128.
constexpr std::array<signed char, 128> kNameAlphabetValues = [] {
    std::array<signed char, 128> values{};
    values.fill(-1);
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kNameAlphabet[i])] = static_cast<signed char>(i);
    return values;
}();

// The value of one character of kNameAlphabet, or -1 for any other character.
int NameAlphabetValue(wchar_t c)
{
    return c >= 0 && c < 128 ? kNameAlphabetValues[static_cast<std::size_t>(c)] : -1;
}

// Names are encoded and, in the form written here, decoded without the Base64 stream classes: a
// listing decodes every name of a folder, and the streams (locale set-up, buffers, copies) cost
// many times the work itself.
bool NameXorEncrypt(std::wstring& output, const std::wstring& name, const unsigned char* key)
{
    try {
        std::string utf8;
        if (!tarvel::platform::EncodeUtf8Strict(name, utf8) || utf8.empty()) return false;
        for (std::size_t i = 0; i < utf8.size(); ++i)
            utf8[i] = static_cast<char>(static_cast<unsigned char>(utf8[i]) ^ key[i % kFileKeySize]);
        std::wstring text;
        text.reserve((utf8.size() + 2) / 3 * 4);
        for (std::size_t i = 0; i < utf8.size(); i += 3) {
            const std::size_t n = std::min<std::size_t>(3, utf8.size() - i);
            std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(utf8[i])) << 16;
            if (n > 1) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(utf8[i + 1])) << 8;
            if (n > 2) group |= static_cast<unsigned char>(utf8[i + 2]);
            text += static_cast<wchar_t>(kNameAlphabet[(group >> 18) & 63]);
            text += static_cast<wchar_t>(kNameAlphabet[(group >> 12) & 63]);
            text += n > 1 ? static_cast<wchar_t>(kNameAlphabet[(group >> 6) & 63]) : L'=';
            text += n > 2 ? static_cast<wchar_t>(kNameAlphabet[group & 63]) : L'=';
        }
        OPENSSL_cleanse(utf8.data(), utf8.size());
        output.swap(text);
        return true;
    } catch (...) {
        return false;
    }
}

// Decodes `text` when it is exactly in the form NameXorEncrypt writes: whole groups of four from
// kNameAlphabet, '=' padding in the last group only, and the bits the padding leaves over zero.
// Every other text (blanks, '+' or '/', other padding bits...) is left to the stream decoder,
// which reads more forms than are ever written: false then, with `bytes` unspecified.
bool DecodeWrittenNameForm(std::wstring_view text, std::string& bytes)
{
    if (text.empty() || text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    if (text.back() == L'=') padding = text[text.size() - 2] == L'=' ? 2 : 1;
    bytes.resize(text.size() / 4 * 3 - padding);
    char* out = bytes.data();
    // Every group but the last: four digits, no padding.
    std::size_t i = 0;
    for (; i + 4 < text.size(); i += 4) {
        const int a = NameAlphabetValue(text[i]), b = NameAlphabetValue(text[i + 1]),
                  c = NameAlphabetValue(text[i + 2]), d = NameAlphabetValue(text[i + 3]);
        if ((a | b | c | d) < 0) return false;
        const auto group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        *out++ = static_cast<char>(group >> 16);
        *out++ = static_cast<char>((group >> 8) & 0xFF);
        *out++ = static_cast<char>(group & 0xFF);
    }
    for (; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t digits = last ? 4 - padding : 4;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int value = 0;
            if (k < digits) {
                value = NameAlphabetValue(text[i + k]);
                if (value < 0) return false;
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        // One or two padding characters leave 4 or 2 bits of the last digit unused.
        if (padding == 1 && last && (group & 0xFF) != 0) return false;
        if (padding == 2 && last && (group & 0xFFFF) != 0) return false;
        *out++ = static_cast<char>(group >> 16);
        if (digits > 2) *out++ = static_cast<char>((group >> 8) & 0xFF);
        if (digits > 3) *out++ = static_cast<char>(group & 0xFF);
    }
    return true;
}

} // namespace

bool AesCbcEncryptZeroIv(const ByteVec& key, const ByteVec& input, ByteVec& output)
{
    return AesCbcZeroIv(key, input, output, true);
}

bool AesCbcDecryptZeroIv(const ByteVec& key, const ByteVec& input, ByteVec& output)
{
    return AesCbcZeroIv(key, input, output, false);
}

namespace {

// Random bytes for keys and nonces, drawn from the CSPRNG a block at a time: a new file takes 64
// bytes, and each call into the generator costs more than that many bytes. Each thread has its own
// block in a page of its own that the kernel wipes for a forked child (MADV_WIPEONFORK), so a child
// finds it empty and never hands out what its parent does; bytes handed out are wiped from it.
// Where the page cannot be had, every request goes to the generator.
class RandomBlock {
public:
    RandomBlock()
    {
        page_ = static_cast<Page*>(tarvel::platform::sys::AllocateForkWipedMemory(sizeof(Page)));
    }
    ~RandomBlock()
    {
        if (!page_) return;
        Wipe(page_, sizeof(Page));
        tarvel::platform::sys::FreeForkWipedMemory(page_, sizeof(Page));
    }
    RandomBlock(const RandomBlock&) = delete;
    RandomBlock& operator=(const RandomBlock&) = delete;

    bool Take(unsigned char* out, std::size_t length)
    {
        if (!page_ || length > sizeof(page_->bytes))
            return RAND_bytes(out, static_cast<int>(length)) == 1;
        if (page_->left < length) {
            if (RAND_bytes(page_->bytes, static_cast<int>(sizeof(page_->bytes))) != 1) return false;
            page_->left = sizeof(page_->bytes);
        }
        unsigned char* from = page_->bytes + sizeof(page_->bytes) - page_->left;
        std::memcpy(out, from, length);
        Wipe(from, length);
        page_->left -= length;
        return true;
    }

private:
    struct Page {
        std::size_t left; // unused bytes, at the end of `bytes`; zero in a forked child
        unsigned char bytes[4096 - sizeof(std::size_t)];
    };
    static_assert(sizeof(Page) == 4096);
    Page* page_ = nullptr;
};

bool TakeRandomBytes(unsigned char* out, std::size_t length)
{
    thread_local RandomBlock block;
    return block.Take(out, length);
}

} // namespace

bool GenerateRandomKey(ByteVec& output)
{
    ByteVec bytes(kFileKeySize);
    if (!TakeRandomBytes(bytes.data(), bytes.size())) return false;
    std::int32_t current = KeyRandomCounter.load(std::memory_order_relaxed);
    std::int32_t next;
    do {
        next = current == -1 ? 1 : static_cast<std::int32_t>(static_cast<std::uint32_t>(current) + 1u);
    } while (!KeyRandomCounter.compare_exchange_weak(current, next, std::memory_order_relaxed));
    output.swap(bytes);
    Wipe(bytes.data(), bytes.size());
    return true;
}

bool DecodeLevelKeyText(const std::vector<char>& levelKeyText, ByteVec& levelKey)
{
    ByteVec decoded;
    bool ok = false;
    try {
        ZQ_PD_Base64 base64;
        ok = base64.Decode(KeyText(levelKeyText), decoded);
    } catch (...) {
        ok = false;
    }
    if (!ok) Wipe(decoded.data(), decoded.size());
    if (!ok) decoded.clear();
    Wipe(levelKey.data(), levelKey.size());
    levelKey.swap(decoded);
    return ok;
}

bool DecodeSessionKey(std::uint8_t keyType, const std::vector<char>& levelKeyText, const ByteVec& wrappedKey,
                      ByteVec& fileKey)
{
    if (keyType != kKeyTypeAes) return false;
    ByteVec levelKey;
    {
        std::lock_guard<std::mutex> lock(KeySlotMutex);
        DecodeLevelKeyText(levelKeyText, levelKey);
    }
    const bool ok = DecodeSessionKey(keyType, levelKey, wrappedKey, fileKey);
    Wipe(levelKey.data(), levelKey.size());
    return ok;
}

bool DecodeSessionKey(std::uint8_t keyType, const ByteVec& levelKey, const ByteVec& wrappedKey,
                      ByteVec& fileKey)
{
    if (keyType != kKeyTypeAes) return false;
    std::lock_guard<std::mutex> lock(KeySlotMutex);
    if (levelKey.empty()) {
        std::fputs(kDecodeSessionKeyFailed, stdout);
        std::fflush(stdout);
        return false;
    }
    return AesCbcDecryptZeroIv(levelKey, wrappedKey, fileKey);
}

bool MakeKeyCheckValue(const ByteVec& fileKey, const ByteVec& nonce, ByteVec& output)
{
    ByteVec cipher;
    if (!AesCbcEncryptZeroIv(fileKey, nonce, cipher)) return false;
    ByteVec digest;
    {
        std::lock_guard<std::mutex> lock(CheckValueMutex);
        try {
            ZQ_PD_Crypto_SHA sha;
            if (!sha.Sha1(cipher, digest)) return false;
        } catch (...) {
            return false;
        }
    }
    if (digest.size() < 20) return false;
    static constexpr int kPick[kHeaderCheckSize] = {0, 3, 1, 6, 3, 2, 5, 0, 8, 9};
    ByteVec check(kHeaderCheckSize);
    for (std::size_t i = 0; i < kHeaderCheckSize; ++i) check[i] = digest[kPick[i]];
    output.swap(check);
    return true;
}

void FillCounterBlocks(unsigned char* buffer)
{
    unsigned char prefix[8];
    for (int b = 0; b < 4; ++b) {
        prefix[b] = static_cast<unsigned char>(kCounterPrefixWord0 >> (8 * b));
        prefix[4 + b] = static_cast<unsigned char>(kCounterPrefixWord1 >> (8 * b));
    }
    for (std::size_t block = 0; block < kKeystreamSize / 16; ++block) {
        unsigned char* p = buffer + 16 * block;
        std::memcpy(p, prefix, sizeof prefix);
        const std::uint64_t counter = block;
        for (int b = 0; b < 8; ++b) p[8 + b] = static_cast<unsigned char>(counter >> (8 * (7 - b)));
    }
}

bool CryptFileContent(const ByteVec& fileKey, unsigned char* data, std::size_t length, std::int64_t offset)
{
    if (fileKey.size() != kFileKeySize || offset < 0) return false;
    if (length != 0 && data == nullptr) return false;
    std::lock_guard<std::mutex> lock(KeyWrapMutex);
    unsigned char keystream[kKeystreamSize];
    if (!MakeKeystreamLocked(fileKey.data(), keystream)) return false;
    XorWithKeystream(data, length, keystream, static_cast<std::size_t>(offset % kKeystreamSize));
    Wipe(keystream, sizeof keystream);
    return true;
}

bool CryptFileContent(const ByteVec& fileKey, ByteVec& data, std::int64_t offset)
{
    return CryptFileContent(fileKey, data.data(), data.size(), offset);
}

namespace {

// Freed keystream blocks waiting for the next open; all of one size and alignment.
struct KeystreamBlocks {
    static constexpr std::size_t kKept = 16;
    std::mutex mutex;
    void* blocks[kKept] = {};
    std::size_t count = 0;
    std::size_t size = 0;
    std::align_val_t alignment{};
};

// Never destroyed: a keystream freed during the process's exit still finds it.
KeystreamBlocks& FreeKeystreamBlocks()
{
    static KeystreamBlocks* blocks = new KeystreamBlocks;
    return *blocks;
}

} // namespace

void* FileKeystream::operator new(std::size_t size, std::align_val_t alignment)
{
    KeystreamBlocks& kept = FreeKeystreamBlocks();
    {
        std::lock_guard<std::mutex> lock(kept.mutex);
        if (kept.count > 0 && kept.size == size && kept.alignment == alignment) return kept.blocks[--kept.count];
    }
    return ::operator new(size, alignment);
}

void FileKeystream::operator delete(void* block, std::align_val_t alignment) noexcept
{
    if (block == nullptr) return;
    KeystreamBlocks& kept = FreeKeystreamBlocks();
    {
        std::lock_guard<std::mutex> lock(kept.mutex);
        if (kept.count == 0) {
            kept.size = sizeof(FileKeystream);
            kept.alignment = alignment;
        }
        if (kept.count < KeystreamBlocks::kKept && kept.alignment == alignment) {
            kept.blocks[kept.count++] = block;
            return;
        }
    }
    ::operator delete(block, alignment);
}

FileKeystream::FileKeystream(const ByteVec& fileKey)
{
    Init(fileKey.data(), fileKey.size());
}

FileKeystream::FileKeystream(const unsigned char* fileKey, std::size_t keyLength)
{
    Init(fileKey, keyLength);
}

FileKeystream::~FileKeystream()
{
    Wipe(pad_, sizeof pad_);
}

void FileKeystream::Init(const unsigned char* fileKey, std::size_t keyLength)
{
    std::memset(pad_, 0, sizeof pad_);
    if (fileKey == nullptr || keyLength != kFileKeySize) return;
    {
        std::lock_guard<std::mutex> lock(KeyWrapMutex);
        if (!MakeKeystreamLocked(fileKey, pad_)) {
            Wipe(pad_, sizeof pad_);
            return;
        }
    }
    std::memcpy(pad_ + kKeystreamSize, pad_, kKeystreamSize);
    valid_ = true;
}

bool FileKeystream::Apply(unsigned char* data, std::size_t length, std::int64_t offset) const
{
    if (!valid_ || offset < 0) return false;
    if (length != 0 && data == nullptr) return false;
    // Every 4096-byte step of the data meets the keystream at the same phase, and the doubled pad holds
    // 4096 contiguous bytes from any phase, so each step is one straight XOR.
    const unsigned char* stream = pad_ + static_cast<std::size_t>(offset % kKeystreamSize);
    while (length > 0) {
        const std::size_t n = std::min(length, kKeystreamSize);
        XorBytes(data, stream, n);
        data += n;
        length -= n;
    }
    return true;
}

bool EncryptFileName(std::wstring& output, const std::wstring& name, const std::vector<char>& key)
{
    if (key.size() < kFileKeySize) return false;
    return NameXorEncrypt(output, name, reinterpret_cast<const unsigned char*>(key.data()));
}

bool EncryptFileNameRawKey(std::wstring& output, const std::wstring& name, const unsigned char* key)
{
    if (key == nullptr) return false;
    return NameXorEncrypt(output, name, key);
}

NameDecryption DecryptWrittenFileName(std::wstring_view encrypted, const unsigned char* key, std::wstring& output)
{
    if (key == nullptr) return NameDecryption::Failed;
    try {
        // Kept per thread: a listing decodes every name of a folder, and the caller's output
        // keeps its capacity from one name to the next.
        thread_local std::string bytes;
        thread_local std::wstring wide;
        if (!DecodeWrittenNameForm(encrypted, bytes)) return NameDecryption::OtherForm;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ key[i % kFileKeySize]);
        const bool decoded = tarvel::platform::DecodeUtf8Strict(bytes, wide);
        OPENSSL_cleanse(bytes.data(), bytes.size());
        if (decoded) output.assign(wide);
        OPENSSL_cleanse(wide.data(), wide.size() * sizeof(wchar_t));
        if (!decoded) return NameDecryption::Failed;
        return NameDecryption::Done;
    } catch (...) {
        return NameDecryption::Failed;
    }
}

bool DecryptFileName(const std::wstring& encrypted, std::wstring& output, const std::vector<char>& key)
{
    if (key.size() < kFileKeySize) return false;
    switch (DecryptWrittenFileName(encrypted, reinterpret_cast<const unsigned char*>(key.data()), output)) {
    case NameDecryption::Done: return true;
    case NameDecryption::Failed: return false;
    case NameDecryption::OtherForm: break;
    }
    std::lock_guard<std::mutex> lock(KeySlotMutex);
    try {
        Utf8Converter converter;
        std::string text;
        if (!converter.WideToUtf8(encrypted, text)) return false;
        ZQ_PD_Base64 base64;
        ByteVec bytes;
        if (!base64.DecodeUrlSafe(text, bytes, 1) || bytes.empty()) return false;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] ^= static_cast<unsigned char>(key[i % kFileKeySize]);
        std::wstring wide;
        if (!converter.Utf8ToWide(std::string(bytes.begin(), bytes.end()), wide)) return false;
        output.swap(wide);
        return true;
    } catch (...) {
        return false;
    }
}
