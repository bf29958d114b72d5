// Sealed envelopes with AES-256-GCM (OpenSSL EVP): nonce | ciphertext | tag.
#include "hushpost/envelope.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "hushpost/random.hpp"

namespace hushpost::crypto {

namespace {

// Encrypts and decrypts envelopes, either whole or, for opening, piece by piece through
// EnvelopeOpener. Each operation keys its own cipher context first, gives it the nonce in a second
// init, then feeds the associated data and the body before dealing with the tag. Sealing draws a
// random nonce for each envelope, and opening needs the same key and associated data.
// EnvelopeOpener puts plaintext in the caller's buffer before the tag is checked, so that buffer
// may be used only once finish has succeeded.
constexpr std::size_t KEY_LEN = 32;
// NIST SP 800-38D: at most 2^39 - 256 bits of plaintext under one nonce.
constexpr std::uint64_t GCM_MAX_PLAINTEXT = (std::uint64_t{1} << 36) - 32;
// EVP lengths are ints; longer inputs go through in pieces of this size.
constexpr std::size_t MAX_UPDATE = std::size_t{1} << 30;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

tl::unexpected<std::string> fail(const char* text) { return tl::unexpected(std::string(text)); }

// Fetched once: an implicit fetch on every init costs a provider lookup under a lock.
const EVP_CIPHER* aes_256_gcm() {
  // The handle is shared by all callers and kept for the life of the process, so nobody may free
  // it. If the fetch fails, the library's built-in handle serves instead.
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched != nullptr ? fetched : EVP_aes_256_gcm();
  }();
  return cipher;
}

// Sets key and direction but no nonce, which callers supply in a later init that leaves both in
// place. A context that cannot be allocated is also reported as an invalid key.
Result<CipherCtx> keyed_cipher(ByteView key, bool encrypt) {
  if (key.size() != KEY_LEN) return fail("invalid key");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), aes_256_gcm(), nullptr, key.data(), nullptr,
                                encrypt ? 1 : 0) != 1) {
    return fail("invalid key");
  }
  return ctx;
}

// Feeds `in` to the cipher; out == nullptr feeds it as associated data.
bool cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, ByteView in) {
  const std::uint8_t* src = in.data();
  std::size_t left = in.size();
  // Empty input makes no EVP call at all. An input of 2^31 + 5 bytes takes three: 2^30, 2^30 and 5
  // bytes, each of which fits an int.
  while (left > 0) {
    const std::size_t piece = std::min(left, MAX_UPDATE);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, src, static_cast<int>(piece)) != 1) return false;
    // Associated data produces no output, so its null pointer must stay null for the next piece.
    if (out != nullptr) out += written;
    src += piece;
    left -= piece;
  }
  return true;
}

// Checks in the order the errors are reported: key, nonce, plaintext length; then
// encrypts straight into `out` (exactly plaintext.size() + ENVELOPE_OVERHEAD bytes),
// which `make_out` provides only once the checks have passed.
template <class MakeOut>
auto seal(ByteView key, ByteView aad, ByteView plaintext, MakeOut make_out)
    -> Result<decltype(make_out())> {
  Result<CipherCtx> ctx = keyed_cipher(key, true);
  if (!ctx) return tl::unexpected(ctx.error());
  std::array<std::uint8_t, NONCE_LEN> nonce{};
  if (!fill_random(nonce)) return fail("rng failed");
  if (plaintext.size() > GCM_MAX_PLAINTEXT) return fail("encryption failed");

  auto result = make_out();
  // The result is either an owned buffer or a view of the caller's memory; the span lets the code
  // below write to both alike.
  std::span<std::uint8_t> out(result);
  EVP_CIPHER_CTX* c = ctx->get();
  std::uint8_t* body = out.data() + NONCE_LEN;
  std::uint8_t* tag = body + plaintext.size();
  int final_len = 0;
  std::memcpy(out.data(), nonce.data(), NONCE_LEN);
  // The -1 keeps the direction chosen with the key. The tag exists only after the final call, and
  // since GCM's final call writes no bytes, the tag's place can serve as its output pointer.
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce.data(), -1) != 1 ||
      !cipher_update(c, nullptr, aad) || !cipher_update(c, body, plaintext) ||
      EVP_CipherFinal_ex(c, tag, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_LEN), tag) != 1) {
    return fail("encryption failed");
  }
  return result;
}

// Decrypts the envelope's body into `out` (envelope.size() - ENVELOPE_OVERHEAD bytes) and
// checks the tag; on any failure `out` is wiped, so no unauthenticated byte survives.
Result<void> open_into(EVP_CIPHER_CTX* c, ByteView aad, ByteView envelope,
                       std::span<std::uint8_t> out) {
  // The caller must already have checked that the envelope holds at least ENVELOPE_OVERHEAD bytes,
  // or the subtraction for the body would wrap.
  const ByteView nonce = envelope.first(NONCE_LEN);
  const ByteView body = envelope.subspan(NONCE_LEN, envelope.size() - ENVELOPE_OVERHEAD);
  std::array<std::uint8_t, TAG_LEN> tag{};
  // Copied because the ctrl call takes a non-const pointer.
  std::memcpy(tag.data(), envelope.data() + envelope.size() - TAG_LEN, TAG_LEN);
  int final_len = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce.data(), -1) != 1 ||
      !cipher_update(c, nullptr, aad) || !cipher_update(c, out.data(), body) ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_LEN), tag.data()) != 1 ||
      EVP_CipherFinal_ex(c, out.data() + out.size(), &final_len) != 1) {
    // A plain memset before giving up the buffer could be optimised away; OPENSSL_cleanse is not.
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    return fail("decryption failed");
  }
  return {};
}

}  // namespace

// Ties a chunk to its drop and position, so opening it under another key or index fails the tag
// check. Drop key "abc" with index 7 gives "hushpost:chunk:abc:7"; changing this format makes
// chunks sealed with it impossible to open.
std::string chunk_aad(std::string_view drop_key, std::uint32_t index) {
  std::string aad = "hushpost:chunk:";
  aad += drop_key;
  aad += ':';
  aad += std::to_string(index);
  return aad;
}

Result<Bytes> seal_with_aad(ByteView key, ByteView aad, ByteView plaintext) {
  // The lambda runs inside seal after its checks, so a rejected key or length allocates no output.
  return seal(key, aad, plaintext, [&] { return Bytes(plaintext.size() + ENVELOPE_OVERHEAD); });
}

// If encryption fails midway, the caller's buffer may already hold the nonce and some ciphertext.
Result<void> seal_with_aad_into(ByteView key, ByteView aad, ByteView plaintext,
                                std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + ENVELOPE_OVERHEAD) {
    return fail("output buffer has the wrong size");
  }
  Result<std::span<std::uint8_t>> sealed = seal(key, aad, plaintext, [&] { return out; });
  if (!sealed) return tl::unexpected(sealed.error());
  return {};
}

Result<Bytes> open_with_aad(ByteView key, ByteView aad, ByteView envelope) {
  // Guards the subtraction below against wrapping. An envelope of exactly ENVELOPE_OVERHEAD bytes
  // passes, and opens to an empty plaintext if its tag matches.
  if (envelope.size() < ENVELOPE_OVERHEAD) return fail("ciphertext too small");
  Result<CipherCtx> ctx = keyed_cipher(key, false);
  if (!ctx) return tl::unexpected(ctx.error());
  Bytes plaintext(envelope.size() - ENVELOPE_OVERHEAD);
  Result<void> opened = open_into(ctx->get(), aad, envelope, plaintext);
  if (!opened) return tl::unexpected(opened.error());
  return plaintext;
}

// Size and key errors leave the output untouched, while a failed decryption wipes it.
Result<void> open_with_aad_into(ByteView key, ByteView aad, ByteView envelope,
                                std::span<std::uint8_t> out) {
  if (envelope.size() < ENVELOPE_OVERHEAD) return fail("ciphertext too small");
  if (out.size() != envelope.size() - ENVELOPE_OVERHEAD) {
    return fail("output buffer has the wrong size");
  }
  Result<CipherCtx> ctx = keyed_cipher(key, false);
  if (!ctx) return tl::unexpected(ctx.error());
  return open_into(ctx->get(), aad, envelope, out);
}

// Carries the stream between updates: first the nonce is gathered, then body bytes are decrypted
// while the newest TAG_LEN bytes are held back, since they may turn out to be the tag.
struct EnvelopeOpener::State {
  CipherCtx ctx{nullptr, &EVP_CIPHER_CTX_free};
  std::string aad;  // fed once the nonce is whole
  std::array<std::uint8_t, NONCE_LEN> nonce{};
  std::size_t nonce_len = 0;
  std::array<std::uint8_t, TAG_LEN> held{};  // the last bytes seen past the nonce
  std::size_t held_len = 0;
  // Not owned: the caller's buffer must outlive the opener and stay unchanged between calls.
  Bytes* out = nullptr;
  bool failed = false;

  bool decrypt(ByteView body) {
    if (body.empty()) return true;
    const std::size_t old = out->size();
    out->resize(old + body.size());
    return cipher_update(ctx.get(), out->data() + old, body);
  }

  // Wipes before clearing, because clear only resets the size and would leave the plaintext in
  // memory. The failed flag makes later calls fail too.
  tl::unexpected<std::string> failure(const char* text) {
    failed = true;
    if (!out->empty()) OPENSSL_cleanse(out->data(), out->size());
    out->clear();
    return fail(text);
  }
};

EnvelopeOpener::EnvelopeOpener(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from opener has no state left, so update and finish must not be called on it.
EnvelopeOpener::EnvelopeOpener(EnvelopeOpener&&) noexcept = default;
EnvelopeOpener& EnvelopeOpener::operator=(EnvelopeOpener&&) noexcept = default;
EnvelopeOpener::~EnvelopeOpener() = default;

// The output is cleared only once the key is accepted; a rejected key leaves it as it was.
Result<EnvelopeOpener> EnvelopeOpener::start(ByteView key, std::string aad, Bytes& out) {
  Result<CipherCtx> ctx = keyed_cipher(key, false);
  if (!ctx) return tl::unexpected(ctx.error());
  auto state = std::make_unique<State>();
  state->ctx = std::move(*ctx);
  state->aad = std::move(aad);
  state->out = &out;
  out.clear();
  return EnvelopeOpener(std::move(state));
}

Result<void> EnvelopeOpener::update(ByteView bytes) {
  State& s = *state_;
  if (s.failed) return fail("decryption failed");
  if (s.nonce_len < NONCE_LEN) {
    // The nonce may arrive over several updates; whatever follows it in the same piece goes on to
    // the body handling below.
    const std::size_t n = std::min(bytes.size(), NONCE_LEN - s.nonce_len);
    std::memcpy(s.nonce.data() + s.nonce_len, bytes.data(), n);
    s.nonce_len += n;
    bytes = bytes.subspan(n);
    if (s.nonce_len < NONCE_LEN) return {};
    if (EVP_CipherInit_ex(s.ctx.get(), nullptr, nullptr, nullptr, s.nonce.data(), -1) != 1 ||
        !cipher_update(s.ctx.get(), nullptr, as_bytes(s.aad))) {
      return s.failure("decryption failed");
    }
  }
  // Of the held bytes and the new ones, all but the last TAG_LEN are body.
  const std::size_t total = s.held_len + bytes.size();
  if (total <= TAG_LEN) {
    std::memcpy(s.held.data() + s.held_len, bytes.data(), bytes.size());
    s.held_len = total;
    return {};
  }
  // Taking TAG_LEN as 16, 10 held and 20 new bytes make 30, so 14 are body: all 10 held and 4 new.
  // With 16 held and 5 new, 5 held bytes are body and no new ones.
  const std::size_t body_from_held = std::min(s.held_len, total - TAG_LEN);
  const std::size_t body_from_new = total - TAG_LEN - body_from_held;
  // Held bytes came earlier in the stream, so they must be decrypted first.
  if (!s.decrypt(ByteView(s.held.data(), body_from_held)) ||
      !s.decrypt(bytes.first(body_from_new))) {
    return s.failure("decryption failed");
  }
  // What stays held: the rest of the held bytes, then the rest of the new ones.
  std::memmove(s.held.data(), s.held.data() + body_from_held, s.held_len - body_from_held);
  s.held_len -= body_from_held;
  const ByteView rest = bytes.subspan(body_from_new);
  std::memcpy(s.held.data() + s.held_len, rest.data(), rest.size());
  // Brings held_len back to exactly TAG_LEN.
  s.held_len += rest.size();
  return {};
}

Result<void> EnvelopeOpener::finish() {
  State& s = *state_;
  if (s.failed) return fail("decryption failed");
  // Fewer than TAG_LEN bytes after the nonce means nothing has been decrypted yet.
  if (s.nonce_len < NONCE_LEN || s.held_len < TAG_LEN) return s.failure("ciphertext too small");
  int final_len = 0;
  // No more input follows, so the held bytes are the tag; it must be set before the final call,
  // which compares it.
  if (EVP_CIPHER_CTX_ctrl(s.ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_LEN),
                          s.held.data()) != 1 ||
      EVP_CipherFinal_ex(s.ctx.get(), s.out->data() + s.out->size(), &final_len) != 1) {
    return s.failure("decryption failed");
  }
  return {};
}

}  // namespace hushpost::crypto
