#pragma once
// Writes a folder stream ("dwfold/1", docs/folder-transfer.md) out as a new folder: every path
// cleaned by the download name rule, nothing outside the new folder, nothing through a link.
#include <QString>

#include <cstdint>
#include <functional>

namespace dropwave::host {

inline constexpr std::uint32_t kMaxFolderEntries = 1000000;
inline constexpr int kMaxFolderPathBytes = 4096;
inline constexpr int kMaxFolderDepth = 128;

struct FolderWritten {
  QString path;  // the new folder; empty when it failed (nothing of it is left)
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  QString error;  // what went wrong, in words for a person; empty on success

  bool ok() const { return error.isEmpty(); }
};

// Writes the stream held in the file `stream` into a new folder of `parent`, named from `name`
// by the download name rule ("name (1)", ... when taken). `taken` passes over names of `parent`
// that are spoken for without existing yet. Any format or write error removes the new folder.
FolderWritten write_folder_stream(const QString& stream, const QString& parent, const QString& name,
                                  const std::function<bool(const QString&)>& taken = {});

}  // namespace dropwave::host
