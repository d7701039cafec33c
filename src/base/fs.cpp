/*
 * Wraps the platform's file calls behind one set of small helpers chosen at compile time, and
 * builds whole-file reading and writing, directory creation, path clean-up and environment lookup
 * on top of them. The public functions below the anonymous namespace are thus largely the same
 * code on Windows and POSIX. Failures travel as an errno value: a helper returns a negative or
 * nonzero result, and its caller turns errno into an error text through PathError. That value must
 * be saved before any further system call, cleanup included, because the later call may overwrite
 * it.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "base/format.h"

namespace edge {
namespace {

#ifdef _WIN32
// Every path goes to the wide (UTF-16) file APIs: the narrow ones take the ANSI code
// page, in which a path like C:\Users\张三 may not even be expressible.
constexpr char kSep = '\\';
bool IsSep(char c) { return c == '\\' || c == '/'; }
// _O_BINARY stops the runtime from translating line endings, so bytes are read and written
// unchanged. _O_NOINHERIT keeps the descriptor out of child processes, as O_CLOEXEC does on POSIX.
int OpenFile(const std::string& p, int flags, int mode) {
  return ::_wopen(WidePath(p).c_str(), flags | _O_BINARY | _O_NOINHERIT, mode);
}
int CloseFile(int fd) { return ::_close(fd); }
// _read takes an unsigned count but returns an int, so one call is capped at 1 GiB. Callers must
// accept a short count and loop, as ReadFile does.
long long ReadSome(int fd, char* p, size_t n) {
  return ::_read(fd, p, static_cast<unsigned>(n > (1u << 30) ? (1u << 30) : n));
}
long long WriteSome(int fd, const char* p, size_t n) {
  return ::_write(fd, p, static_cast<unsigned>(n > (1u << 30) ? (1u << 30) : n));
}
int MakeDir(const std::string& p, int) { return ::_wmkdir(WidePath(p).c_str()); }
int ChmodFd(int, int) { return 0; }  // Windows has no POSIX modes beyond read-only.
int ChmodPath(const std::string&, int) { return 0; }
bool IsDir(const std::string& p) {
  struct _stat64 st;
  return ::_wstat64(WidePath(p).c_str(), &st) == 0 && (st.st_mode & _S_IFDIR) != 0;
}
bool Exists(const std::string& p) {
  struct _stat64 st;
  return ::_wstat64(WidePath(p).c_str(), &st) == 0;
}
// errno's nearest value for a Win32 error of the file APIs.
int ErrnoOf(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_NAME:
      return EINVAL;
    default:
      return EIO;
  }
}
// Length of the volume name ("C:") at the start of p.
size_t VolumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  return 0;
}
#else
constexpr char kSep = '/';
bool IsSep(char c) { return c == '/'; }
int OpenFile(const std::string& p, int flags, int mode) {
  // A signal can interrupt open before it yields a descriptor; that is not a failure, so the call
  // is repeated.
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}
int CloseFile(int fd) { return ::close(fd); }
long long ReadSome(int fd, char* p, size_t n) { return ::read(fd, p, n); }
long long WriteSome(int fd, const char* p, size_t n) { return ::write(fd, p, n); }
int MakeDir(const std::string& p, int mode) { return ::mkdir(p.c_str(), mode); }
int ChmodFd(int fd, int mode) { return ::fchmod(fd, mode); }
int ChmodPath(const std::string& p, int mode) { return ::chmod(p.c_str(), mode); }
bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// lstat does not follow a symbolic link, so a dangling link counts as existing here, while IsDir
// follows the link and says no. MkdirAll then reports ENOTDIR for it.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}
size_t VolumeLen(std::string_view) { return 0; }
#endif

// Go's filepath.Clean: lexical clean-up of separators, "." and "..".
std::string Clean(std::string_view path) {
  const size_t vol = VolumeLen(path);
  const std::string volume(path.substr(0, vol));
  path.remove_prefix(vol);
  if (path.empty()) return volume + ".";
  const bool rooted = IsSep(path[0]);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSep(path[i])) ++i;
    size_t j = i;
    while (j < path.size() && !IsSep(path[j])) ++j;
    const std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the preceding real name. With none to cancel it is kept in a relative path
      // and dropped in a rooted one, since the root has no parent: "/a/../../b" gives "/b", but
      // "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = volume;
  if (rooted) out += kSep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += kSep;
    out += parts[k];
  }
  // Nothing was left after the volume, as for "a/..", so the current directory is written out. A
  // rooted path already holds its separator and stays "/".
  if (out.size() == volume.size()) out += '.';
  return out;
}

}  // namespace

#ifdef _WIN32
std::wstring WidePath(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures. The length is passed explicitly, so n counts no terminator and
  // the string needs no trimming; a failed conversion yields an empty string.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  }
  return w;
}

std::string Utf8FromWide(std::wstring_view w) {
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
#endif

std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string PathString(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::FILE* OpenStdFile(const std::string& path, const char* mode) {
#ifdef _WIN32
  return ::_wfopen(WidePath(path).c_str(), WidePath(mode).c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

Result<void> Rename(const std::string& from, const std::string& to) {
#ifdef _WIN32
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
  // much as rename does across POSIX file systems.
  if (!MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(Error(Sprintf("rename %s %s: %s", from, to, ErrnoText(ErrnoOf(GetLastError())))));
  }
#else
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error(Sprintf("rename %s %s: %s", from, to, ErrnoText(errno))));
  }
#endif
  return {};
}

std::string GetEnv(const std::string& name) {
#ifdef _WIN32
  const std::wstring wname = WidePath(name);
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n =
        GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    // On success n excludes the terminator, so it is below the buffer size. A 300-character value
    // first returns 301, the buffer grows to 301, and the next call returns 300. Looping also
    // covers a value that grows between the calls.
    if (n < value.size()) {
      value.resize(n);
      return Utf8FromWide(value);
    }
    value.resize(n);  // n counts the terminator when the buffer was too small
  }
#else
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? std::string(v) : std::string();
#endif
}

std::string ErrnoText(int err) {
  std::string s = std::generic_category().message(err);
  // The cast matters: tolower is undefined for negative values other than EOF, which a signed char
  // can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string SystemErrorText(int code) {
#ifdef _WIN32
  wchar_t* buf = nullptr;
  // The system allocates the buffer, which must be released with LocalFree. Inserts are ignored
  // because there are no arguments to fill placeholders such as %1 in a message.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring_view w(buf != nullptr ? buf : L"", n);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) {
    w.remove_suffix(1);
  }
  // Copy the text before freeing, because w only views buf.
  std::string text = Utf8FromWide(w);
  if (buf != nullptr) LocalFree(buf);
  if (text.empty()) text = "winapi error #" + std::to_string(code);
  return text;
#else
  return ErrnoText(code);
#endif
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(Sprintf("%s %s: %s", op, path, ErrnoText(err)));
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = OpenFile(path, O_RDONLY, 0);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string data;
  size_t used = 0;
  data.resize(64 * 1024);
  for (;;) {
    // Growing before the read keeps the requested size above zero, so a result of 0 can only mean
    // end of file.
    if (used == data.size()) data.resize(data.size() * 2);
    const long long n = ReadSome(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      CloseFile(fd);
      return Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  CloseFile(fd);
  data.resize(used);
  return data;
}

Result<void> WriteFile(const std::string& path, std::string_view data, int mode) {
  // Create exclusively first, so a file we create gets exactly `mode` and an existing
  // file keeps its own.
  bool created = true;
  int fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    // No O_CREAT here, so the mode argument is unused and the existing permissions stay.
    fd = OpenFile(path, O_WRONLY | O_TRUNC, 0);
  }
  if (fd < 0) return Fail(PathError("open", path, errno));
  // open applies the umask to the mode; setting it again on the descriptor removes that effect.
  if (created && ChmodFd(fd, mode) != 0) {
    const int e = errno;
    CloseFile(fd);
    return Fail(PathError("chmod", path, e));
  }
  size_t off = 0;
  while (off < data.size()) {
    const long long n = WriteSome(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      CloseFile(fd);
      return Fail(PathError("write", path, e));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so its result decides success
  // too.
  if (CloseFile(fd) != 0) return Fail(PathError("close", path, errno));
  return {};
}

Result<void> MkdirAll(const std::string& dir, int mode) {
  if (IsDir(dir)) return {};
  if (Exists(dir)) return Fail(PathError("mkdir", dir, ENOTDIR));
  // Create the parent first (skipping trailing separators, as Go does).
  size_t i = dir.size();
  while (i > VolumeLen(dir) && IsSep(dir[i - 1])) --i;
  size_t j = i;
  while (j > VolumeLen(dir) && !IsSep(dir[j - 1])) --j;
  // For "/a/b/", i stops at 4 and j at 3, so "/a" is created first. For "/a", j is 1 and the
  // recursion ends, as the parent is the root; a bare "a" gives j of 0 and has no parent to
  // create.
  if (j > VolumeLen(dir) + 1) {
    if (auto r = MkdirAll(dir.substr(0, j - 1), mode); !r) return r;
  }
  if (MakeDir(dir, mode) != 0) {
    const int e = errno;
    // Someone else may have created it meanwhile.
    if (IsDir(dir)) return {};
    return Fail(PathError("mkdir", dir, e));
  }
  // Reached only for a directory this call has just made, so existing ones keep their permissions.
  if (ChmodPath(dir, mode) != 0) return Fail(PathError("chmod", dir, errno));
  return {};
}

std::string DirName(const std::string& path) {
  const size_t vol = VolumeLen(path);
  size_t i = path.size();
  while (i > vol && !IsSep(path[i - 1])) --i;
  // The kept trailing separator is removed by Clean: "/a/b.txt" is cut to "/a/" and becomes "/a",
  // "/x" becomes "/", and a bare name leaves an empty string, which becomes ".".
  std::string dir = Clean(std::string_view(path).substr(0, i));
  return dir;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    // Skipping empty elements keeps a leading one from making the result rooted: "" and "b" join
    // to "b", not "/b".
    if (p.empty()) continue;
    if (any) joined += kSep;
    joined += p;
    any = true;
  }
  // Clean would turn an empty string into ".", so the all-empty case returns early.
  if (!any) return "";
  return Clean(joined);
}

}  // namespace edge
