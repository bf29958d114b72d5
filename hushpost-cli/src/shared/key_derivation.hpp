// The password key, derived on a thread of its own so that the command can do other work
// (the upload's file pass) or show a display meanwhile, and can stop waiting when the
// program is interrupted. A derivation in progress cannot be stopped: once interrupted, its
// thread is left to end with the process (doc/architecture.md).
// Thread safety: construct, poll and join from one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/secret_text.hpp"
#include "common/task.hpp"
#include "hushpost/kdf.hpp"
#include "hushpost/password_key.hpp"

namespace hushpost {

class KeyDerivation {
 public:
  // Starts deriving from `password` (which the derivation keeps and wipes), the Base64 salt
  // and the "m=…,t=…,p=…" parameters.
  KeyDerivation(SecretText password, std::string salt_b64, std::string params);
  KeyDerivation(const KeyDerivation&) = delete;
  KeyDerivation& operator=(const KeyDerivation&) = delete;

  // True once the key (or the derivation's error) is there.
  [[nodiscard]] bool done() const;

  // The key; the derivation's errors as "argon2 derive: …"; interruption() when the
  // program was interrupted first.
  [[nodiscard]] Result<crypto::PasswordKey> join();

 private:
  // Shared with the thread, which may outlive this object once the program is interrupted.
  std::shared_ptr<std::optional<crypto::PasswordKey>> key_;
  // Destroying it waits for the derivation, unless the program was interrupted.
  Task task_;
};

}  // namespace hushpost
