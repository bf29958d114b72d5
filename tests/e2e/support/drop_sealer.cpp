// Sealing with the crypto library, as the upload does it.
#include "support/drop_sealer.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "hushpost/base64.hpp"
#include "hushpost/compress.hpp"
#include "hushpost/random.hpp"

namespace hushpost::e2e {

namespace {
// Seals drop contents under one password-derived key and uploads whole drops built that way. A
// DropSealer fixes its salt, check value and key at construction, and each seal call reuses them.
// put_drop_in_pieces compresses the content if asked, fills the init fields and gives
// DevServer::put_drop a callback that seals the pieces. A failed seal throws std::runtime_error,
// while a failed open_chunk returns nothing.
std::string text_of(const crypto::Bytes& bytes) { return std::string(crypto::as_text(bytes)); }

template <class T>
T value_or_throw(crypto::Result<T> result, const char* what) {
  if (!result) {
    throw std::runtime_error(std::string(what) + ": " + result.error());
  }
  // The result was taken by value, so its content can be moved out instead of copied.
  return std::move(*result);
}

crypto::PasswordKey derive(std::string_view password, const std::string& salt_b64,
                           const std::string& params) {
  return value_or_throw(
      crypto::PasswordKey::derive_from_b64(crypto::as_bytes(password), salt_b64, params), "derive");
}
}  // namespace

// Members initialise in declaration order, so params_ and salt_b64_ must stay declared before
// key_, which derive builds from both. The check is raw bytes and may contain zeros, so rely on
// its size, not on a terminator.
DropSealer::DropSealer(std::string_view password, std::string params)
    : params_(std::move(params)),
      salt_b64_(crypto::base64_encode(value_or_throw(crypto::random_bytes(32), "salt"))),
      check_(text_of(value_or_throw(crypto::random_bytes(32), "check"))),
      key_(derive(password, salt_b64_, params_)) {}

DropInit DropSealer::init_fields(std::string_view metadata_json) const {
  DropInit init;
  init.encrypted_metadata_b64 =
      crypto::base64_encode(crypto::as_bytes(seal_metadata(metadata_json)));
  init.encrypted_check_b64 = crypto::base64_encode(
      value_or_throw(key_.encrypt_auth_check(crypto::as_bytes(check_)), "seal check"));
  // The same check goes out sealed and plain, so both fields must come from check_.
  init.plaintext_check_b64 = crypto::base64_encode(crypto::as_bytes(check_));
  init.salt_b64 = salt_b64_;
  init.argon2_params_str = params_;
  return init;
}

std::string DropSealer::seal_chunk(std::string_view drop_key, std::uint32_t index,
                                   std::string_view plaintext) const {
  return text_of(value_or_throw(key_.encrypt_chunk(drop_key, index, crypto::as_bytes(plaintext)),
                                "seal chunk"));
}

std::string DropSealer::seal_metadata(std::string_view metadata_json) const {
  return text_of(
      value_or_throw(key_.encrypt_metadata(crypto::as_bytes(metadata_json)), "seal metadata"));
}

std::optional<std::string> DropSealer::open_chunk(std::string_view drop_key, std::uint32_t index,
                                                  std::string_view envelope) const {
  auto plain = key_.decrypt_chunk(drop_key, index, crypto::as_bytes(envelope));
  if (!plain) {
    return std::nullopt;
  }
  return text_of(*plain);
}

// dump() throws if the filename is not valid UTF-8.
std::string metadata_json(std::string_view filename, std::uint64_t file_size, bool compressed) {
  nlohmann::json j = {{"content_type", "application/octet-stream"},
                      {"file_size", file_size},
                      {"filename", std::string(filename)}};
  if (compressed) {
    j["compression"] = "br";
  }
  return j.dump();  // an object's members are kept sorted by name
}

std::string put_drop_in_pieces(const DevServer& server, std::string_view password,
                               std::string_view filename, const std::string& content,
                               std::uint32_t chunks, bool compressed, bool multi_use) {
  const DropSealer sealer(password);
  std::string payload = content;
  if (compressed) {
    const auto packed = crypto::brotli_compress(crypto::as_bytes(content));
    if (!packed) throw std::runtime_error("brotli: " + packed.error());
    payload = std::string(crypto::as_text(*packed));
  }
  // file_size is the length before compression, while the pieces below are cut from payload.
  DropInit init = sealer.init_fields(metadata_json(filename, content.size(), compressed));
  // Rounds up so the pieces cover the whole payload: 10 bytes in 4 chunks give (10 + 3) / 4 = 3,
  // cut as 3, 3, 3 and 1. chunks must not be zero.
  const std::size_t piece = (payload.size() + chunks - 1) / chunks;
  init.chunk_size = static_cast<std::int64_t>(piece);
  init.chunk_count = chunks;
  init.multi_use = multi_use;
  // Sealing waits for this callback because each chunk is sealed with the drop key, which init
  // issues.
  return server.put_drop(init, [&](const std::string& drop_key) {
    std::vector<std::string> sealed;
    for (std::uint32_t i = 0; i < chunks; ++i) {
      // substr stops at the end of the payload, which makes the last piece shorter.
      sealed.push_back(sealer.seal_chunk(drop_key, i, payload.substr(i * piece, piece)));
    }
    return sealed;
  });
}

}  // namespace hushpost::e2e
