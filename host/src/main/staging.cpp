/*
 * Gives each run a private staging folder and clears away those of dead runs. The constructor
 * prepares the root, sweeps it, then takes a lock and makes a randomly named folder under it.
 * Holding the lock file is what marks a folder as in use, so the sweep and the constructor must
 * build its path alike. If a step fails, folder_ stays empty and the later calls leave the disk
 * alone.
 */
#include "main/staging.hpp"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>

namespace dropwave::host {

namespace {

constexpr auto kOwnerOnlyDir = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

bool make_private_dir(const QString& path) {
  if (!QDir().mkpath(path)) return false;
  return QFile::setPermissions(path, kOwnerOnlyDir);
}

// The lock sits beside the folder, not in it, so removing the folder leaves the lock held. Its
// name also matches "run-*", but the sweep lists directories only.
QString lock_path(const QString& folder) { return folder + QStringLiteral(".lock"); }

// Folders of runs that no longer hold their lock: what a crashed or killed run left.
void sweep_dead_runs(const QString& root) {
  const QDir dir(root);
  for (const QString& name : dir.entryList({QStringLiteral("run-*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString folder = dir.filePath(name);
    QLockFile lock(lock_path(folder));
    lock.setStaleLockTime(0);        // a live run's lock never goes stale by age
    if (!lock.tryLock(0)) continue;  // its run is alive
    QDir(folder).removeRecursively();
    lock.unlock();
  }
}

}  // namespace

StagingArea::StagingArea(const QString& root) : root_(root) {
  if (!make_private_dir(root_)) return;
  sweep_dead_runs(root_);
  quint32 words[2];
  QRandomGenerator::system()->fillRange(words);
  const QString folder =
      QDir(root_).filePath(QStringLiteral("run-") +
                           QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex()));
  lock_ = std::make_unique<QLockFile>(lock_path(folder));
  lock_->setStaleLockTime(0);
  // Lock first, folder second: another process sweeping at this moment can never see the folder
  // without its lock held.
  if (!lock_->tryLock(0) || !make_private_dir(folder)) {
    lock_.reset();
    return;
  }
  folder_ = folder;
}

StagingArea::~StagingArea() {
  // The files go while the lock is still held, so no other run's sweep works on the same folder.
  if (!folder_.isEmpty()) QDir(folder_).removeRecursively();
  if (lock_) lock_->unlock();
}

void StagingArea::remove_all_but(const QStringList& keep) const {
  if (folder_.isEmpty()) return;
  const QDir dir(folder_);
  for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
    if (!keep.contains(name)) QFile::remove(dir.filePath(name));
  }
}

QString default_staging_root() {
  return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(QStringLiteral("staging"));
}

}  // namespace dropwave::host
