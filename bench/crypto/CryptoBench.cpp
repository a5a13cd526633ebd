// Cost of the crypto modules (one object per operation, streams, process-wide lock) next to OpenSSL's
// EVP interface on the same data.

#include "Common/crypto/ZQ_PD_Crypto_AES.h"
#include "Common/crypto/ZQ_PD_Crypto_SHA.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>

namespace {

// A fixed 32-byte key and 16-byte IV are shared by all cases, so the module runs and the EVP run
// encrypt the same data.
const ByteVec Key(32, 0x42);
const ByteVec Iv(16, 0x24);

void BM_ModuleAes256CbcEncrypt(benchmark::State& state)
{
    const ByteVec plain(static_cast<size_t>(state.range(0)), 0x5A);
    ByteVec out;
    for (auto _ : state) {
        // The object is built anew in each iteration, so its construction counts toward the time
        // of each operation.
        ZQ_PD_Crypto_AES aes(Key, 2);
        aes.Encrypt(plain, out, Iv);
        benchmark::DoNotOptimize(out.data());
    }
    // Bytes per run are the iteration count times the input size, so the report shows throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ModuleAes256CbcDecrypt(benchmark::State& state)
{
    const ByteVec plain(static_cast<size_t>(state.range(0)), 0x5A);
    ByteVec cipherText, out;
    // The ciphertext is made once, outside the timed loop, so only decryption is measured.
    ZQ_PD_Crypto_AES(Key, 2).Encrypt(plain, cipherText, Iv);
    for (auto _ : state) {
        ZQ_PD_Crypto_AES aes(Key, 2);
        aes.Decrypt(cipherText, out, Iv);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_EvpAes256CbcEncrypt(benchmark::State& state)
{
    const ByteVec plain(static_cast<size_t>(state.range(0)), 0x5A);
    // The output has room for one extra 16-byte block because CBC with EVP's default padding adds
    // up to one block; for 65536 bytes that is 65552.
    ByteVec out(plain.size() + 16);
    for (auto _ : state) {
        // A new context in each iteration matches the module's one object per operation.
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
        int n1 = 0, n2 = 0;
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, Key.data(), Iv.data());
        EVP_EncryptUpdate(ctx.get(), out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ModuleSha256(benchmark::State& state)
{
    const ByteVec data(static_cast<size_t>(state.range(0)), 0x5A);
    ByteVec out;
    for (auto _ : state) {
        ZQ_PD_Crypto_SHA sha;
        sha.Sha256(data, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

} // namespace

// Each case runs at 16 bytes, 4 KiB and 64 KiB; the hash case starts at 32 bytes instead.
BENCHMARK(BM_ModuleAes256CbcEncrypt)->Arg(16)->Arg(4096)->Arg(65536);
BENCHMARK(BM_ModuleAes256CbcDecrypt)->Arg(16)->Arg(4096)->Arg(65536);
BENCHMARK(BM_EvpAes256CbcEncrypt)->Arg(16)->Arg(4096)->Arg(65536);
BENCHMARK(BM_ModuleSha256)->Arg(32)->Arg(4096)->Arg(65536);
// Supplies main, which parses the benchmark flags and runs every registered case.
BENCHMARK_MAIN();
