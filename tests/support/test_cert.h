// Certificates made at test time with OpenSSL: a throw-away CA and a server certificate
// it signs, so TLS tests never depend on files or on the system trust store.
#pragma once

#include <string>
#include <vector>

namespace edge::testing {

struct TestCert {
  std::string ca_pem;    // the CA certificate: trust this to verify the server
  std::string cert_pem;  // the server certificate, signed by the CA
  std::string key_pem;   // the server's private key
};

// A fresh CA and a server certificate for the given DNS names and IP addresses, valid
// from an hour ago for a day. EC P-256 keys: quick to make.
TestCert MakeTestCert(const std::vector<std::string>& dns_names = {"localhost"},
                      const std::vector<std::string>& ips = {"127.0.0.1", "::1"});

}  // namespace edge::testing
