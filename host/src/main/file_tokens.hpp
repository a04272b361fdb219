#pragma once
// Opaque tokens for the files the person chose: the page refers to a file by its token and can
// never name a path, so neither a page nor a peer can make the host read another file. Each
// token serves the one link it was handed out for.
#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace dropwave::direct {
struct FolderListing;
}

namespace dropwave::host {

struct ChosenFile {
  QString token;          // 128 random bits, as hex
  QString path;           // absolute; a file: with every link resolved, as it was when chosen
  QString name;           // the file name alone, as chosen
  std::int64_t size = 0;  // a folder: the length of its stream
  std::shared_ptr<const direct::FolderListing> folder;  // a folder: what its walk found when it was chosen
  std::uint64_t link = 0;                               // the link it may be sent on
  std::uint64_t device = 0, inode = 0;                  // a file: which one `path` named when chosen
};

class FileTokens {
 public:
  // One fresh token per regular file among `paths` (folders and missing files get none), in
  // the order given. Every way a person picks files (the dialog, a drop) goes through here.
  std::vector<ChosenFile> hand_out(const QStringList& paths, std::uint64_t link = 0);

  // One fresh token for a folder the host has walked: it stands for the folder's stream.
  ChosenFile hand_out_folder(const QString& path, std::shared_ptr<const direct::FolderListing> listing,
                             std::int64_t stream_size, std::uint64_t link = 0);

  // The file behind a token this object handed out for `link`; nullopt for any other text.
  std::optional<ChosenFile> find(const QString& token, std::uint64_t link = 0) const;

  // Links up to `link` have ended: their tokens are gone.
  void forget_through(std::uint64_t link);

 private:
  QHash<QString, ChosenFile> files_;
};

}  // namespace dropwave::host
