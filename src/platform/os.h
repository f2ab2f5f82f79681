// The operating system's services the engine needs beyond the C++ library,
// one interface for POSIX systems (os_posix.cpp) and Windows (os_windows.cpp).
// Every file name crossing this interface as a std::string is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace os {

// ------------------------------------------------------------ memory

// `bytes` (a multiple of 2 MiB) of read-write memory straight from the
// system, all zero and untouched; nullptr when refused. On Linux the block
// is aligned to 2 MiB and marked for transparent huge pages.
void* map_zeroed(std::size_t bytes);
// Returns a block of map_zeroed, of the same size.
void unmap(void* p, std::size_t bytes) noexcept;
// Whether a block of `bytes` could be mapped now; keeps nothing.
bool can_map(std::size_t bytes);
// Tunes the heap for a conversion's many growing arrays; called once at the
// start of `convert`, before any large allocation.
void set_up_heap();

// ------------------------------------------------------------ files

// The path of a UTF-8 file name. (On Windows a path made from a plain
// std::string would read it in the ANSI code page; path::string() gives
// UTF-8 back on both systems.)
std::filesystem::path path(std::string_view utf8);
// std::fopen for a UTF-8 file name.
std::FILE* open_file(const std::string& utf8, const char* mode);
// Writes what the system holds of an open file through to the disk (after
// fflush); false with errno set on failure.
bool sync_file(std::FILE* f);
// Moves `from` onto `to`, replacing a file there as one step, durably where
// the system offers it.
void replace_file(const std::string& from, const std::string& to, std::error_code& ec);
// Whether an existing file could be replaced now: 0 when it opens for
// appending (nothing is written), else an errno value, EACCES or EPERM when
// it is held or locked by another program.
int probe_replace(const std::filesystem::path& p);
// 64-bit offsets for fseek/ftell (Windows' long is 32 bits).
int seek_file(std::FILE* f, std::int64_t offset, int whence);
std::int64_t tell_file(std::FILE* f);

// ------------------------------------------------------------ process

// The command-line arguments after the program's name, as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);
// Called first in main: standard output and error write bytes as given
// (every message line ends in a line feed alone, on Windows too), and on
// Windows a crash ends the process at once with its exit code rather than
// waiting for someone to close an error dialog.
void set_up_process();

}  // namespace os
