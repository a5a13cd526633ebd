// Content crypto throughput: the per-call keystream, the per-file keystream and, as the yardstick,
// OpenSSL's own AES-256-CTR over the same buffer. Figures are bytes per second on one core.

#include "drive/format/FileCrypto.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace {

ByteVec TestKey()
{
    ByteVec key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0x3D + 11 * i);
    return key;
}

std::vector<unsigned char> Buffer(size_t size)
{
    std::vector<unsigned char> b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(i * 131);
    return b;
}

// An offset that is not a multiple of 4096, so the wrap is part of every run.
constexpr int64_t kOffset = 1000;

void BM_CryptFileContent(benchmark::State& state)
{
    const ByteVec key = TestKey();
    ByteVec data = Buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        if (!CryptFileContent(key, data, kOffset)) state.SkipWithError("CryptFileContent failed");
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_FileKeystreamApply(benchmark::State& state)
{
    const FileKeystream stream(TestKey());
    std::vector<unsigned char> data = Buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        if (!stream.Apply(data.data(), data.size(), kOffset)) state.SkipWithError("Apply failed");
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The per-file form including its one-time set-up, as paid by a file opened for a single read.
void BM_FileKeystreamBuildAndApply(benchmark::State& state)
{
    const ByteVec key = TestKey();
    std::vector<unsigned char> data = Buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        const FileKeystream stream(key);
        if (!stream.Apply(data.data(), data.size(), kOffset)) state.SkipWithError("Apply failed");
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSslAes256Ctr(benchmark::State& state)
{
    const ByteVec key = TestKey();
    const unsigned char iv[16] = {0xe5, 0x91, 0x3c, 0x7a, 0x0f, 0xb6, 0x58, 0x2d};
    std::vector<unsigned char> data = Buffer(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> out(data.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n = 0;
        if (EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv) != 1 ||
            EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) != 1)
            state.SkipWithError("EVP failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(BM_CryptFileContent)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_FileKeystreamApply)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_FileKeystreamBuildAndApply)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_OpenSslAes256Ctr)->Arg(4 << 10)->Arg(1 << 20);

BENCHMARK_MAIN();
