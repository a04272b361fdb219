#pragma once
// The private folder where received files are written before the person saves them. Each run
// works in a folder of its own, held by a lock file; a run's folder goes when the run ends, and
// folders whose run died (a crash, a kill) go when the next run starts.
#include <QLockFile>
#include <QString>

#include <memory>

namespace dropwave::host {

class StagingArea {
 public:
  // `root`: the folder that holds every run's folder; created owner-only.
  explicit StagingArea(const QString& root);
  ~StagingArea();
  StagingArea(const StagingArea&) = delete;
  StagingArea& operator=(const StagingArea&) = delete;

  // This run's folder (owner-only); empty when it could not be made.
  const QString& folder() const { return folder_; }

  // Removes every file of this run's folder that is not in `keep` (bare file names).
  void remove_all_but(const QStringList& keep) const;

 private:
  QString root_;
  QString folder_;
  std::unique_ptr<QLockFile> lock_;
};

// The staging root under the application's data location.
QString default_staging_root();

}  // namespace dropwave::host
