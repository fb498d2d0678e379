// Certificates and keys for TLS tests, made fresh (OpenSSL, EC P-256, valid from an hour ago for a day) in a
// directory of the test's own; nothing of them is kept in the source tree.
#pragma once

#include <string>

namespace korva_ktc_testing {

// PEM file paths.
struct TestPki {
  std::string ca;                                          // the test CA
  std::string server_cert, server_key;                     // IP SAN 127.0.0.1, signed by `ca`
  std::string other_ca;                                    // a second CA
  std::string foreign_server_cert, foreign_server_key;     // IP SAN 127.0.0.1, signed by `other_ca`
  std::string wrong_ip_server_cert, wrong_ip_server_key;   // IP SAN 127.0.0.2, signed by `ca`
  std::string client_cert, client_key;                     // a client certificate signed by `ca`
};

// Writes the files into `dir`; false with the reason in `*error`. Thread-safe.
bool WriteTestPki(const std::string& dir, TestPki* pki, std::string* error);

}  // namespace korva_ktc_testing
