// Self-signed certificates for HTTPS tests of the local service. Thread-safe, stateless.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace hushpost::e2e {

struct TestCertificate {
  std::filesystem::path cert;  // PEM
  std::filesystem::path key;   // PEM, mode 0600
};

// A fresh P-256 key and a self-signed certificate, valid from an hour ago for a day, for the
// given subject alternative names in OpenSSL's notation ("IP:127.0.0.1", "DNS:localhost").
// The default names only 127.0.0.1, so a client that connects to "localhost" sees a name
// mismatch. Written as cert.pem and key.pem into dir. Throws std::runtime_error on failure.
[[nodiscard]] TestCertificate write_test_certificate(
    const std::filesystem::path& dir, const std::vector<std::string>& alt_names = {"IP:127.0.0.1"});

}  // namespace hushpost::e2e
