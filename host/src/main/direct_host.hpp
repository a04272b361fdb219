#pragma once
// The direct path on the host's side: one engine per peer link, the tokens of the files the
// person chose, the staging folder, and the commands and events the page uses for them.
// Everything here runs on the window's thread; the engine's callbacks are posted to it.
#include "main/command_registry.hpp"
#include "main/file_tokens.hpp"
#include "main/staging.hpp"

#include <boost/json/value.hpp>

#include <QHash>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dropwave::direct {
class Engine;
struct Ending;
struct FolderListing;
}  // namespace dropwave::direct

namespace dropwave::host {

class DownloadSaver;

// The other host as its page described it ("direct_connect").
struct DirectPeer {
  std::string fingerprint;
  std::string token;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  std::string link;  // the remote address of the link's selected candidate pair; empty when unknown
};

class DirectHost : public QObject {
  Q_OBJECT

 public:
  DirectHost(const QString& staging_root, DownloadSaver& downloads, QObject* parent = nullptr);
  ~DirectHost() override;

  void set_event_sink(EventSink sink) { sink_ = std::move(sink); }

  // Tokens for the files and folders the person chose, told to the page as "files-chosen".
  // Folders are walked off the window's thread; the event then follows when the walk is done.
  void files_chosen(const QStringList& paths);
  // A folder chosen in the folder chooser: walked now, one token for it told to the page as
  // "files-chosen" with the paths of its files in the order of the list returned, which is
  // what the webview hands the page. Nothing (and "folder-refused") when it cannot be sent.
  QStringList folder_chosen(const QString& folder);
  // "direct_choose_folder": the host's folder chooser for a folder that goes by the direct
  // path alone (the webview gets none of its files). Answers at once; the folder follows as
  // "files-chosen" with `chooser: "folder"`, or "folder-refused".
  void set_folder_picker(std::function<QString()> picker) { pick_folder_ = std::move(picker); }
  CommandResult choose_folder();

  // The direct commands and the events they lead to.
  void add_commands(CommandRegistry& registry);

  CommandResult offer();
  CommandResult connect_peer(const DirectPeer& peer);
  CommandResult send(const std::string& file, const std::string& transfer_id, const std::string& mime);
  CommandResult cancel(bool incoming, std::uint32_t transfer);
  CommandResult end();
  CommandResult save(const std::string& key);
  // What the current link's engine moved: file bytes sent and received, connections made.
  CommandResult stats() const;

 private:
  void emit_event(HostEvent event, boost::json::value payload);
  // Runs `fn` on the window's thread unless the engine of `generation` has gone by then.
  void post(std::uint64_t generation, std::function<void()> fn);
  void on_ending(const direct::Ending& ending);
  // One "files-chosen" for a choice; `listings` holds a walked folder's listing at its path's index.
  void tell_chosen(const QStringList& paths, const std::vector<std::shared_ptr<const direct::FolderListing>>& listings,
                   std::uint64_t link);
  // The link a choice made now is for: the current one, or between links the next.
  std::uint64_t choice_link() const { return engine_ ? generation_ : generation_ + 1; }

  // A folder's listing and token, told as "files-chosen"; null (and "folder-refused") when
  // it cannot be sent.
  std::shared_ptr<const direct::FolderListing> walk_chosen_folder(const QString& folder, boost::json::object& entry);

  std::function<QString()> pick_folder_;
  FileTokens tokens_;
  StagingArea staging_;
  DownloadSaver& downloads_;
  std::unique_ptr<direct::Engine> engine_;
  std::uint64_t generation_ = 0;  // bumped per engine, so late callbacks of an old one are dropped
  struct Offered {
    QString name;
    bool folder = false;  // a folder stream, by its offered type
  };
  struct Received {
    QString path;  // the staged file, or where it was saved last
    QString name;
    bool staged = true;
    bool folder = false;  // a folder stream: saved by writing the folder out
    bool saving = false;  // a save under way owns the staged file
    std::uint64_t link = 0;
  };
  // The link ended: what it staged and nobody saved goes (a save under way finishes first).
  void drop_unsaved(std::uint64_t link);
  QHash<std::uint32_t, Offered> offered_;  // incoming transfers of the current engine
  QHash<QString, Received> received_;      // verified files by the key the page got
  EventSink sink_;
  std::atomic<bool> stopping_{false};  // ends walks under way when the host goes
  QThreadPool walks_;                  // one walk at a time, so choices are told in order
};

}  // namespace dropwave::host
