// Text helpers for the Windows translation units: UTF-8 <-> UTF-16 and the system's
// message for an error code. Included only by *_win32.cpp.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>

namespace edge::platform::os::win32 {

inline std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  }
  return w;
}

inline std::string Utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  }
  return s;
}

// The system's text for an error code, without the trailing line break; the number
// when the system has no text for it.
inline std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring_view w(buf != nullptr ? buf : L"", n);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r')) w.remove_suffix(1);
  std::string text = Utf8(w);
  if (buf != nullptr) LocalFree(buf);
  if (text.empty()) text = "Winapi error #" + std::to_string(code);
  return text;
}

inline std::string LastErrorText() { return ErrorText(GetLastError()); }

}  // namespace edge::platform::os::win32

#endif  // _WIN32
