// Positional reads and writes of whole blocks, for the engine's files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace dropwave::direct {

// Buffers and offsets of reads and writes around the page cache are aligned
// to this.
inline constexpr std::size_t kAlign = 4096;

// Whole blocks or an error; `io` is pread or pwrite, and a call that moves
// nothing (a file that ends early) is an error too.
template <typename Ptr, typename Io>
bool whole(Io io, int fd, Ptr p, std::size_t n, std::uint64_t offset, std::string& error) {
  while (n > 0) {
    ssize_t r = io(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = 0;  // callers tell a refusal (EINVAL) from an early end
      error = r == 0 ? "the file ended early" : std::strerror(errno);
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
  return true;
}

inline bool read_at(int fd, std::uint8_t* p, std::size_t n, std::uint64_t offset, std::string& error) {
  return whole(::pread, fd, p, n, offset, error);
}

inline bool write_at(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t offset, std::string& error) {
  return whole(::pwrite, fd, p, n, offset, error);
}

// The file behind `fd` opened again with O_DIRECT and `access` (O_RDONLY or
// O_WRONLY), or -1 where the file system does not say how it aligns direct
// I/O (tmpfs, for one) or wants more than kAlign.
inline int reopen_direct(int fd, int access) {
  int d = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), access | O_DIRECT | O_CLOEXEC);
  if (d < 0) return -1;
  struct statx sx {};
  bool fits = ::statx(d, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) &&
              sx.stx_dio_mem_align > 0 && sx.stx_dio_offset_align > 0 && kAlign % sx.stx_dio_mem_align == 0 &&
              kAlign % sx.stx_dio_offset_align == 0;
  if (!fits) {
    ::close(d);
    return -1;
  }
  return d;
}

}  // namespace dropwave::direct
