// File-system helpers with Go-style error texts ("open /x/config.json: no such file or
// directory"), so a failure the user sees names the operation and the path.
#pragma once

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace edge {

// "<op> <path>: <lower-case strerror(err)>"
Error PathError(std::string_view op, std::string_view path, int err);
// Lower-case system error text for errno value err ("permission denied").
std::string ErrnoText(int err);
// The text of an operating-system error code as the system's own calls report it: an
// errno value on POSIX (as ErrnoText), a Win32 or Winsock code on Windows (the system's
// message, in UTF-8 whatever the ANSI code page).
std::string SystemErrorText(int code);

Result<std::string> ReadFile(const std::string& path);
// Creates or truncates path (a new file gets `mode`, whatever the umask) and writes data.
Result<void> WriteFile(const std::string& path, std::string_view data, int mode);
// Creates dir and missing parents with `mode` (whatever the umask). An existing
// directory is no error.
Result<void> MkdirAll(const std::string& dir, int mode);
// The directory part of path ("." when there is none).
std::string DirName(const std::string& path);
// Joins and cleans path elements with the platform separator (Go's filepath.Join).
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Paths are UTF-8 strings throughout the program. On Windows every helper here hands
// them to the wide (UTF-16) file APIs; code that needs std::filesystem or a FILE* goes
// through FsPath and OpenStdFile, never through the narrow std::string constructors
// (which would read the path in the ANSI code page there).
std::filesystem::path FsPath(std::string_view utf8);
std::string PathString(const std::filesystem::path& p);
// fopen for a UTF-8 path; null with errno set on failure.
std::FILE* OpenStdFile(const std::string& path, const char* mode);
// Moves from over to, replacing to (atomically where the system allows).
Result<void> Rename(const std::string& from, const std::string& to);
// The environment variable's value as UTF-8; empty when unset.
std::string GetEnv(const std::string& name);

#ifdef _WIN32
std::wstring WidePath(std::string_view utf8);
std::string Utf8FromWide(std::wstring_view w);
#endif

}  // namespace edge
