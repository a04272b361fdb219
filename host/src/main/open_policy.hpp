#pragma once
// Which saved files the desktop's opener may be handed: documents and media, judged by the
// name and the contents together. Programs, scripts, launchers, archives and anything unknown
// are only ever shown in their folder.
#include <QString>

class QMimeType;

namespace dropwave::host {

// The file at `path` is a regular file of an allowed type by its name, and its contents are
// of that type or of a plainer one it builds on (zip under an office document, text under
// CSV), or show nothing at all.
bool may_open(const QString& path);

// The same rule on the two types: the one the name suggests and the one the contents show.
bool may_open(const QMimeType& by_name, const QMimeType& by_content);

}  // namespace dropwave::host
