// A certificate authority made at test time, and a server certificate it signed for
// localhost, 127.0.0.1 and ::1, written as PEM files, so TLS clients can be tested against
// local servers without trusting anything process-wide.
#pragma once

#include <filesystem>

namespace vl::test {

struct TestCertificates {
  std::filesystem::path ca_file;    // the CA's certificate: the one root to trust
  std::filesystem::path cert_file;  // the server's certificate
  std::filesystem::path key_file;   // the server's private key
};

// Writes ca.pem, server.pem and server.key into `dir` (created). Throws std::runtime_error
// when OpenSSL fails. Valid from an hour ago for a day.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

}  // namespace vl::test
