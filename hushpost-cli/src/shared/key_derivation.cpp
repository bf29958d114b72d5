// The derivation's thread and the interruptible wait for it.
#include "shared/key_derivation.hpp"

#include <utility>

#include "common/interrupt.hpp"
#include "memory/buffer_pool.hpp"

namespace hushpost {

KeyDerivation::KeyDerivation(SecretText password, std::string salt_b64, std::string params)
    : key_(std::make_shared<std::optional<crypto::PasswordKey>>()),
      task_(Task::Policy::detach,
            [key = key_, password = std::move(password), salt_b64 = std::move(salt_b64),
             params = std::move(params)]() mutable -> Result<void> {
              // Wiped as soon as the derivation is over, whatever its outcome.
              const SecretText used = std::move(password);
              // The area goes back to the pool before the key is published, so the
              // buffers that follow the derivation find it there, warm.
              const auto parsed = crypto::parse_argon2_params(params);
              auto derived = [&] {
                const LentArea area(buffer_pool(),
                                    parsed ? crypto::PasswordKey::work_area_size(*parsed) : 0);
                return crypto::PasswordKey::derive_from_b64(crypto::as_bytes(used.view()), salt_b64,
                                                            params, area.bytes());
              }();
              if (!derived) return step_failed("argon2 derive", derived.error());
              key->emplace(std::move(*derived));
              return {};
            }) {}

bool KeyDerivation::done() const { return task_.done(); }

Result<crypto::PasswordKey> KeyDerivation::join() {
  auto ended = task_.join();
  if (!ended) {
    if (is_interruption(ended.error())) return fail(std::move(ended.error()));
    return fail(std::move(ended.error()).context("argon2 derive"));
  }
  if (!*ended) return fail(std::move(ended->error()));
  return std::move(**key_);
}

}  // namespace hushpost
