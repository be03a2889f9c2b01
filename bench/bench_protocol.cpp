// Cost of the device protocol per frame and per session start, beside the bare primitives on
// the same data in the same run:
//   frames/s  decrypt + parse          vs raw EVP_sm4_cbc decryption of the same body
//   frames/s  serialise + encrypt      vs raw EVP_sm4_cbc encryption of the same envelope
//   offers/s  key offer (keygen + SM3 + sign)  vs SM2 signing alone
//   key answers/s  SM2 decryption of a key answer
//   SM2 key generation and signing with a precomputed table of the generator's multiples
//             (EC_GROUP_precompute_mult) vs the same through the same interface without it
// and the key-file derivation that the key cache saves per session.

#include <benchmark/benchmark.h>
// The EC_KEY interface is deprecated in OpenSSL 3.0 but is still the only way to hand key
// generation a group with a precomputed table.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "Tak.Business.pb.h"
#include "Tak.ComDefine.pb.h"
#include "comm-serd/protocol/TakFrameCodec.h"
#include "comm-serd/protocol/TakKeyExchange.h"
#include "comm-serd/protocol/TakSmCrypto.h"

namespace {

const TakKeyExchange::KeyMaterial kMaterial = {
    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10,
    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// An envelope whose serialised form is close to bodyBytes.
Tak::Business::MessageData makeEnvelope(size_t bodyBytes) {
    Tak::Business::MessageData m;
    m.set_strfromuserid("takNetDevice");
    m.set_strtosessionid("takNetLog");
    m.set_nseqid(123456);
    m.set_ndatatype(Tak::ComDefine::PackDataReq);
    m.set_ncreate_time(1733820000123456ull);
    const size_t head = m.ByteSizeLong() + 4;
    m.set_bybusinessdata(std::string(bodyBytes > head ? bodyBytes - head : 0, 'b'));
    return m;
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

void BM_DecryptParse(benchmark::State& state) {
    const std::string plain = makeEnvelope(static_cast<size_t>(state.range(0))).SerializeAsString();
    const std::string frame =
        TakFrameCodec::buildFrame(TakSmCrypto::sm4Encrypt(kMaterial.data(), plain));
    TakFrameCodec codec(64u << 20);
    Tak::Business::MessageData parsed;
    std::string decrypted;
    for (auto _ : state) {
        const TakFrameCodec::Status status =
            codec.append(frame.data(), frame.size(), [&](std::string&& body) {
                if (TakSmCrypto::sm4Decrypt(kMaterial.data(), body, decrypted)) {
                    (void)parsed.ParsePartialFromString(decrypted);
                }
            });
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(parsed.nseqid());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
    state.SetLabel("frames; body " + std::to_string(plain.size()) + " B");
}

void BM_RawSm4CbcDecrypt(benchmark::State& state) {
    const std::string plain = makeEnvelope(static_cast<size_t>(state.range(0))).SerializeAsString();
    const std::string cipher = TakSmCrypto::sm4Encrypt(kMaterial.data(), plain);
    std::string out(cipher.size() + 16, '\0');
    CipherCtx c;
    for (auto _ : state) {
        int len = 0, tail = 0;
        EVP_DecryptInit_ex(c.ctx, EVP_sm4_cbc(), nullptr, kMaterial.data(), kMaterial.data() + 16);
        EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(cipher.data()),
                          static_cast<int>(cipher.size()));
        EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(cipher.size()));
}

void BM_SerializeEncrypt(benchmark::State& state) {
    const Tak::Business::MessageData envelope = makeEnvelope(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        const std::string frame = TakFrameCodec::buildFrame(
            TakSmCrypto::sm4Encrypt(kMaterial.data(), envelope.SerializeAsString()));
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(envelope.ByteSizeLong()));
}

void BM_RawSm4CbcEncrypt(benchmark::State& state) {
    const std::string plain = makeEnvelope(static_cast<size_t>(state.range(0))).SerializeAsString();
    std::string out(plain.size() + 16, '\0');
    CipherCtx c;
    for (auto _ : state) {
        int len = 0, tail = 0;
        EVP_EncryptInit_ex(c.ctx, EVP_sm4_cbc(), nullptr, kMaterial.data(), kMaterial.data() + 16);
        EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(plain.size()));
}

// A key file in a scratch directory, made once for the run and removed at exit.
struct STBenchKeyDir {
    std::string dir;
    std::string file;
    STBenchKeyDir() {
        dir = (std::filesystem::temp_directory_path() / "tak-bench-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) std::abort();
        file = dir + "/scert.dat";
        if (!TakKeyFile::write(file, TakSm2Key::generate())) std::abort();
    }
    ~STBenchKeyDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

const std::string& benchKeyPath() {
    static const STBenchKeyDir keyDir;
    return keyDir.file;
}

void BM_KeyOffer(benchmark::State& state) {
    TakServerKeyCache cache;
    TakSm2Key ephemeral;
    std::string pub, sign;
    for (auto _ : state) {
        const auto status =
            TakKeyExchange::makeKeyOffer(benchKeyPath(), ephemeral, pub, sign, cache);
        if (status != TakKeyExchange::OfferStatus::Signed) state.SkipWithError("no offer");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("offers");
}

void BM_Sm2Sign(benchmark::State& state) {
    const TakSm2Key key = TakSm2Key::generate();
    const TakSmCrypto::Digest digest = TakSmCrypto::sm3("digest");
    TakSm2Key::Signature sig{};
    for (auto _ : state) {
        if (!key.signDigest(digest.data(), sig)) state.SkipWithError("sign failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("signatures");
}

void BM_Sm2KeyGenerate(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(TakSm2Key::generate().get());
    state.SetItemsProcessed(state.iterations());
}

// The key answer's decryption: what the daemon pays per handshake once offers are made ahead.
void BM_Sm2Decrypt(benchmark::State& state) {
    const TakSm2Key key = TakSm2Key::generate();
    TakSm2Key::Point point{};
    if (!key.publicPoint(point)) state.SkipWithError("no point");
    std::string cipher;
    if (!TakSm2Key::encryptTo(point.data(), std::string(32, 'k'), cipher)) {
        state.SkipWithError("encrypt failed");
    }
    std::string plain;
    for (auto _ : state) {
        if (!key.decrypt(cipher, plain)) state.SkipWithError("decrypt failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("key answers");
}

// The same three operations through the EC_KEY interface on an SM2 group with precomputed
// multiples of the generator (EC_GROUP_precompute_mult), the only acceleration OpenSSL 3.0
// offers for a curve without a dedicated implementation. OpenSSL multiplies secret scalars with
// its constant-time ladder, which does not use the table: these show whether that holds here.
struct PrecomputedSm2 {
    PrecomputedSm2() {
        group.reset(EC_GROUP_new_by_curve_name(NID_sm2));
        ok = group && EC_GROUP_precompute_mult(group.get(), nullptr) == 1 &&
             EC_GROUP_have_precompute_mult(group.get()) == 1;
    }
    // A key on the precomputed group, with a fresh secret.
    std::unique_ptr<EC_KEY, decltype(&EC_KEY_free)> generate() const {
        std::unique_ptr<EC_KEY, decltype(&EC_KEY_free)> key(EC_KEY_new(), &EC_KEY_free);
        if (!key || EC_KEY_set_group(key.get(), group.get()) != 1 ||
            EC_KEY_generate_key(key.get()) != 1) {
            key.reset();
        }
        return key;
    }
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group{nullptr, &EC_GROUP_free};
    bool ok = false;
};

void BM_Sm2KeyGeneratePrecomputed(benchmark::State& state) {
    const PrecomputedSm2 sm2;
    if (!sm2.ok) state.SkipWithError("no precomputation");
    for (auto _ : state) {
        auto key = sm2.generate();
        if (!key) state.SkipWithError("generate failed");
        benchmark::DoNotOptimize(key.get());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Sm2KeyGenerateEcKey(benchmark::State& state) {
    // The same interface without the table: isolates the table from the interface.
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2),
                                                              &EC_GROUP_free);
    for (auto _ : state) {
        std::unique_ptr<EC_KEY, decltype(&EC_KEY_free)> key(EC_KEY_new(), &EC_KEY_free);
        if (!key || EC_KEY_set_group(key.get(), group.get()) != 1 ||
            EC_KEY_generate_key(key.get()) != 1) {
            state.SkipWithError("generate failed");
        }
        benchmark::DoNotOptimize(key.get());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Sm2SignPrecomputed(benchmark::State& state) {
    const PrecomputedSm2 sm2;
    auto key = sm2.generate();
    if (!key) state.SkipWithError("no key");
    // A plain ECDSA-shaped signature costs the same multiplication k*G as SM2's; OpenSSL 3.0
    // offers SM2 signing only through EVP, so this stands for the signature's main cost.
    const TakSmCrypto::Digest digest = TakSmCrypto::sm3("digest");
    for (auto _ : state) {
        std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
            ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), key.get()),
            &ECDSA_SIG_free);
        if (!sig) state.SkipWithError("sign failed");
    }
    state.SetItemsProcessed(state.iterations());
}

// What each session paid before the cache: the 65 536-round derivation and the key parse.
void BM_KeyFileReadUncached(benchmark::State& state) {
    TakSm2Key key;
    for (auto _ : state) {
        if (TakKeyFile::read(benchKeyPath(), key) != TakKeyFile::Status::Ok) {
            state.SkipWithError("read failed");
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DecryptParse)->Arg(256)->Arg(4096);
BENCHMARK(BM_RawSm4CbcDecrypt)->Arg(256)->Arg(4096);
BENCHMARK(BM_SerializeEncrypt)->Arg(256)->Arg(4096);
BENCHMARK(BM_RawSm4CbcEncrypt)->Arg(256)->Arg(4096);
BENCHMARK(BM_KeyOffer);
BENCHMARK(BM_Sm2Sign);
BENCHMARK(BM_Sm2KeyGenerate);
BENCHMARK(BM_Sm2Decrypt);
BENCHMARK(BM_Sm2KeyGenerateEcKey);
BENCHMARK(BM_Sm2KeyGeneratePrecomputed);
BENCHMARK(BM_Sm2SignPrecomputed);
BENCHMARK(BM_KeyFileReadUncached)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
