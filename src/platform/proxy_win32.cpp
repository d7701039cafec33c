// The machine's WinHTTP proxy setting (netsh winhttp set proxy).
#ifdef _WIN32

#include <windows.h>
#include <winhttp.h>

#include "platform/os.h"
#include "platform/win32_text.h"

namespace edge::platform::os {

bool WinHttpDefaultProxy(std::string* proxy, std::string* bypass) {
  // Cleared first, so every way out without a named proxy leaves both strings empty.
  proxy->clear();
  bypass->clear();
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetDefaultProxyConfiguration(&info)) return false;
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr) {
    *proxy = win32::Utf8(info.lpszProxy);
    if (info.lpszProxyBypass != nullptr) *bypass = win32::Utf8(info.lpszProxyBypass);
  }
  // WinHTTP allocates both strings and leaves freeing them to the caller. This stands outside the
  // branch above so they are released for any access type, after the copies are made.
  if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
  return !proxy->empty();
}

}  // namespace edge::platform::os

#endif  // _WIN32
