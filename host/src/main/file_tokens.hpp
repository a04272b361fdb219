#pragma once
// Opaque tokens for the files the person chose: the page refers to a file by its token and can
// never name a path, so neither a page nor a peer can make the host read another file.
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
    QString token;  // 128 random bits, as hex
    QString path;   // absolute, as chosen
    QString name;   // the file name alone
    std::int64_t size = 0;  // a folder: the length of its stream
    std::shared_ptr<const direct::FolderListing> folder;  // a folder: what its walk found when it was chosen
};

class FileTokens {
public:
    // One fresh token per regular file among `paths` (folders and missing files get none), in
    // the order given. Every way a person picks files (the dialog, a drop) goes through here.
    std::vector<ChosenFile> hand_out(const QStringList& paths);

    // One fresh token for a folder the host has walked: it stands for the folder's stream.
    ChosenFile hand_out_folder(const QString& path, std::shared_ptr<const direct::FolderListing> listing,
                               std::int64_t stream_size);

    // The file behind a token this object handed out; nullopt for any other text.
    std::optional<ChosenFile> find(const QString& token) const;

private:
    QHash<QString, ChosenFile> files_;
};

}  // namespace dropwave::host
