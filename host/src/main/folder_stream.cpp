#include "main/folder_stream.hpp"

#include "main/download_name.hpp"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace dropwave::host {

#ifdef Q_OS_UNIX

namespace {

constexpr std::size_t kStreamBlockBytes = std::size_t{1} << 20;
constexpr std::array<char, 8> kFolderMagic = {'D', 'W', 'F', 'O', 'L', 'D', '0', '1'};
constexpr std::uint64_t kFolderFileSizeBound = std::uint64_t{1} << 53;  // sizes stay below it
constexpr int kFolderRetries = 100;                                     // names taken between the look and the making
constexpr std::uint64_t kRoomCheckEvery = 256;  // files and folders made between looks at the free inodes

// Ends the writing: the text is what the person reads.
struct FolderFailure {
  QString text;
};

FolderFailure malformed(const QString& detail) {
  return {QStringLiteral("The received folder is malformed: %1").arg(detail)};
}

QString errno_text(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

QByteArray fs_name(const QString& name) { return QFile::encodeName(name); }

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  // Closes now; false with errno set when the close reported an error (a late write error).
  bool close() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool exists_at(int dir, const QString& name) {
  struct stat st {};
  return ::fstatat(dir, fs_name(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Taken for a folder: anything there that is not a folder (a file, a link, a device).
bool taken_for_folder(int dir, const QString& name) {
  struct stat st {};
  return ::fstatat(dir, fs_name(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
}

int name_max_at(int dir) {
  const long limit = ::fpathconf(dir, _PC_NAME_MAX);
  return limit > 0 && limit < kMaxNameBytes ? static_cast<int>(limit) : kMaxNameBytes;
}

void write_all(int fd, const char* data, std::size_t n, const QString& what) {
  while (n > 0) {
    const ssize_t written = ::write(fd, data, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      throw FolderFailure{QStringLiteral("Cannot write %1: %2").arg(what, errno_text(written < 0 ? errno : EIO))};
    }
    data += written;
    n -= static_cast<std::size_t>(written);
  }
}

// Empties and removes the folder `name` of `dir`, never going through a link.
void remove_tree_at(int dir, const QByteArray& name) {
  const int fd = ::openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* d = ::fdopendir(fd)) {
      std::vector<QByteArray> names;
      while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      }
      for (const QByteArray& n : names) {
        if (::unlinkat(::dirfd(d), n.constData(), 0) != 0 && (errno == EISDIR || errno == EPERM)) {
          remove_tree_at(::dirfd(d), n);
        }
      }
      ::closedir(d);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(dir, name.constData(), AT_REMOVEDIR);
}

// The staged stream, read in large blocks.
class StreamReader {
 public:
  StreamReader(int fd, std::uint64_t length) : fd_(fd), left_(length), buffer_(kStreamBlockBytes) {}

  // Bytes of the stream not read yet.
  std::uint64_t left() const { return left_; }

  // Exactly `n` bytes; false when the stream ends first.
  bool take(char* out, std::size_t n) {
    while (n > 0) {
      if (pos_ == end_ && !fill()) return false;
      const std::size_t k = std::min(n, end_ - pos_);
      std::memcpy(out, buffer_.data() + pos_, k);
      consume(k);
      out += k;
      n -= k;
    }
    return true;
  }

  template <typename Number>
  bool take_number(Number& value) {
    std::array<unsigned char, sizeof(Number)> bytes{};
    if (!take(reinterpret_cast<char*>(bytes.data()), bytes.size())) return false;
    value = 0;
    for (unsigned char b : bytes) value = static_cast<Number>((value << 8) | b);
    return true;
  }

  // Exactly `n` bytes on to `out`.
  void copy_to(int out, std::uint64_t n, const QString& what) {
    while (n > 0) {
      if (pos_ == end_ && !fill()) throw malformed(QStringLiteral("it ends early"));
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - pos_));
      write_all(out, buffer_.data() + pos_, k, what);
      consume(k);
      n -= k;
    }
  }

  bool at_end() { return pos_ == end_ && !fill(); }

 private:
  void consume(std::size_t k) {
    pos_ += k;
    left_ = left_ > k ? left_ - k : 0;
  }

  bool fill() {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw FolderFailure{QStringLiteral("Cannot read the received folder: %1").arg(errno_text(errno))};
      pos_ = 0;
      end_ = static_cast<std::size_t>(got);
      return got > 0;
    }
  }

  int fd_;
  std::uint64_t left_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// The path's components as they will be named: split at both separators, empty ones, "." and
// ".." left out, each cleaned by the download name rule.
QStringList folder_path_components(const QByteArray& raw, int name_max) {
  QString path = QString::fromUtf8(raw);
  path.replace(QLatin1Char('\\'), QLatin1Char('/'));
  QStringList out;
  for (const QString& part : path.split(QLatin1Char('/'))) {
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) continue;
    out << part;
  }
  if (out.isEmpty()) throw malformed(QStringLiteral("a path names nothing"));
  if (out.size() > kMaxFolderDepth)
    throw malformed(QStringLiteral("a path is more than %1 folders deep").arg(kMaxFolderDepth));
  for (QString& part : out) part = safe_file_name(part, name_max);
  return out;
}

// Writes the entries into the new folder, keeping the folders of the last entry open.
class FolderOut {
 public:
  FolderOut(OwnedFd top, QString top_name, int name_max) : name_max_(name_max) {
    chain_.push_back({{}, std::move(top_name), std::move(top), next_id_++});
  }

  int name_max() const { return name_max_; }
  std::uint64_t folders_made() const { return folders_made_; }

  // The folder `folders` (cleaned names, from the top) is open and last in the chain.
  void enter(const QStringList& folders) {
    std::size_t same = 0;
    while (same < static_cast<std::size_t>(folders.size()) && same + 1 < chain_.size() &&
           chain_[same + 1].asked == folders[static_cast<qsizetype>(same)]) {
      ++same;
    }
    chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(same) + 1, chain_.end());
    for (qsizetype i = static_cast<qsizetype>(same); i < folders.size(); ++i) open_folder(folders[i]);
  }

  // A new file `name` in the last folder of the chain, `size` bytes from the stream.
  void write_file(const QString& name, std::uint64_t size, StreamReader& in) {
    const int dir = chain_.back().fd.get();
    about_to_make();
    const QString file_key = key(chain_.back().id, name);
    int next = next_file_.value(file_key, 0);
    const QString chosen = unique_file_name(
        name, [dir](const QString& n) { return exists_at(dir, n); }, name_max_, next);
    if (next > 1) next_file_.insert(file_key, next);  // only names that met another
    const QString what = shown(chosen);
    OwnedFd out(::openat(dir, fs_name(chosen).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) throw FolderFailure{QStringLiteral("Cannot create %1: %2").arg(what, errno_text(errno))};
    in.copy_to(out.get(), size, what);
    if (!out.close()) throw FolderFailure{QStringLiteral("Cannot write %1: %2").arg(what, errno_text(errno))};
  }

  void close_all() { chain_.clear(); }

 private:
  struct Open {
    QString asked;   // the cleaned name the stream asked for
    QString chosen;  // the name it has on disk
    OwnedFd fd;
    std::uint64_t id;  // the same folder entered again has the same id
  };
  struct Made {
    QString chosen;
    std::uint64_t id;
  };

  static QString key(std::uint64_t folder, const QString& name) { return QString::number(folder) + u'/' + name; }

  // The folder `name` in the last folder: the one there already, else a new one; where a file
  // holds the name, the first "name (N)" that is free or a folder. The same name in the same
  // folder again finds the same folder without a search.
  void open_folder(const QString& name) {
    const int dir = chain_.back().fd.get();
    const QString asked_key = key(chain_.back().id, name);
    auto known = folders_.constFind(asked_key);
    const QString chosen = known != folders_.constEnd()
                               ? known->chosen
                               : unique_file_name(
                                     name, [dir](const QString& n) { return taken_for_folder(dir, n); }, name_max_);
    const QByteArray native = fs_name(chosen);
    if (known == folders_.constEnd()) about_to_make();
    if (::mkdirat(dir, native.constData(), 0777) == 0) {
      ++folders_made_;
    } else if (errno != EEXIST) {
      const QString why = errno_text(errno);
      throw FolderFailure{QStringLiteral("Cannot create the folder %1: %2").arg(shown(chosen), why)};
    }
    OwnedFd fd(::openat(dir, native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      const QString why = errno_text(errno);
      throw FolderFailure{QStringLiteral("Cannot open the folder %1: %2").arg(shown(chosen), why)};
    }
    const std::uint64_t id = known != folders_.constEnd() ? known->id : next_id_++;
    if (known == folders_.constEnd()) folders_.insert(asked_key, {chosen, id});
    chain_.push_back({name, chosen, std::move(fd), id});
  }

  // Now and then: the file system keeps a reserve of free inodes (a twentieth, at least 64)
  // for everything else on it, whatever the stream asks for.
  void about_to_make() {
    if (made_++ % kRoomCheckEvery != 0) return;
    struct statvfs vfs {};
    if (::fstatvfs(chain_.front().fd.get(), &vfs) != 0 || vfs.f_files == 0) return;  // no inode count here
    const std::uint64_t reserve = std::max<std::uint64_t>(64, vfs.f_files / 20);
    if (vfs.f_favail < reserve + kRoomCheckEvery) {
      throw FolderFailure{
          QStringLiteral("Cannot write the folder: the disk has too few free inodes left for "
                         "more files and folders")};
    }
  }

  // "Top/sub/name", for messages.
  QString shown(const QString& name) const {
    QStringList parts;
    for (const Open& o : chain_) parts << o.chosen;
    parts << name;
    return parts.join(QLatin1Char('/'));
  }

  int name_max_;
  std::vector<Open> chain_;  // the new folder first, then the folders of the last entry
  std::uint64_t next_id_ = 0;
  std::uint64_t made_ = 0;          // files and folders about to be made or made
  std::uint64_t folders_made_ = 0;  // folders that did not exist before
  QHash<QString, Made> folders_;    // (folder, asked name) -> the folder made for it
  QHash<QString, int> next_file_;   // (folder, file name) -> the number to try next
};

// The new folder in `parent`: the first free form of `name`.
QString make_top_folder(int parent, const QString& name, const std::function<bool(const QString&)>& taken) {
  const int limit = name_max_at(parent);
  const QString clean = safe_file_name(name, limit);
  for (int i = 0; i < kFolderRetries; ++i) {
    const QString chosen = unique_file_name(
        clean, [&](const QString& n) { return (taken && taken(n)) || exists_at(parent, n); }, limit);
    if (::mkdirat(parent, fs_name(chosen).constData(), 0777) == 0) return chosen;
    if (errno != EEXIST) {
      throw FolderFailure{QStringLiteral("Cannot create the folder %1: %2").arg(chosen, errno_text(errno))};
    }
  }
  throw FolderFailure{QStringLiteral("Cannot find a free name for the folder %1").arg(clean)};
}

void write_entries(StreamReader& in, FolderOut& out, FolderWritten& result) {
  std::array<char, kFolderMagic.size()> magic{};
  if (!in.take(magic.data(), magic.size()) || magic != kFolderMagic) {
    throw malformed(QStringLiteral("it does not start as a folder stream"));
  }
  // Every folder made counts as an entry, beyond the one a folder entry names itself.
  std::uint64_t extra_folders = 0;
  const auto count_folders = [&](std::uint32_t entries, std::uint64_t before, bool own) {
    const std::uint64_t made = out.folders_made() - before;
    extra_folders += made > 0 && own ? made - 1 : made;
    if (entries + 1 + extra_folders > kMaxFolderEntries) {
      throw malformed(QStringLiteral("it makes more than %1 files and folders").arg(kMaxFolderEntries));
    }
  };
  for (std::uint32_t entries = 0;; ++entries) {
    std::uint8_t kind = 0;
    if (!in.take_number(kind)) throw malformed(QStringLiteral("it ends early"));
    if (kind == 0) {
      if (!in.at_end()) throw malformed(QStringLiteral("bytes follow its end"));
      return;
    }
    if (kind != 1 && kind != 2) throw malformed(QStringLiteral("an entry is of an unknown kind (%1)").arg(int{kind}));
    if (entries == kMaxFolderEntries)
      throw malformed(QStringLiteral("it holds more than %1 entries").arg(kMaxFolderEntries));
    std::uint16_t length = 0;
    if (!in.take_number(length)) throw malformed(QStringLiteral("it ends early"));
    if (length < 1 || length > kMaxFolderPathBytes) throw malformed(QStringLiteral("a path length is out of bounds"));
    QByteArray raw(length, Qt::Uninitialized);
    if (!in.take(raw.data(), raw.size())) throw malformed(QStringLiteral("it ends early"));
    QStringList parts = folder_path_components(raw, out.name_max());
    const std::uint64_t before = out.folders_made();
    if (kind == 2) {
      out.enter(parts);
      count_folders(entries, before, true);
      continue;
    }
    std::uint64_t size = 0;
    if (!in.take_number(size)) throw malformed(QStringLiteral("it ends early"));
    if (size >= kFolderFileSizeBound) throw malformed(QStringLiteral("a file size is out of bounds"));
    if (size > in.left()) throw malformed(QStringLiteral("it ends early"));
    const QString name = parts.takeLast();
    out.enter(parts);
    count_folders(entries, before, false);
    out.write_file(name, size, in);
    ++result.files;
    result.bytes += size;
  }
}

}  // namespace

FolderWritten write_folder_stream(const QString& stream, const QString& parent, const QString& name,
                                  const std::function<bool(const QString&)>& taken) {
  FolderWritten result;
  OwnedFd in_fd(::open(fs_name(stream).constData(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (in_fd.get() < 0 || ::fstat(in_fd.get(), &st) != 0) {
    result.error = QStringLiteral("Cannot read the received folder: %1").arg(errno_text(errno));
    return result;
  }
  // The Downloads folder itself may well be a link (to another disk): it is followed; nothing below it is.
  OwnedFd parent_fd(::open(fs_name(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0) {
    result.error =
        QStringLiteral("Cannot open the folder %1: %2").arg(QDir::toNativeSeparators(parent), errno_text(errno));
    return result;
  }
  QString top;
  try {
    top = make_top_folder(parent_fd.get(), name, taken);
    OwnedFd top_fd(
        ::openat(parent_fd.get(), fs_name(top).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top_fd.get() < 0)
      throw FolderFailure{QStringLiteral("Cannot open the folder %1: %2").arg(top, errno_text(errno))};
    const int limit = name_max_at(top_fd.get());
    FolderOut out(std::move(top_fd), top, limit);
    StreamReader in(in_fd.get(), static_cast<std::uint64_t>(st.st_size));
    write_entries(in, out, result);
    out.close_all();
  } catch (const FolderFailure& failure) {
    if (!top.isEmpty()) remove_tree_at(parent_fd.get(), fs_name(top));
    return {{}, 0, 0, failure.text};
  }
  result.path = QDir(parent).filePath(top);
  return result;
}

#else

FolderWritten write_folder_stream(const QString&, const QString&, const QString&,
                                  const std::function<bool(const QString&)>&) {
  return {{}, 0, 0, QStringLiteral("Folders cannot be saved on this system")};
}

#endif

}  // namespace dropwave::host
