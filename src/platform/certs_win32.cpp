// The certificates of the system's "ROOT" store, for OpenSSL: Debian's OpenSSL 3.0 has
// no loader for the Windows certificate store, so the agent adds them to its TLS trust
// store itself.
#ifdef _WIN32

#include <windows.h>
// wincrypt.h needs windows.h first
#include <wincrypt.h>

#include <mutex>

#include "platform/os.h"

namespace edge::platform::os {

const std::vector<std::string>& SystemRootCertificates() {
  static std::once_flag once;
  static std::vector<std::string>* certs = new std::vector<std::string>;
  std::call_once(once, [] {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return;  // no store: only OpenSSL's own paths are trusted
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
      if (c->dwCertEncodingType & X509_ASN_ENCODING) {
        certs->emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
      }
    }
    CertCloseStore(store, 0);
  });
  return *certs;
}

}  // namespace edge::platform::os

#endif  // _WIN32
