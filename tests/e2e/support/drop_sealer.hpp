// DropSealer: seals drop items as an uploader does, so tests can build drops (well-formed or
// hostile) for put_drop and open what the service stored. Cheap Argon2 parameters keep tests
// fast; the real client derives with whatever parameters the service hands back.
// Thread safety: immutable after construction; any number of threads may use one sealer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hushpost/password_key.hpp"
#include "support/dev_server.hpp"

namespace hushpost::e2e {

inline constexpr const char* FAST_ARGON2_PARAMS = "m=256,t=1,p=1";

class DropSealer {
 public:
  // A fresh 32-byte salt and check value; the key derived from password under params.
  explicit DropSealer(std::string_view password, std::string params = FAST_ARGON2_PARAMS);

  // The Base64 fields of an init request for this key: the sealed metadata (the given JSON text
  // as it is), the sealed and plain check, the salt and the parameters. Chunk size, count,
  // expiry and multi_use are the caller's.
  [[nodiscard]] DropInit init_fields(std::string_view metadata_json) const;

  [[nodiscard]] std::string seal_chunk(std::string_view drop_key, std::uint32_t index,
                                       std::string_view plaintext) const;
  [[nodiscard]] std::string seal_metadata(std::string_view metadata_json) const;
  [[nodiscard]] std::optional<std::string> open_chunk(std::string_view drop_key,
                                                      std::uint32_t index,
                                                      std::string_view envelope) const;

  [[nodiscard]] const crypto::PasswordKey& key() const noexcept { return key_; }
  [[nodiscard]] const std::string& check() const noexcept { return check_; }
  [[nodiscard]] const std::string& salt_b64() const noexcept { return salt_b64_; }
  [[nodiscard]] const std::string& params() const noexcept { return params_; }

 private:
  std::string params_;
  std::string salt_b64_;
  std::string check_;
  crypto::PasswordKey key_;
};

// The metadata plaintext as the client writes it: members sorted by name, compact; the
// compression member only when compressed.
[[nodiscard]] std::string metadata_json(std::string_view filename, std::uint64_t file_size,
                                        bool compressed);

// A drop as another uploader may cut it: `content` (Brotli-compressed first when `compressed`)
// in `chunks` pieces of equal length but the last, sealed under `password` and put on the
// service. Returns the drop key.
[[nodiscard]] std::string put_drop_in_pieces(const DevServer& server, std::string_view password,
                                             std::string_view filename, const std::string& content,
                                             std::uint32_t chunks, bool compressed, bool multi_use);

}  // namespace hushpost::e2e
