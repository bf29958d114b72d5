// The password key derived from an entry under a salt and cost that came from elsewhere (a
// service's challenge, a saved state): the cost is checked before anything is derived, and
// an entry that proves wrong locally is asked again as the command allows.
// Thread safety: call from the command's thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/secret_text.hpp"
#include "hushpost/password_key.hpp"
#include "shared/password_entry.hpp"

namespace hushpost {

// The key of `password`, once the salt and the "m=…,t=…,p=…" cost pass the client's
// limits (a refusal is "argon2 derive: …"); derived on a thread of its own, so that an
// interruption need not wait for it.
[[nodiscard]] Result<crypto::PasswordKey> derive_key(SecretText password,
                                                     const std::string& salt_b64,
                                                     const std::string& params);

// The next entry after a wrong password (empty `ask_again`: none), or the failure (`wrong`) that
// ends the command.
[[nodiscard]] Result<SecretText> next_entry(const AskAgain& ask_again, std::string_view wrong);

// Whether a derived key is the one a saved state was made with.
using KeyIsRight = std::function<bool(const crypto::PasswordKey&)>;

// The key of `password` under a saved salt and parameters, derived again for each entry
// that `ask_again` gives while `right` refuses it; then `wrong` is the failure. Nothing is
// sent: the check is local.
[[nodiscard]] Result<crypto::PasswordKey> derive_checked_key(
    SecretText password, const std::string& salt_b64, const std::string& params,
    const KeyIsRight& right, const AskAgain& ask_again, std::string_view wrong);

}  // namespace hushpost
