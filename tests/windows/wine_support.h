// Helpers shared by the tests that drive Windows programs under Wine: Windows paths of
// Unix files, bounded polling, free ports, registry exports read back as UTF-8, and a
// test certificate authority written as a registry entry of a "ROOT" certificate store.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/run_binary.h"

namespace edge::windows {

inline constexpr const char* kWine = "/usr/bin/wine";
// Wine's start-up is slow on a loaded machine; every wait is bounded, generously.
inline constexpr auto kCommandLimit = std::chrono::seconds(120);
// Until the agent under Wine has dialled the cloud.
inline constexpr auto kConnectWait = std::chrono::milliseconds(90000);
// The service manager gives the agent 20 s to stop; allow Wine a little on top.
inline constexpr auto kStopWait = std::chrono::milliseconds(25000);

// Arguments reach the program in the Unix locale's encoding: UTF-8 here.
inline const std::map<std::string, std::string> kEnv = {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};

// A Windows program of the prefix (regedit, sc, msiexec, reg) run to completion.
inline edge::testing::RunResult WineTool(const std::vector<std::string>& args) {
  return edge::testing::RunBinary(kWine, args, kEnv, kCommandLimit);
}

// The Windows name of a Unix path under Wine's Z: drive.
inline std::string WinPath(const std::string& unix_path) {
  std::string w = "Z:" + unix_path;
  for (char& c : w) {
    if (c == '/') c = '\\';
  }
  return w;
}

inline std::string ReadAllFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls until pred holds or the time is up.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A TCP port on 127.0.0.1 for the Windows program's listeners.
inline int FreePort() { return edge::testing::FreePort(); }

// UTF-16LE (as regedit exports) to UTF-8; a byte-order mark is dropped.
inline std::string Utf16ToUtf8(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    uint32_t c = static_cast<unsigned char>(raw[i]) | (static_cast<unsigned char>(raw[i + 1]) << 8);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < raw.size()) {
      const uint32_t lo =
          static_cast<unsigned char>(raw[i + 2]) | (static_cast<unsigned char>(raw[i + 3]) << 8);
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    if (c == 0xFEFF) continue;  // byte-order mark
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A registry key (e.g. "HKEY_LOCAL_MACHINE\\System\\...") as regedit exports it, in UTF-8;
// "" when the key does not exist. `unix_path` is the scratch file for the export.
inline std::string ExportKey(const std::string& key, const std::string& unix_path) {
  ::unlink(unix_path.c_str());  // a missing key leaves no file, not the last one
  auto r = WineTool({"regedit", "/E", WinPath(unix_path), key});
  if (r.status != 0) return "";
  return Utf16ToUtf8(ReadAllFile(unix_path));
}

// The test CA as a registry entry of a "ROOT" certificate store: the current user's
// ("HKEY_CURRENT_USER") or the machine's ("HKEY_LOCAL_MACHINE", trusted by services).
inline std::string RootStoreReg(const std::string& ca_pem,
                                const std::string& hive = "HKEY_CURRENT_USER") {
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x == nullptr) return "";
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  X509_free(x);
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int sha1_len = 0;
  EVP_Digest(der, static_cast<size_t>(n), sha1, &sha1_len, EVP_sha1(), nullptr);
  // The serialized form: property CERT_CERT_PROP_ID (32), 1, the length, then the DER.
  std::string blob;
  for (uint32_t v : {32u, 1u, static_cast<uint32_t>(n)}) {
    for (int i = 0; i < 4; ++i) blob += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  blob.append(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  std::string thumb, hex;
  char buf[4];
  for (unsigned i = 0; i < sha1_len; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", sha1[i]);
    thumb += buf;
  }
  for (size_t i = 0; i < blob.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(blob[i]));
    if (i > 0) hex += ',';
    hex += buf;
  }
  return "Windows Registry Editor Version 5.00\r\n\r\n[" + hive +
         "\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + thumb +
         "]\r\n\"Blob\"=hex:" + hex + "\r\n";
}

}  // namespace edge::windows
