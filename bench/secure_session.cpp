// Seal and open through SecureSession beside raw OpenSSL ChaCha20-Poly1305 over the same
// bytes. Compare bytes_per_second of SecureSessionSealOpen with RawOpenSSLSealOpen at
// each size: the session's checks and nonce record should cost under 10 %.
// EnvelopeJSON reports the extra cost of the envelope's JSON and Base64 on the wire.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "TessaryCore/foundation/SecureRandom.hpp"
#include "TessaryCore/protocol/PairingKeyMaterial.hpp"
#include "TessaryCore/protocol/SecureSession.hpp"

namespace {

using namespace tessary;

struct Keys {
  SessionKeys host, phone;
  Keys() {
    PairingKeyMaterial h, p;
    Bytes salt(32, 1);
    host = SessionKeys::derive(h, p.publicKeyData(), salt, PeerRole::host);
    phone = SessionKeys::derive(p, h.publicKeyData(), salt, PeerRole::client);
  }
};

void SecureSessionSealOpen(benchmark::State& state) {
  Keys keys;
  SecureSession sender(keys.phone), receiver(keys.host, std::size_t{1} << 30);
  Bytes message = SecureRandom::data(std::size_t(state.range(0)));
  for (auto _ : state) {
    Bytes opened = receiver.open(sender.seal(message));
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

// The same work with EVP alone: one fresh nonce, one sealed buffer, one opened buffer.
void RawOpenSSLSealOpen(benchmark::State& state) {
  Keys keys;
  const Bytes& key = keys.phone.outgoing;
  Bytes message = SecureRandom::data(std::size_t(state.range(0)));
  for (auto _ : state) {
    Bytes nonce = SecureRandom::data(12);
    Bytes box(12 + message.size() + 16);
    std::copy(nonce.begin(), nonce.end(), box.begin());
    int length = 0;
    EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(seal, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(seal, box.data() + 12, &length, message.data(), int(message.size()));
    EVP_EncryptFinal_ex(seal, box.data() + 12 + message.size(), &length);
    EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, box.data() + 12 + message.size());
    EVP_CIPHER_CTX_free(seal);

    Bytes opened(message.size());
    EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(open, EVP_chacha20_poly1305(), nullptr, key.data(), box.data());
    EVP_DecryptUpdate(open, opened.data(), &length, box.data() + 12, int(message.size()));
    EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16, box.data() + 12 + message.size());
    if (EVP_DecryptFinal_ex(open, opened.data() + message.size(), &length) != 1) state.SkipWithError("open failed");
    EVP_CIPHER_CTX_free(open);
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

// Seal, envelope JSON out, JSON in, open: what one frame costs end to end.
void EnvelopeJSON(benchmark::State& state) {
  Keys keys;
  SecureSession sender(keys.phone), receiver(keys.host, std::size_t{1} << 30);
  Bytes message = SecureRandom::data(std::size_t(state.range(0)));
  for (auto _ : state) {
    Bytes frame = ProtocolCoding::encode(sender.seal(message));
    Bytes opened = receiver.open(ProtocolCoding::decode<SecureEnvelope>(frame));
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(SecureSessionSealOpen)->Arg(25 * 1024)->Arg(1024 * 1024);
BENCHMARK(RawOpenSSLSealOpen)->Arg(25 * 1024)->Arg(1024 * 1024);
BENCHMARK(EnvelopeJSON)->Arg(25 * 1024)->Arg(1024 * 1024);

}  // namespace
