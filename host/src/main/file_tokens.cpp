#include "main/file_tokens.hpp"

#include <QByteArray>
#include <QFileInfo>
#include <QRandomGenerator>

namespace dropwave::host {

std::vector<ChosenFile> FileTokens::hand_out(const QStringList& paths) {
    std::vector<ChosenFile> out;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (!info.isFile()) continue;
        quint32 words[4];
        QRandomGenerator::system()->fillRange(words);
        ChosenFile file{QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex()),
                        info.absoluteFilePath(), info.fileName(), info.size()};
        files_.insert(file.token, file);
        out.push_back(std::move(file));
    }
    return out;
}

std::optional<ChosenFile> FileTokens::find(const QString& token) const {
    const auto it = files_.constFind(token);
    if (it == files_.constEnd()) return std::nullopt;
    return *it;
}

}  // namespace dropwave::host
