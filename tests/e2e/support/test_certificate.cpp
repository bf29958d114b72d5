// Certificate generation with OpenSSL 3.
#include "support/test_certificate.hpp"

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace hushpost::e2e {

namespace {
// Makes an elliptic curve key and a certificate signed with that same key, then writes both as PEM
// files. OpenSSL objects sit in unique pointers whose deleter calls the matching free function, so
// a failed check() can throw at any step without leaking them. Fields and extensions are filled in
// first, the signature comes after them, and the files are written last.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test certificate: ") + what + " failed");
  }
}

void add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext still frees its own. Position -1 appends.
  check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

// The mode is set while the file is still empty, before any key bytes are written.
void write_pem(const std::filesystem::path& path, mode_t mode, auto&& write) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open PEM file");
  ::chmod(path.c_str(), mode);
  const bool ok = write(file);
  // fclose comes first in the condition, so the file is closed even when writing failed; it also
  // reports errors from flushing the buffer.
  check(std::fclose(file) == 0 && ok, "write PEM file");
}
}  // namespace

TestCertificate write_test_certificate(const std::filesystem::path& dir,
                                       const std::vector<std::string>& alt_names) {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // X.509 counts versions from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "serial");
  // Both offsets are seconds from now, so the validity spans 25 hours; the hour in the past
  // tolerates clocks that differ slightly.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("hushpost test"), -1, -1, 0);
  check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");

  std::string names;
  for (const auto& n : alt_names) {
    names += (names.empty() ? "" : ",") + n;
  }
  // Its own trust anchor: tests load it as the one trusted certificate.
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  if (!names.empty()) {
    add_extension(cert.get(), NID_subject_alt_name, names);
  }
  // The signature covers all fields above, so any later change would make it invalid. X509_sign
  // returns the signature's size, hence the test for more than 0.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  TestCertificate files{dir / "cert.pem", dir / "key.pem"};
  write_pem(files.key, 0600, [&](std::FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  write_pem(files.cert, 0644, [&](std::FILE* f) { return PEM_write_X509(f, cert.get()) == 1; });
  return files;
}

}  // namespace hushpost::e2e
