/*
 * Serves a regular file or a whole folder as one run of bytes that can be read from any offset.
 * For a folder, list_folder walks the tree once and gives each entry a fixed start in the stream.
 * FolderSource then maps an offset back to its entry, copies heads from memory and opens files as
 * reads reach them. Sizes and identity noted in the walk are checked again at read time, because
 * the stream's layout rests on them. Opened descriptors, not paths, are what gets checked, so a
 * swap in between does not matter.
 */
#include "direct/source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "direct/file_io.hpp"
#include "direct/frame.hpp"

namespace dropwave::direct {
namespace {

constexpr char kMagic[] = "DWFOLD01";
// The array also holds its terminating NUL, a ninth byte that this size keeps out of the stream.
constexpr std::uint64_t kMagicSize = 8;
// FolderListing::Entry::is_file() compares with a literal 1, so kFileKind must change together
// with it.
constexpr char kFileKind = 1, kFolderKind = 2;

// Owns one descriptor, with -1 for none. Declaring the moves removes the copies, so two objects
// cannot close the same one.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  // Closes what is held before taking `fd`, so it must not be given the descriptor it already
  // holds.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Aligned reads of whole blocks go around the page cache through `direct`
// while the kernel takes them and use_cache was not called; the rest, and
// everything after a refusal, through `fd`.
class FileSource : public Source {
 public:
  // Members are initialised in declaration order: use_direct_ looks at direct_, which must stay
  // declared before it. The parameter has been moved from by then.
  FileSource(Fd fd, Fd direct, std::uint64_t size)
      : fd_(std::move(fd)), direct_(std::move(direct)), use_direct_(bool(direct_)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool read_at(std::uint8_t* p, std::size_t n, std::uint64_t offset, std::string& error) override {
    // Buffer, length and offset must all be multiples of kAlign, so an odd tail goes through fd_.
    // Relaxed order is enough: the flag guards no other data and both descriptors stay open, so a
    // late view of use_cache costs one more direct read.
    if (use_direct_.load(std::memory_order_relaxed) && reinterpret_cast<std::uintptr_t>(p) % kAlign == 0 &&
        n % kAlign == 0 && offset % kAlign == 0) {
      if (direct::read_at(direct_.get(), p, n, offset, error)) return true;
      // EINVAL is taken as a refusal of direct reads: the flag drops for good and the same range
      // is read again through fd_. The message is cleared so that a successful retry leaves none
      // behind.
      if (errno != EINVAL) return false;
      use_direct_ = false;
      error.clear();
    }
    return direct::read_at(fd_.get(), p, n, offset, error);
  }
  bool direct() const override { return use_direct_; }
  void use_cache() override { use_direct_ = false; }

 private:
  Fd fd_, direct_;
  std::atomic<bool> use_direct_;
  std::uint64_t size_;
};

// The length of a valid UTF-8 sequence at `s[i]`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  // The high bits of the first byte give the length: 110 means two, 1110 three, 11110 four. A
  // continuation byte (10xxxxxx) cannot start a sequence and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. E2 82 AC goes 0x2, 0x82, 0x20AC, which is at least
    // 0x800, so the length is 3.
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  // The smallest code point that needs each length, indexed by n. It rejects overlong forms: C0 80
  // decodes to 0, below 0x80.
  static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// A name as the stream carries it: each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string as_utf8(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t n = utf8_length(name, i);
    if (n == 0) {
      // One byte is skipped, not the length its lead promised, so valid text right after it
      // survives. A cut-off E2 82 becomes two replacements, and a name can grow to three times its
      // size.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(name.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Highest byte first: 5 in two bytes is 00 05. Bits above `bytes` are dropped; path lengths fit in
// two because walk checks kMaxFolderPath before it calls add.
void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<char>(v >> (8 * k) & 0xFF));
}

struct Walker {
  FolderListing& list;
  const std::atomic<bool>* stop;
  std::string error;
  std::uint64_t offset = kMagicSize;

  // Entries lie end to end, so starts strictly increase, as the binary search in FolderSource
  // needs. "a.txt" with 5 bytes has a head of 1 + 2 + 5 + 8 = 16; starting at 8, it puts the next
  // entry at 29. After a failure the totals may already include the refused entry, so the listing
  // must be dropped.
  bool add(char kind, const std::string& path, const std::string& disk, std::uint64_t size) {
    if (list.entries.size() >= kMaxFolderEntries) {
      error = "more than " + std::to_string(kMaxFolderEntries) + " entries";
      return false;
    }
    FolderListing::Entry e;
    e.start = offset;
    e.head.push_back(kind);
    put_be(e.head, path.size(), 2);
    e.head += path;
    if (kind == kFileKind) put_be(e.head, size, 8);
    // Kept just for names that were altered; read_file falls back to path() when it is empty.
    if (disk != path) e.disk = disk;
    e.size = size;
    offset += e.head.size() + size;
    if (kind == kFileKind) {
      ++list.files;
      list.bytes += size;
    }
    if (list.bytes > kMaxFileSize || offset > kMaxFileSize) {
      error = "the folder is too large";
      return false;
    }
    list.entries.push_back(std::move(e));
    return true;
  }

  // Lists what `fd` (a folder, taken over) holds below `path` (stream) / `disk`, depth components deep.
  bool walk(int fd, const std::string& path, const std::string& disk, std::size_t depth) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      // The message is built before close, which could overwrite errno.
      error = std::string("cannot read a folder: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    // fdopendir took the descriptor over, so closedir closes it on every return. It stays open
    // during recursion: one folder per level, bounded by kMaxFolderDepth.
    std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
      std::string_view n(d->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    if (errno != 0) {
      error = std::string("cannot read a folder: ") + std::strerror(errno);
      return false;
    }
    // Directory order is arbitrary; sorting makes the same tree give the same stream.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (stop && stop->load()) {
        error = "stopped";
        return false;
      }
      struct stat st {};
      if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone while we looked
        error = std::string("cannot look at an entry: ") + std::strerror(errno);
        return false;
      }
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
      std::string child_path = path.empty() ? as_utf8(name) : path + "/" + as_utf8(name);
      std::string child_disk = disk.empty() ? name : disk + "/" + name;
      // `depth` counts the components of `path`, so the child has one more: 128 pass, 129 fail.
      // Length is measured after the UTF-8 replacement. Checking before the descent also bounds
      // the recursion.
      if (child_path.size() > kMaxFolderPath || depth + 1 > kMaxFolderDepth) {
        error = "a path in the folder is too long or too deep";
        return false;
      }
      if (S_ISREG(st.st_mode)) {
        if (!add(kFileKind, child_path, child_disk, static_cast<std::uint64_t>(st.st_size))) return false;
        continue;
      }
      // An entry swapped for a link since fstatat fails to open here and ends the walk, rather
      // than leading it outside the folder.
      int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno == ENOENT) continue;
        error = std::string("cannot open a folder: ") + std::strerror(errno);
        return false;
      }
      std::size_t before = list.entries.size();
      // walk owns `sub` from here, even when it fails, so it is not closed here.
      if (!walk(sub, child_path, child_disk, depth + 1)) return false;
      // A folder with nothing listed below it is listed itself, so that it arrives.
      if (list.entries.size() == before && !add(kFolderKind, child_path, child_disk, 0)) return false;
    }
    return true;
  }
};

bool same_folder(int fd, const FolderListing& list) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == list.root_device &&
         static_cast<std::uint64_t>(st.st_ino) == list.root_inode;
}

// Keeps the root, one parent folder and one file open between calls, so consecutive reads of a
// file open it once. This unguarded state is why calls must not overlap.
class FolderSource : public Source {
 public:
  explicit FolderSource(std::shared_ptr<const FolderListing> list) : list_(std::move(list)) {}
  std::uint64_t size() const override { return list_->stream_size; }

  // Each round copies from one region: the magic, a head, a file's bytes or the end byte. A read
  // may span many entries.
  bool read_at(std::uint8_t* p, std::size_t n, std::uint64_t offset, std::string& error) override {
    const auto& entries = list_->entries;
    const std::uint64_t end_byte = list_->stream_size - 1;
    while (n > 0) {
      std::size_t m = 0;
      if (offset < kMagicSize) {
        m = std::min<std::size_t>(n, kMagicSize - offset);
        std::memcpy(p, kMagic + offset, m);
      } else if (offset >= end_byte) {
        *p = 0;
        m = 1;
      } else {
        // Finds the first entry starting after `offset`; the one before it holds the offset. With
        // starts 8 and 29, offset 26 gives index 0 and rel 18, which is file byte 2 past a 16-byte
        // head. The index cannot wrap: the first entry starts at 8, and with no entries offset 8
        // is already the end byte.
        auto it = std::upper_bound(entries.begin(), entries.end(), offset,
                                   [](std::uint64_t o, const FolderListing::Entry& e) { return o < e.start; });
        const std::size_t index = static_cast<std::size_t>(it - entries.begin()) - 1;
        const auto& e = entries[index];
        std::uint64_t rel = offset - e.start;
        if (rel < e.head.size()) {
          m = std::min<std::size_t>(n, e.head.size() - rel);
          std::memcpy(p, e.head.data() + rel, m);
        } else {
          rel -= e.head.size();
          // Never zero: an offset past the head lies before the next start, so empty files and
          // folders do not get here.
          m = static_cast<std::size_t>(std::min<std::uint64_t>(n, e.size - rel));
          if (!read_file(index, p, m, rel, error)) return false;
        }
      }
      p += m;
      n -= m;
      offset += m;
    }
    return true;
  }

 private:
  bool read_file(std::size_t index, std::uint8_t* p, std::size_t n, std::uint64_t offset, std::string& error) {
    const auto& e = list_->entries[index];
    const std::string disk(e.disk.empty() ? e.path() : std::string_view(e.disk));
    if (open_index_ != index && !open_file(index, disk, error)) {
      error = disk + ": " + error;
      return false;
    }
    // Checked after each read too, so a file that grows or shrinks while it is sent fails.
    std::string why;
    struct stat st {};
    if (direct::read_at(file_.get(), p, n, offset, why) &&
        (::fstat(file_.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != e.size))
      why = "it changed size since it was chosen";
    if (why.empty()) return true;
    error = disk + ": " + why;
    return false;
  }

  // Opens the file at `disk` below the root one component at a time, through no link.
  bool open_file(std::size_t index, const std::string& disk, std::string& error) {
    // Forgotten first, so a failed open leaves no index that matches and the next read tries
    // again.
    file_.reset();
    open_index_ = SIZE_MAX;
    if (!root_) {
      // The root may itself be reached through a link, as in list_folder; device and inode decide
      // whether it is the folder that was walked.
      root_.reset(::open(list_->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!root_ || !same_folder(root_.get(), *list_)) {
        root_.reset();
        error = "the folder is gone or was replaced";
        return false;
      }
    }
    const auto slash = disk.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : disk.substr(0, slash);
    // Neighbours in the stream often share a folder, so its descriptor is reused while the parent
    // path stays the same.
    if (!parent_ || parent != parent_path_) {
      parent_.reset();
      // A duplicate, so that `at` can close each step without closing root_. For a file directly
      // in the root the loop does not run.
      Fd at(::dup(root_.get()));
      std::size_t from = 0;
      while (at && from < parent.size()) {
        // At the last component find returns npos and min turns it into the end. "sub/deep" gives
        // 0 to 3, then 4 to 8, and stops at 9.
        auto to = std::min(parent.find('/', from), parent.size());
        at = Fd(::openat(at.get(), parent.substr(from, to - from).c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        from = to + 1;
      }
      if (!at) {
        error = std::strerror(errno);
        return false;
      }
      parent_ = std::move(at);
      parent_path_ = parent;
    }
    // Non-blocking so that a pipe put in the file's place cannot stall us.
    Fd fd(::openat(parent_.get(), disk.c_str() + (slash == std::string::npos ? 0 : slash + 1),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd) {
      error = std::strerror(errno);
      return false;
    }
    // A non-blocking open of a pipe succeeds, so the type is checked on the descriptor before it
    // is kept.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      error = "it is no longer a regular file";
      return false;
    }
    file_ = std::move(fd);
    open_index_ = index;
    return true;
  }

  std::shared_ptr<const FolderListing> list_;
  Fd root_, parent_, file_;
  std::string parent_path_;
  // SIZE_MAX means no file is open; kMaxFolderEntries keeps real indexes far below it.
  std::size_t open_index_ = SIZE_MAX;
};

}  // namespace

std::unique_ptr<Source> open_file_source(const std::filesystem::path& path, std::string& error,
                                         const FileIdentity* expected) {
  Fd fd(::open(path.c_str(),
               O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));  // a pipe put in its place must not hang us
  if (!fd) {
    error = std::string("cannot open the file: ") + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
    error = "not a regular file";
    return nullptr;
  }
  // Compared on the open descriptor, so what was checked is what will be read.
  if (expected && (st.st_dev != expected->device || st.st_ino != expected->inode)) {
    error = "the file is no longer the one that was chosen";
    return nullptr;
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Copying out of the page cache is a good part of a sender's CPU; a small
  // file gains nothing from going around it.
  Fd direct(size >= kDirectReadMinimum ? reopen_direct(fd.get(), O_RDONLY) : -1);
  return std::make_unique<FileSource>(std::move(fd), std::move(direct), size);
}

std::shared_ptr<const FolderListing> list_folder(const std::filesystem::path& folder, std::string& error,
                                                 const std::atomic<bool>* stop) {
  auto list = std::make_shared<FolderListing>();
  // Made absolute because FolderSource opens it later, when the working directory may differ.
  list->root = std::filesystem::absolute(folder);
  int fd = ::open(list->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    error = std::string("cannot open the folder: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  list->root_device = static_cast<std::uint64_t>(st.st_dev);
  list->root_inode = static_cast<std::uint64_t>(st.st_ino);
  Walker w{*list, stop, {}};
  // walk closes `fd` in success and failure alike. A partial listing is dropped, not returned.
  if (!w.walk(fd, {}, {}, 0)) {
    error = w.error;
    return nullptr;
  }
  // One more for the end byte: an empty folder gives 8 + 1 = 9.
  list->stream_size = w.offset + 1;
  return list;
}

// `listing` must not be null, which is what list_folder returns on failure; size() and read_at use
// it unchecked.
std::unique_ptr<Source> folder_source(std::shared_ptr<const FolderListing> listing) {
  return std::make_unique<FolderSource>(std::move(listing));
}

std::string folder_mime(const FolderListing& listing) {
  return std::string(kFolderMime) + "; files=" + std::to_string(listing.files) +
         "; bytes=" + std::to_string(listing.bytes);
}

bool is_folder_mime(std::string_view mime) {
  // Without a semicolon find gives npos, and substr then takes the whole string.
  auto type = mime.substr(0, mime.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  std::string_view want(kFolderMime);
  // Sizes are compared first because std::equal reads as many bytes of `want` as `type` has. Only
  // `mime` is lowered, so kFolderMime must stay in lower case.
  return type.size() == want.size() && std::equal(type.begin(), type.end(), want.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
         });
}

}  // namespace dropwave::direct
