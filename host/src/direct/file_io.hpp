// Positional reads and writes of whole blocks, for the engine's files.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace dropwave::direct {

// Whole blocks or an error; `io` is pread or pwrite, and a call that moves
// nothing (a file that ends early) is an error too.
template <typename Ptr, typename Io>
bool whole(Io io, int fd, Ptr p, std::size_t n, std::uint64_t offset, std::string& error) {
  while (n > 0) {
    ssize_t r = io(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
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

}  // namespace dropwave::direct
