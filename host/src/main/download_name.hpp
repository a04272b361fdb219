#pragma once
// Names for saved downloads: safe on every platform, fitted to the file system, never reused.
#include <QString>

#include <functional>

namespace dropwave::host {

// The longest file name most file systems take (ext4, NTFS, APFS), in UTF-8 bytes.
inline constexpr int kMaxNameBytes = 255;

// A bare file name from what the page suggested: no folders; no control, bidi or other format
// characters; none of <>:"|?*; no leading dot, no trailing dot or blank; a Windows device name
// (CON, NUL, COM1, ...) prefixed with "_"; at most max_bytes of UTF-8, shortened before its
// extension. "download" when nothing is left.
QString safe_file_name(const QString& suggested, int max_bytes = kMaxNameBytes);

// "name.ext" -> "name (1).ext", "name (2).ext", ... until exists(candidate) is false; every
// candidate still fits max_bytes.
QString unique_file_name(const QString& name, const std::function<bool(const QString&)>& exists,
                         int max_bytes = kMaxNameBytes);

// The same, from "name (next)" on when next > 0 (0: the name itself first); next is then the
// number after the one chosen. Many names alike in one folder cost linear time, not quadratic.
QString unique_file_name(const QString& name, const std::function<bool(const QString&)>& exists, int max_bytes,
                         int& next);

}  // namespace dropwave::host
