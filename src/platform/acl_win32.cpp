// Protected DACLs for the data directory, the configuration's directory and config.json:
// SYSTEM and BUILTIN\Administrators only, so that no other local user can read the bearer
// token or the agent key.
#ifdef _WIN32

#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <vector>

#include "platform/os.h"
#include "platform/win32_text.h"

namespace edge::platform::os {

namespace {

// D: the DACL; P: protected (nothing inherited from above); OICI: inherited by files and
// folders inside; FA: full access; SY, BA: SYSTEM, BUILTIN\Administrators.
constexpr const wchar_t* kDirSddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr const wchar_t* kFileSddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// The DACL part of path's security descriptor as SDDL, or "" when it cannot be read.
std::wstring CurrentDacl(const std::wstring& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return L"";
  }
  LPWSTR text = nullptr;
  std::wstring out;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

}  // namespace

std::string DaclText(const std::string& path) {
  return win32::Utf8(CurrentDacl(win32::Wide(path)));
}

Protection ProtectPath(const std::string& path, bool directory, std::string* error) {
  const std::wstring wpath = win32::Wide(path);
  const wchar_t* want = directory ? kDirSddl : kFileSddl;
  if (CurrentDacl(wpath) == want) return Protection::kAlready;

  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(want, SDDL_REVISION_1, &sd, nullptr)) {
    *error = win32::LastErrorText();
    return Protection::kFailed;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::vector<wchar_t> buf(wpath.begin(), wpath.end());
  buf.push_back(L'\0');
  const DWORD rc = SetNamedSecurityInfoW(
      buf.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) {
    *error = win32::ErrorText(rc);
    return Protection::kFailed;
  }
  return Protection::kTightened;
}

}  // namespace edge::platform::os

#endif  // _WIN32
