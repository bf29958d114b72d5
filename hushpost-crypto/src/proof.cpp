// The download proof: HMAC-SHA-256 of the challenge nonce.
#include "hushpost/proof.hpp"

#include "hushpost/keyed_hash.hpp"

namespace hushpost::crypto {

Bytes compute_download_proof(ByteView key, ByteView message) { return hmac_sha256(key, message); }

}  // namespace hushpost::crypto
