// platform/com/rpc_crypto.cpp - nonces, MACs, key exchange, key derivation, frame sealing
//
// Beneath: OpenSSL 3. Algorithms are fetched once (fetched objects may be shared by
//   threads); contexts belong to one caller.
// Security: every library call's result is checked through `succeeded`, which is also
//   where tests inject failures; secrets are cleansed when dropped.

#include "platform/com/rpc_crypto_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/com/com_error.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform::com::detail {
namespace {

// Shared by all threads, so an armed fault hits whichever thread makes the nth counted call. A
// chain of library calls joined by && inside one `succeeded` counts once.
std::atomic<int> gCryptoFault{0}; // test seam: calls left before one fails

const HRESULT kCryptoFailed = HRESULT_FROM_WIN32(RPC_S_SEC_PKG_ERROR);

// True when the library call reported success (and no injected fault hit it).
bool succeeded(bool called, const char *what) {
  // The exchange loop makes each call take exactly one count, and `left` ends up holding the value
  // before the decrement. Armed with 3, the counter goes 3, 2, 1, 0 over three calls; the third
  // sees `left` == 1 and fails, and later calls see 0 and pass.
  int left = gCryptoFault.load();
  while (left > 0 && !gCryptoFault.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1)
    called = false;
  // The library's call has already run when a fault is injected, so callers must clean up as after
  // a real success.
  if (!called)
    diagnostic(std::string("com: rpc: crypto: ") + what + " failed");
  return called;
}

// Fetched once, on first use; the initialisation of a function's static is thread-safe. The
// algorithm is kept for the life of the process.
EVP_MAC *hmacAlgorithm() {
  static EVP_MAC *algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return algorithm;
}

EVP_KDF *hkdfAlgorithm() {
  static EVP_KDF *algorithm = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return algorithm;
}

// Frees the context on every return path; freeing null does nothing, so a failed allocation needs
// no separate case. Must not be copied, or the context would be freed twice.
struct MacContext {
  EVP_MAC_CTX *context;
  ~MacContext() { EVP_MAC_CTX_free(context); }
};
struct KdfContext {
  EVP_KDF_CTX *context;
  ~KdfContext() { EVP_KDF_CTX_free(context); }
};
struct KeyContext {
  EVP_PKEY_CTX *context;
  ~KeyContext() { EVP_PKEY_CTX_free(context); }
};

// The caller gets one shared code and a general text; the name of the failing call goes only to
// the diagnostic that `succeeded` writes.
Failure cryptoFailure(const char *what) {
  return fail(kCryptoFailed, std::string("rpc: crypto: ") + what);
}

} // namespace

int failCryptoCall(int nth) { return gCryptoFault.exchange(nth); }

// ORs all the bytes without stopping early, so the time taken does not tell where a key's first
// non-zero byte lies. An empty span counts as all zero.
bool isAllZero(std::span<const std::uint8_t> bytes) {
  std::uint8_t any = 0;
  for (auto byte : bytes)
    any |= byte;
  return any == 0;
}

namespace {

// `mutex` guards both `running` and `exiting`. Once set, `exiting` is not cleared again.
struct CryptoWorkers {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
  bool exiting = false;
};

// How long the exit waits for running work; a handshake stuck on its peer is not waited out.
constexpr auto kExitWait = std::chrono::seconds(2);

CryptoWorkers &cryptoWorkers() {
  // Never destroyed: detached threads may still look at it while the process ends.
  static CryptoWorkers *workers = [] {
    auto *made = new CryptoWorkers();
    // Registered after the library's own exit handler, so it runs before that one.
    OPENSSL_init_crypto(0, nullptr);
    // Exit handlers run in reverse order of registration, so this wait comes before the library's
    // clean-up only because the library was initialised first.
    std::atexit([] {
      CryptoWorkers &all = cryptoWorkers();
      std::unique_lock lock(all.mutex);
      // Set under the same lock that admits work, so each stretch is either counted before the
      // wait starts or refused.
      all.exiting = true;
      // Waiting releases the lock, which lets ending work count itself out. With two stretches
      // running, the second to end brings `running` to 0 and wakes the exit; after the time limit
      // the exit goes on regardless.
      all.idle.wait_for(lock, kExitWait, [&] { return all.running == 0; });
    });
    return made;
  }();
  return *workers;
}

} // namespace

// The creator must check `admitted` before touching the library, and keep the object alive until
// its last use of it.
CryptoWork::CryptoWork() {
  CryptoWorkers &all = cryptoWorkers();
  std::lock_guard lock(all.mutex);
  admitted_ = !all.exiting;
  if (admitted_)
    ++all.running;
}

// Refused work was not counted, so it must not be subtracted; otherwise `running` would drop too
// far and the exit would not see 0.
CryptoWork::~CryptoWork() {
  if (!admitted_)
    return;
  CryptoWorkers &all = cryptoWorkers();
  std::lock_guard lock(all.mutex);
  if (--all.running == 0)
    all.idle.notify_all();
}

// The local `work` outlives the call to OPENSSL_thread_stop, so an exit that begins meanwhile
// waits for it.
void releaseThreadCrypto() {
  CryptoWork work;
  if (work.admitted())
    OPENSSL_thread_stop();
}

Result<Nonce> newNonce() {
  Nonce nonce{};
  if (!succeeded(RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) == 1, "RAND_bytes") ||
      isAllZero(nonce))
    return cryptoFailure("no random nonce");
  return nonce;
}

Result<Mac> hmac(const Key &key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  // The list's backing array lives until the caller's full expression ends, so the span stays
  // valid throughout the call.
  return hmac(key, std::span<const std::span<const std::uint8_t>>(parts.begin(), parts.size()));
}

Result<Mac> hmac(const Key &key, std::span<const std::span<const std::uint8_t>> parts) {
  if (key.empty() || isAllZero(key))
    return cryptoFailure("HMAC without a key");
  MacContext holder{EVP_MAC_CTX_new(hmacAlgorithm())};
  if (!succeeded(holder.context != nullptr, "EVP_MAC_CTX_new"))
    return cryptoFailure("HMAC");
  // A writable array because the parameter constructor takes a non-const pointer; length 0 makes
  // it measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!succeeded(EVP_MAC_init(holder.context, key.data(), key.size(), params) == 1, "EVP_MAC_init"))
    return cryptoFailure("HMAC");
  // The parts are run together with no separators: "ab" then "c" gives the same MAC as "a" then
  // "bc". Where the division matters, callers must fix the lengths or include them.
  for (const auto &part : parts)
    if (EVP_MAC_update(holder.context, part.data(), part.size()) != 1)
      return cryptoFailure("HMAC");
  Mac out{};
  size_t written = 0;
  if (!succeeded(EVP_MAC_final(holder.context, out.data(), &written, out.size()) == 1 &&
                     written == out.size(),
                 "EVP_MAC_final"))
    return cryptoFailure("HMAC");
  return out;
}

bool equalMacs(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Only the length check can return early. CRYPTO_memcmp takes the same time wherever the bytes
  // differ, so a peer cannot learn how much of a guessed MAC was right.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<Key> deriveKey(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                      std::string_view label, size_t size) {
  if (secret.empty() || isAllZero(secret))
    return cryptoFailure("key derivation from nothing");
  KdfContext holder{EVP_KDF_CTX_new(hkdfAlgorithm())};
  if (!succeeded(holder.context != nullptr, "EVP_KDF_CTX_new"))
    return cryptoFailure("key derivation");
  char digest[] = "SHA256";
  // The casts only satisfy the constructors' signatures; the inputs are read, not written. `label`
  // separates uses: the same secret and salt with another label gives an unrelated key.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t *>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<std::uint8_t *>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(label.data()),
                                        label.size()),
      OSSL_PARAM_construct_end()};
  Key out(size);
  // HKDF-SHA256 yields at most 255 * 32 = 8160 bytes, and a larger `size` fails here. A `size` of
  // 0 fails too, since an empty output counts as all zero.
  if (!succeeded(EVP_KDF_derive(holder.context, out.data(), out.size(), params) == 1,
                 "EVP_KDF_derive") ||
      isAllZero(out)) {
    // After an injected fault the buffer holds a really derived key, and a vector does not wipe
    // its memory when freed.
    OPENSSL_cleanse(out.data(), out.size());
    return cryptoFailure("key derivation");
  }
  return out;
}

// Defined here so that the header needs no OpenSSL types. Owns the private key.
struct KeyExchange::State {
  EVP_PKEY *key = nullptr;
  ~State() { EVP_PKEY_free(key); }
};

// These members are defaulted here, not in the header, because destroying the unique_ptr needs the
// complete `State`.
KeyExchange::KeyExchange() = default;
KeyExchange::KeyExchange(KeyExchange &&) noexcept = default;
KeyExchange &KeyExchange::operator=(KeyExchange &&) noexcept = default;
KeyExchange::~KeyExchange() = default;

Result<KeyExchange> KeyExchange::create() {
  KeyExchange exchange;
  exchange.state_ = std::make_unique<State>();
  KeyContext holder{EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr)};
  if (!succeeded(holder.context != nullptr && EVP_PKEY_keygen_init(holder.context) == 1 &&
                     EVP_PKEY_keygen(holder.context, &exchange.state_->key) == 1,
                 "X25519 key generation"))
    return cryptoFailure("key exchange");
  // Holds the buffer's capacity on the way in and the bytes written on the way out, hence the
  // comparison afterwards.
  size_t size = exchange.public_.size();
  if (!succeeded(
          EVP_PKEY_get_raw_public_key(exchange.state_->key, exchange.public_.data(), &size) == 1 &&
              size == exchange.public_.size(),
          "X25519 public key"))
    return cryptoFailure("key exchange");
  return exchange;
}

Result<Key> KeyExchange::sharedSecret(std::span<const std::uint8_t> peerPublic) const {
  // `state_` is null in a default-constructed or moved-from object, so only one that came from
  // `create` can derive.
  if (!state_ || peerPublic.size() != kPublicKeyBytes)
    return cryptoFailure("key exchange without keys");
  EVP_PKEY *peer =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peerHolder(peer, &EVP_PKEY_free);
  // A peer key the library rejects leaves the context null, so it ends in the same failure as the
  // steps below.
  KeyContext holder{peer ? EVP_PKEY_CTX_new(state_->key, nullptr) : nullptr};
  Key secret(32);
  size_t size = secret.size();
  if (!succeeded(holder.context != nullptr && EVP_PKEY_derive_init(holder.context) == 1 &&
                     EVP_PKEY_derive_set_peer(holder.context, peer) == 1 &&
                     EVP_PKEY_derive(holder.context, secret.data(), &size) == 1 &&
                     size == secret.size(),
                 "X25519 derivation") ||
      isAllZero(secret))
    return cryptoFailure("key exchange"); // a low-order key gives an all-zero secret
  return secret;
}

FrameCipher::FrameCipher() = default;

FrameCipher::~FrameCipher() {
  // Freeing the context also clears the key schedule inside it; the nonce base is a plain member
  // and has to be wiped by hand.
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(context_));
  OPENSSL_cleanse(ivBase_.data(), ivBase_.size());
}

HRESULT FrameCipher::init(std::span<const std::uint8_t> material) {
  // Exactly 32 + 12 = 44 bytes: the first 32 are the key, the last 12 the nonce base.
  if (material.size() != kCipherKeyBytes + kCipherIvBytes)
    return kCryptoFailed;
  auto key = material.first(kCipherKeyBytes);
  auto iv = material.subspan(kCipherKeyBytes);
  if (isAllZero(key) || isAllZero(iv))
    return kCryptoFailed;
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  // The null IV leaves the nonce to be set for each frame, and -1 leaves the direction open:
  // `seal` or `open` chooses it when it starts a frame.
  if (!succeeded(context != nullptr && EVP_CipherInit_ex(context, EVP_aes_256_gcm(), nullptr,
                                                         key.data(), nullptr, -1) == 1,
                 "AES-256-GCM key set-up")) {
    EVP_CIPHER_CTX_free(context);
    return kCryptoFailed;
  }
  // The old context is dropped only once the new one is keyed, so a failed `init` leaves the
  // cipher as it was.
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(context_));
  context_ = context;
  std::copy(iv.begin(), iv.end(), ivBase_.begin());
  return S_OK;
}

void FrameCipher::nonceFor(std::uint64_t sequence, std::uint8_t *nonce) const {
  std::copy(ivBase_.begin(), ivBase_.end(), nonce);
  // XORs the sequence, big-endian, into the last 8 of the 12 bytes. Sequence 0x0102 changes byte
  // 11 by 0x02 and byte 10 by 0x01, and the first 4 bytes stay those of the base. Distinct
  // sequences give distinct nonces, but nothing here remembers used ones: a caller must not seal
  // twice under one number.
  for (int i = 0; i < 8; ++i)
    nonce[kCipherIvBytes - 1 - i] ^= static_cast<std::uint8_t>(sequence >> (8 * i));
}

HRESULT FrameCipher::seal(std::uint64_t sequence, std::span<const std::uint8_t> associated,
                          std::span<const std::uint8_t> plain, std::uint8_t *out,
                          std::uint8_t *tag) {
  // Wraps the single span as a list of one, so both forms share the same sealing code.
  return seal(sequence, associated, std::span<const std::span<const std::uint8_t>>(&plain, 1), out,
              tag);
}

HRESULT FrameCipher::seal(std::uint64_t sequence, std::span<const std::uint8_t> associated,
                          std::span<const std::span<const std::uint8_t>> plain, std::uint8_t *out,
                          std::uint8_t *tag) {
  auto *context = static_cast<EVP_CIPHER_CTX *>(context_);
  if (!context)
    return kCryptoFailed;
  std::uint8_t nonce[kCipherIvBytes];
  nonceFor(sequence, nonce);
  int written = 0;
  // Null cipher and key keep the schedule made by `init`; only the nonce and direction change.
  // This alters the shared context, so one object must not serve two calls at once. An update with
  // a null output feeds in the associated data, which must precede the text.
  bool good = EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce) == 1 &&
              EVP_EncryptUpdate(context, nullptr, &written, associated.data(),
                                static_cast<int>(associated.size())) == 1;
  size_t at = 0;
  // GCM output is as long as its input, so `at` advances by each part's size. Parts of 10, 0 and 5
  // bytes fill `out` at 0 to 9, then 10 to 14.
  for (const auto &part : plain) {
    if (!good || part.empty())
      continue;
    good = EVP_EncryptUpdate(context, out + at, &written, part.data(),
                             static_cast<int>(part.size())) == 1;
    at += part.size();
  }
  // The tag exists only after the final step, which itself adds no bytes in GCM. On failure `out`
  // may be partly written and must not be used.
  good = good && EVP_EncryptFinal_ex(context, out + at, &written) == 1 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  return succeeded(good, "AES-256-GCM seal") ? S_OK : kCryptoFailed;
}

HRESULT FrameCipher::open(std::uint64_t sequence, std::span<const std::uint8_t> associated,
                          std::span<std::uint8_t> data, const std::uint8_t *tag) {
  auto *context = static_cast<EVP_CIPHER_CTX *>(context_);
  if (!context)
    return kCryptoFailed;
  std::uint8_t nonce[kCipherIvBytes];
  nonceFor(sequence, nonce);
  std::uint8_t expected[kTagBytes];
  // Copied because the control call takes a non-const pointer.
  std::copy(tag, tag + kTagBytes, expected);
  int written = 0;
  // The text is decrypted in place before its tag is verified, so `data` must be ignored unless
  // S_OK is returned. An empty frame skips the second update, because a null output pointer would
  // mean associated data. The expected tag has to be set before the final step compares it.
  bool prepared = EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce) == 1 &&
                  EVP_DecryptUpdate(context, nullptr, &written, associated.data(),
                                    static_cast<int>(associated.size())) == 1 &&
                  (data.empty() || EVP_DecryptUpdate(context, data.data(), &written, data.data(),
                                                     static_cast<int>(data.size())) == 1) &&
                  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kTagBytes, expected) == 1;
  if (!succeeded(prepared, "AES-256-GCM open"))
    return kCryptoFailed;
  // A tag that does not match is the peer's doing, not the library's.
  if (EVP_DecryptFinal_ex(context, data.data() + data.size(), &written) != 1)
    return RPC_E_INVALID_DATA;
  return S_OK;
}

} // namespace platform::com::detail
