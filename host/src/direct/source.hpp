// What an outgoing transfer reads: one regular file, or a folder stream
// (dwfold/1, docs/folder-transfer.md) put together as it is read, from a
// listing of the folder made once and the folder's files.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace dropwave::direct {

class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly `n` bytes from `offset` (offset + n <= size()), or false with
  // `error`. Called on one thread at a time; not from several at once.
  virtual bool read_at(std::uint8_t* p, std::size_t n, std::uint64_t offset, std::string& error) = 0;
  // Whether whole aligned blocks are still read around the page cache.
  virtual bool direct() const { return false; }
  // Reads go through the page cache from now on (from any thread).
  virtual void use_cache() {}
};

// Which file a path named when it was chosen.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0;
};

// Files at least this big are read around the page cache where the file
// system takes it (whole aligned blocks into aligned buffers).
inline constexpr std::uint64_t kDirectReadMinimum = std::uint64_t{4} << 20;

// A regular file, opened now, never through a link in its last component;
// nullptr with `error` when it cannot be, or is no regular file, or is too
// large, or (with `expected`) is no longer the file that was chosen.
std::unique_ptr<Source> open_file_source(const std::filesystem::path& path, std::string& error,
                                         const FileIdentity* expected = nullptr);

inline constexpr std::size_t kMaxFolderEntries = 1000000;
inline constexpr std::size_t kMaxFolderPath = 4096;  // bytes of a path in the stream
inline constexpr std::size_t kMaxFolderDepth = 128;  // components of a path
inline constexpr char kFolderMime[] = "application/vnd.dropwave.folder";

// A folder as walked once: the entries of its stream, in stream order.
struct FolderListing {
  struct Entry {
    std::uint64_t start = 0;  // where the entry begins in the stream
    std::string head;         // kind, path length, path and (files) size, as they stand in the stream
    std::string disk;         // the relative path on disk when it is not the stream's (a name that is not UTF-8)
    std::uint64_t size = 0;   // files: the bytes that follow the head
    bool is_file() const { return !head.empty() && head[0] == 1; }
    std::string_view path() const { return std::string_view(head).substr(3, path_length()); }
    std::size_t path_length() const {
      return static_cast<std::size_t>(static_cast<std::uint8_t>(head[1])) << 8 | static_cast<std::uint8_t>(head[2]);
    }
  };
  std::filesystem::path root;
  std::uint64_t root_device = 0, root_inode = 0;  // the folder that was walked, so a swapped one is refused
  std::vector<Entry> entries;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;        // the sum of the files' sizes
  std::uint64_t stream_size = 0;  // the length of the whole stream
};

// Walks `folder` without following any link inside it: regular files, and
// folders with nothing listed below them; links, devices, sockets and pipes
// are left out. Names are sorted bytewise in each folder. nullptr with
// `error` when a folder cannot be read, or the folder is beyond the stream's
// limits (entries, path length, depth). `stop`, when set, ends the walk early.
std::shared_ptr<const FolderListing> list_folder(const std::filesystem::path& folder, std::string& error,
                                                 const std::atomic<bool>* stop = nullptr);

// The folder's stream, read from its files as it goes: each is opened only
// when its bytes are read, through no link, one at a time. A file that is no
// longer the size it was when listed, or gone, fails the read.
std::unique_ptr<Source> folder_source(std::shared_ptr<const FolderListing> listing);

// "application/vnd.dropwave.folder; files=N; bytes=B"
std::string folder_mime(const FolderListing& listing);

// True when `mime` names a folder stream, whatever its parameters.
bool is_folder_mime(std::string_view mime);

}  // namespace dropwave::direct
