// PasswordKey derivation with Argon2id (libargon2), its work area on huge pages.
#include "hushpost/kdf.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include <argon2.h>
#include <openssl/crypto.h>

#include "argon2_params.hpp"
#include "hushpost/base64.hpp"

namespace hushpost::crypto {

namespace {

// Lanes are computed on this many threads at most; the key does not depend on it, and
// the bound keeps a large lane count from the wire from starting thousands of threads.
constexpr std::uint32_t MAX_DERIVE_THREADS = 16;

// One thread per processor: more only take turns on the same cores, and the lanes of a
// slice wait for the slowest (on 2 cores, 4 threads take 0.70x the one-thread time, 2
// threads 0.57x).
std::uint32_t derive_threads() {
  const unsigned processors = std::thread::hardware_concurrency();
  return std::clamp<std::uint32_t>(processors == 0 ? 1 : processors, 1, MAX_DERIVE_THREADS);
}

// The work area (64 MiB at the default cost) is filled once, front to back; with 4 KiB
// pages every first touch is a page fault, which costs a third of the derivation.
int allocate_work_area(std::uint8_t** memory, std::size_t size) {
  void* area = detail::map_huge_pages(size);
  if (area == nullptr) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<std::uint8_t*>(area);
  return ARGON2_OK;
}

void free_work_area(std::uint8_t* memory, std::size_t size) {
  detail::unmap_huge_pages(memory, size);
}

tl::unexpected<std::string> argon2_failed(std::string_view reason) {
  return tl::unexpected("argon2 failed: " + std::string(reason));
}

// libargon2's own messages, in the lower-case style of the rest of the library.
std::string argon2_reason(int code) {
  switch (code) {
    case ARGON2_SALT_TOO_SHORT:
      return "salt is too short";
    case ARGON2_SALT_TOO_LONG:
      return "salt is too long";
    case ARGON2_PWD_TOO_LONG:
      return "password is too long";
    default: {
      std::string text = argon2_error_message(code);
      if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      }
      return text;
    }
  }
}

}  // namespace

Result<PasswordKey> PasswordKey::derive(ByteView password, ByteView salt, std::uint32_t m,
                                        std::uint32_t t, std::uint32_t p) {
  return derive_with_threads(password, salt, m, t, p, derive_threads());
}

Result<PasswordKey> PasswordKey::derive_with_threads(ByteView password, ByteView salt,
                                                     std::uint32_t m, std::uint32_t t,
                                                     std::uint32_t p, std::uint32_t threads) {
  if (auto error = detail::check_argon2_params(m, t, p)) return tl::unexpected(std::move(*error));
  // libargon2 takes 32-bit lengths; longer inputs are refused here, in its own order.
  if (password.size() > UINT32_MAX) return argon2_failed(argon2_reason(ARGON2_PWD_TOO_LONG));
  if (salt.size() > UINT32_MAX) return argon2_failed(argon2_reason(ARGON2_SALT_TOO_LONG));

  PasswordKey key;
  argon2_context ctx{};
  ctx.out = key.key_.data();
  ctx.outlen = static_cast<std::uint32_t>(SIZE);
  // libargon2 writes to these only when asked to clear them (flags), which we do not.
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  ctx.threads = std::clamp(threads, std::uint32_t{1}, p);
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = allocate_work_area;
  ctx.free_cbk = free_work_area;
  ctx.flags = ARGON2_DEFAULT_FLAGS;

  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return argon2_failed(argon2_reason(rc));
  return key;
}

Result<PasswordKey> PasswordKey::derive_from_b64(ByteView password, std::string_view salt_b64,
                                                 std::string_view params) {
  const std::optional<Bytes> salt = base64_decode(salt_b64);
  if (!salt) return tl::unexpected(std::string("invalid salt base64"));
  const Result<Argon2Params> parsed = parse_argon2_params(params);
  if (!parsed) return tl::unexpected(parsed.error());
  return derive(password, *salt, parsed->m, parsed->t, parsed->p);
}

PasswordKey PasswordKey::from_bytes(const std::array<std::uint8_t, SIZE>& bytes) {
  PasswordKey key;
  key.key_ = bytes;
  return key;
}

PasswordKey::~PasswordKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

}  // namespace hushpost::crypto
