/*
 * Seals and opens the messages of one session, holding the keys, both counters and the nonce set
 * under a single mutex. Sealing raises the outgoing counter and encrypts; opening tests the
 * counter, the box size and the nonce before it decrypts, and records the message only once it has
 * authenticated.
 */
#include "TessaryCore/protocol/SecureSession.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "TessaryCore/foundation/Crypto.hpp"
#include "TessaryCore/foundation/SecureRandom.hpp"

namespace tessary {

// Open-addressed set of 12-byte nonces, kept at most three quarters full. The hash is keyed per
// session so that a peer cannot aim its nonces at one probe chain.
class SecureSession::NonceHistory {
 public:
  using Nonce = std::array<std::uint8_t, crypto::AEAD::nonceLength>;

  explicit NonceHistory(std::size_t limit) : limit_(limit) {
    Bytes seed = SecureRandom::data(sizeof seed_);
    std::memcpy(&seed_, seed.data(), sizeof seed_);
  }

  bool full() const { return size_ >= limit_; }

  // Linear probing from the hashed slot; the first unused slot proves absence. It ends because
  // insert keeps at least a quarter of the slots unused.
  bool contains(const Nonce& nonce) const {
    if (slots_.empty()) return false;
    for (std::size_t i = hash(nonce) & mask();; i = (i + 1) & mask()) {
      if (!slots_[i].used) return false;
      if (slots_[i].nonce == nonce) return true;
    }
  }

  // The caller has checked `contains` and `full`.
  void insert(const Nonce& nonce) {
    // With 256 slots the 192nd nonce still fits (768 > 768 is false) and the 193rd doubles the
    // table. An empty table grows here too, before place needs a mask.
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    place(nonce);
    ++size_;
  }

 private:
  struct Slot {
    Nonce nonce{};
    bool used = false;
  };

  // Valid only for a power-of-two size, which grow keeps by doubling from 256.
  std::size_t mask() const { return slots_.size() - 1; }

  // All 12 nonce bytes enter the hash: eight through a, the last four through b, copied into both
  // halves of a 64-bit word.
  std::size_t hash(const Nonce& nonce) const {
    std::uint64_t a = 0;
    std::uint32_t b = 0;
    std::memcpy(&a, nonce.data(), 8);
    std::memcpy(&b, nonce.data() + 8, 4);
    std::uint64_t x = a ^ seed_ ^ (std::uint64_t{b} << 32 | b) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 30, x *= 0xBF58476D1CE4E5B9ull;  // splitmix64 finaliser
    x ^= x >> 27, x *= 0x94D049BB133111EBull;
    return static_cast<std::size_t>(x ^ (x >> 31));
  }

  void place(const Nonce& nonce) {
    std::size_t i = hash(nonce) & mask();
    while (slots_[i].used) i = (i + 1) & mask();
    slots_[i] = Slot{nonce, true};
  }

  // Every nonce is placed again since its slot depends on the mask. size_ stays as it is because
  // place does not count.
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 256 : old.size() * 2, Slot{});
    for (const Slot& s : old)
      if (s.used) place(s.nonce);
  }

  std::size_t limit_;
  std::size_t size_ = 0;
  std::uint64_t seed_ = 0;
  std::vector<Slot> slots_;
};

SecureSession::SecureSession(const SessionKeys& keys, std::size_t nonceHistoryLimit)
    : outgoingKey_(keys.outgoing), incomingKey_(keys.incoming),
      nonces_(std::make_unique<NonceHistory>(nonceHistoryLimit)) {}

// Defined here because unique_ptr needs the complete NonceHistory, which the header only declares.
SecureSession::~SecureSession() {
  secureWipe(outgoingKey_);
  secureWipe(incomingKey_);
}

std::uint64_t SecureSession::outgoingCounter() const {
  std::lock_guard lock(mutex_);
  return outgoingCounter_;
}

void SecureSession::setOutgoingCounter(std::uint64_t value) {
  std::lock_guard lock(mutex_);
  outgoingCounter_ = value;
}

std::optional<std::uint64_t> SecureSession::lastIncomingCounter() const {
  std::lock_guard lock(mutex_);
  return lastIncomingCounter_;
}

void SecureSession::setLastIncomingCounter(std::optional<std::uint64_t> value) {
  std::lock_guard lock(mutex_);
  lastIncomingCounter_ = value;
}

bool SecureSession::nonceHistoryFull() const {
  std::lock_guard lock(mutex_);
  return nonces_->full();
}

SecureEnvelope SecureSession::seal(const Bytes& plaintext, const Bytes& associatedData) {
  std::lock_guard lock(mutex_);
  // Stops before the increment would wrap to 0. A new session's first envelope carries 1.
  if (outgoingCounter_ == std::numeric_limits<std::uint64_t>::max())
    throw Error<SecureSessionError>(SecureSessionError::malformedEnvelope);
  std::uint64_t counter = ++outgoingCounter_;  // used even if sealing fails below
  Bytes nonce = SecureRandom::data(crypto::AEAD::nonceLength);
  return SecureEnvelope{counter, crypto::AEAD::seal(outgoingKey_, nonce, plaintext, associatedData)};
}

Bytes SecureSession::open(const SecureEnvelope& envelope, const Bytes& associatedData) {
  std::lock_guard lock(mutex_);
  // With no counter accepted yet, any value passes, 0 included.
  if (lastIncomingCounter_ && envelope.counter <= *lastIncomingCounter_)
    throw Error<SecureSessionError>(SecureSessionError::replayDetected);
  // Also guards the copy below, which reads 12 bytes. A box of exactly 28 bytes holds an empty
  // plaintext.
  if (envelope.sealedBox.size() < crypto::AEAD::nonceLength + crypto::AEAD::tagLength)
    throw Error<SecureSessionError>(SecureSessionError::malformedEnvelope);
  NonceHistory::Nonce nonce;
  std::memcpy(nonce.data(), envelope.sealedBox.data(), nonce.size());
  // Tested before full(), so a repeated nonce counts as a replay even when the history is full.
  if (nonces_->contains(nonce)) throw Error<SecureSessionError>(SecureSessionError::replayDetected);
  if (nonces_->full()) throw Error<SecureSessionError>(SecureSessionError::nonceHistoryFull);
  auto plaintext = crypto::AEAD::open(incomingKey_, envelope.sealedBox, associatedData);
  if (!plaintext) throw CryptoError("ChaCha20-Poly1305 authentication failed");
  // Recorded only after authentication, so forged boxes neither use up the history nor move the
  // counter.
  nonces_->insert(nonce);
  lastIncomingCounter_ = envelope.counter;
  return std::move(*plaintext);
}

}  // namespace tessary
