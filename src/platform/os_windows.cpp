// os.h for Windows. The C runtime's narrow functions (fopen, the arguments
// of main) use the ANSI code page; every name here goes through the wide
// functions and is converted from and to UTF-8.
#ifdef _WIN32

#include "platform/os.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>

// The C runtime's own parser of the wide command line (msvcrt.dll), the one
// that fills the arguments of wmain: same quoting rules as main's.
extern "C" {
struct plotmill_startupinfo {
  int newmode;
};
int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob, plotmill_startupinfo* info);
}

namespace os {
namespace {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n) - 1);  // without the terminating zero
  return s;
}

// The errno value closest to a Windows error code, so that failures read
// as on Linux ("Permission denied" for a file another program holds).
int errno_of(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    default:
      return EIO;
  }
}

}  // namespace

// Windows has no huge-page advice for ordinary processes (large pages need
// a privilege): committed pages, zero-filled on first touch.
void* map_zeroed(std::size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap(void* p, std::size_t) noexcept { VirtualFree(p, 0, MEM_RELEASE); }

// Committing counts against the system's commit limit (memory and paging
// file), as mapping does on Linux; the pages are never touched.
bool can_map(std::size_t bytes) {
  void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) return false;
  VirtualFree(p, 0, MEM_RELEASE);
  return true;
}

// The C runtime's heap (over the process heap and its low-fragmentation
// front end) has no settings like glibc's; blocks of 32 MiB and more come
// from bigmem anyway.
void set_up_heap() {}

std::filesystem::path path(std::string_view utf8) { return std::filesystem::path(widen(utf8)); }

std::FILE* open_file(const std::string& utf8, const char* mode) {
  return _wfopen(widen(utf8).c_str(), widen(mode).c_str());
}

bool sync_file(std::FILE* f) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  if (h == INVALID_HANDLE_VALUE || !FlushFileBuffers(h)) {
    errno = errno_of(GetLastError());
    return false;
  }
  return true;
}

void replace_file(const std::string& from, const std::string& to, std::error_code& ec) {
  ec.clear();
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ec = std::error_code(errno_of(GetLastError()), std::generic_category());
}

// Replacing needs write and delete access with no other handle refusing to
// share them: a drawing open in a CAD program usually refuses both.
int probe_replace(const std::filesystem::path& p) {
  // A folder in the way is no lock (opening it would be refused as one).
  const DWORD attributes = GetFileAttributesW(p.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return EISDIR;
  const HANDLE h = CreateFileW(p.c_str(), FILE_APPEND_DATA | DELETE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errno_of(GetLastError());
  CloseHandle(h);
  return 0;
}

int seek_file(std::FILE* f, std::int64_t offset, int whence) { return _fseeki64(f, offset, whence); }

std::int64_t tell_file(std::FILE* f) { return _ftelli64(f); }

std::vector<std::string> arguments(int argc, char** argv) {
  int wargc = 0;
  wchar_t** wargv = nullptr;
  wchar_t** wenv = nullptr;
  plotmill_startupinfo info{0};
  if (__wgetmainargs(&wargc, &wargv, &wenv, 0, &info) != 0 || !wargv)
    return std::vector<std::string>(argv + 1, argv + argc);  // the ANSI ones, rather than none
  std::vector<std::string> args;
  for (int i = 1; i < wargc; ++i) args.push_back(narrow(wargv[i]));
  return args;
}

void set_up_process() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

}  // namespace os

#endif  // _WIN32
