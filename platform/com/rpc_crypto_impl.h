// platform/com/rpc_crypto_impl.h - the cryptography of RPC connections, every step checked
//
// Random nonces, HMAC-SHA256, an ephemeral X25519 key exchange, HKDF-SHA256 key
// derivation and the AES-256-GCM sealing of frames on private connections. Each call
// into the crypto library is checked: a failure is returned, never a zero-filled
// result, and no MAC or cipher is ever keyed with an empty or all-zero key (or an
// all-zero nonce base). Tests make the nth crypto call fail (failCryptoCall).
// Beneath: OpenSSL 3 (EVP_MAC, EVP_PKEY, EVP_KDF, EVP_CIPHER, RAND_bytes).
// Included only from platform/com.
#pragma once

#include "platform/base/result.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace platform::com::detail {

inline constexpr size_t kNonceBytes = 32;
inline constexpr size_t kMacBytes = 32;
inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kCipherKeyBytes = 32;
inline constexpr size_t kCipherIvBytes = 12;
inline constexpr size_t kTagBytes = 16;

using Mac = std::array<std::uint8_t, kMacBytes>;
using Nonce = std::array<std::uint8_t, kNonceBytes>;
using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
using Key = std::vector<std::uint8_t>;

// Test seam: the nth crypto call from now on fails, once (0: none fail). Returns how
// many calls the previous setting still had to wait (0: it fired, or none was set).
int failCryptoCall(int nth);

bool isAllZero(std::span<const std::uint8_t> bytes);

// A stretch of crypto work on a detached thread (a connection's handshake, the freeing
// of its thread's state). The process's exit waits a little for such work to end before
// the library's own clean-up runs, and admits no new stretch once it is exiting: the
// clean-up frees what the threads use.
class CryptoWork {
public:
  CryptoWork();
  ~CryptoWork();
  CryptoWork(const CryptoWork &) = delete;
  CryptoWork &operator=(const CryptoWork &) = delete;
  bool admitted() const { return admitted_; }

private:
  bool admitted_;
};

// Frees the calling thread's crypto state (random generators, error queue) now, not at
// the thread's end: a connection's thread may still be ending while its process exits,
// and the library's own clean-up then loses what the thread held. Used again, the state
// is made afresh. Does nothing once the process is exiting.
void releaseThreadCrypto();

// A fresh random nonce; fails when the random source does.
Result<Nonce> newNonce();

// HMAC-SHA256 over the parts in order; fails for an empty or all-zero key.
Result<Mac> hmac(const Key &key, std::initializer_list<std::span<const std::uint8_t>> parts);
Result<Mac> hmac(const Key &key, std::span<const std::span<const std::uint8_t>> parts);
bool equalMacs(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// HKDF-SHA256 of `size` bytes; fails for all-zero input key material or output.
Result<Key> deriveKey(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                      std::string_view label, size_t size);

// One side of an ephemeral X25519 exchange.
class KeyExchange {
public:
  KeyExchange();
  KeyExchange(KeyExchange &&) noexcept;
  KeyExchange &operator=(KeyExchange &&) noexcept;
  ~KeyExchange();
  static Result<KeyExchange> create();
  const PublicKey &publicKey() const { return public_; }
  // The shared secret with the peer's public key; fails for a low-order peer key.
  Result<Key> sharedSecret(std::span<const std::uint8_t> peerPublic) const;

private:
  struct State;
  std::unique_ptr<State> state_;
  PublicKey public_{};
};

// AES-256-GCM for one direction of a connection: key and nonce base come from the key
// exchange; frame n is sealed under the nonce base XOR n, so no nonce repeats.
class FrameCipher {
public:
  FrameCipher();
  FrameCipher(const FrameCipher &) = delete;
  FrameCipher &operator=(const FrameCipher &) = delete;
  ~FrameCipher();
  // `material` holds the key and then the nonce base (kCipherKeyBytes + kCipherIvBytes).
  HRESULT init(std::span<const std::uint8_t> material);
  bool ready() const { return context_ != nullptr; }
  // Encrypts `plain` into `out` (same size, may be the same place) and writes the tag.
  HRESULT seal(std::uint64_t sequence, std::span<const std::uint8_t> associated,
               std::span<const std::uint8_t> plain, std::uint8_t *out, std::uint8_t *tag);
  // The same for a plain text in pieces; `out` takes their whole size.
  HRESULT seal(std::uint64_t sequence, std::span<const std::uint8_t> associated,
               std::span<const std::span<const std::uint8_t>> plain, std::uint8_t *out,
               std::uint8_t *tag);
  // Decrypts `data` in place; fails when the tag does not match.
  HRESULT open(std::uint64_t sequence, std::span<const std::uint8_t> associated,
               std::span<std::uint8_t> data, const std::uint8_t *tag);

private:
  void nonceFor(std::uint64_t sequence, std::uint8_t *nonce) const;
  void *context_ = nullptr; // EVP_CIPHER_CTX, keyed once
  std::array<std::uint8_t, kCipherIvBytes> ivBase_{};
};

} // namespace platform::com::detail
