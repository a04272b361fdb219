/*
 * Runs the direct path between this window and a peer. Chosen files and folders become tokens for
 * the page; offer() makes an engine for a new link, connect_peer() starts it towards the peer,
 * send() accepts only tokens, and end() closes it. The engine's callbacks are queued to this
 * object's thread with the number of their link, so late ones from an old link are not taken for
 * the current one. Received files wait in the staging folder until save() passes them to the
 * DownloadSaver or the link's end deletes them.
 */
#include "main/direct_host.hpp"

#include "direct/direct_engine.hpp"
#include "direct/source.hpp"
#include "main/downloads.hpp"
#include "main/log.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

namespace dropwave::host {

namespace {

// A folder the page gets as files from the folder chooser: beyond this many entries its list
// of files would weigh on the page more than the folder is worth sending that way.
constexpr std::size_t kMaxChosenFolderEntries = 200000;

const char* direction_name(direct::Direction d) { return d == direct::Direction::incoming ? "incoming" : "outgoing"; }

boost::json::array strings(const std::vector<std::string>& list) {
  boost::json::array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

// Tests only. DROPWAVE_TEST_DIRECT_DAMAGE_AT=N flips one byte of the first outgoing payload
// that holds file offset N, so that a damaged file can be shown to be caught at the receiver.
// DROPWAVE_TEST_DIRECT_PACE=B holds the file data sent to B bytes a second, so that a test can
// act while a large file is still on its way however fast the machine is.
std::function<void(std::uint32_t, std::uint64_t, std::span<char>)> test_tamper() {
  const QByteArray at = qgetenv("DROPWAVE_TEST_DIRECT_DAMAGE_AT");
  const QByteArray pace = qgetenv("DROPWAVE_TEST_DIRECT_PACE");
  // An empty function when neither variable is set.
  if (at.isEmpty() && pace.isEmpty()) return {};
  struct State {
    std::optional<std::uint64_t> target;
    bool done = false;
    double rate = 0;                            // bytes a second; 0: unpaced
    std::chrono::steady_clock::time_point due;  // when the data sent so far may have gone
  };
  // std::function copies its target, so the state is shared: all copies see one `done` and one
  // `due`.
  auto state = std::make_shared<State>();
  if (!at.isEmpty()) state->target = at.toULongLong();
  state->rate = pace.toDouble();
  return [state](std::uint32_t, std::uint64_t offset, std::span<char> payload) {
    auto& s = *state;
    // The payload covers offset up to, but not including, offset + size. With N=100000, a payload
    // of 65536 bytes at offset 65536 holds it, at index 34464. `done` then leaves later payloads
    // and files alone.
    if (s.target && !s.done && *s.target >= offset && *s.target < offset + payload.size()) {
      payload[*s.target - offset] ^= 0x40;
      s.done = true;
    }
    // Each payload moves `due` on by size / rate: 250000 bytes at 1000000 a second add a quarter
    // of a second. The sleep blocks the thread that calls this function.
    if (s.rate > 0) {
      // Time spent idle is no credit: pacing starts again from now.
      s.due = std::max(s.due, std::chrono::steady_clock::now()) +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::duration<double>(static_cast<double>(payload.size()) / s.rate));
      std::this_thread::sleep_until(s.due);
    }
  };
}

}  // namespace

DirectHost::DirectHost(const QString& staging_root, DownloadSaver& downloads, QObject* parent)
    : QObject(parent), staging_(staging_root), downloads_(downloads) {
  // One thread, so folder walks run one after another in the order they were started.
  walks_.setMaxThreadCount(1);
  // A received file that was saved by moving it: it is no longer ours to track.
  connect(&downloads_, &DownloadSaver::saved, this, [this](const QString& key, const QString&, const QString& path) {
    // Keys that are not in received_ belong to other downloads of the same saver. A known entry is
    // kept and pointed at the saved path: save() can start from there again, and with `staged`
    // false drop_unsaved() will not delete the person's file.
    auto it = received_.find(key);
    if (it != received_.end()) {
      it->path = QDir::fromNativeSeparators(path);
      it->staged = false;
      it->saving = false;
    }
  });
  connect(&downloads_, &DownloadSaver::failed, this, [this](const QString& key) {
    auto it = received_.find(key);
    if (it == received_.end() || !it->saving) return;
    it->saving = false;
    // While a save ran, drop_unsaved() passed the file over, so it is dropped here if its link has
    // ended. That call erases the entry, so `it` must not be used after it.
    if (!engine_ || it->link != generation_) drop_unsaved(it->link);  // its link ended meanwhile
  });
}

DirectHost::~DirectHost() {
  // The flag comes first so that a running walk can stop early. The wait must come before the
  // members go, because the walks read stopping_ through `this`.
  stopping_ = true;
  walks_.waitForDone();
  if (engine_) engine_->close();
}

// Without a sink the event is dropped, not kept for later.
void DirectHost::emit_event(HostEvent event, boost::json::value payload) {
  if (sink_) sink_(event, payload);
}

// Carries an engine callback over to this object's thread. The call is queued, so a callback that
// fires while offer() is still creating the engine waits until engine_ is set.
void DirectHost::post(std::uint64_t generation, std::function<void()> fn) {
  QMetaObject::invokeMethod(
      this,
      [this, generation, fn = std::move(fn)] {
        // Tested when the call runs, not when it is posted: end() may have cleared the engine in
        // between, or a new offer() may have raised the number.
        if (generation == generation_ && engine_) fn();
      },
      Qt::QueuedConnection);
}

void DirectHost::files_chosen(const QStringList& paths) {
  const bool any_folder =
      std::any_of(paths.begin(), paths.end(), [](const QString& p) { return QFileInfo(p).isDir(); });
  // Read before any walk starts, so that a long walk does not shift the choice to a link opened
  // meanwhile.
  const std::uint64_t link = choice_link();
  if (!any_folder) {
    tell_chosen(paths, {}, link);
    return;
  }
  // Runs on the pool's thread, so it works on copies and touches no member but stopping_.
  walks_.start([this, paths, link] {
    std::vector<std::shared_ptr<const direct::FolderListing>> listings;
    for (const QString& path : paths) {
      std::shared_ptr<const direct::FolderListing> listing;
      if (QFileInfo(path).isDir()) {
        std::string error;
        listing = direct::list_folder(QFile::encodeName(path).toStdString(), error, &stopping_);
        if (!listing) qCWarning(lcHost) << "no token for the folder" << path << ":" << error.c_str();
      }
      // Null for a plain file and for a folder that could not be listed, so that listings[i] still
      // belongs to paths[i].
      listings.push_back(std::move(listing));
    }
    // Back to this object's thread, where the tokens and the sink are used.
    QMetaObject::invokeMethod(
        this, [this, paths, listings, link] { tell_chosen(paths, listings, link); }, Qt::QueuedConnection);
  });
}

// Fills `entry` and returns the listing, or tells the page why the folder is refused and returns
// null with `entry` untouched. It lists the folder on the calling thread, unlike files_chosen(),
// and blocks until that is done.
std::shared_ptr<const direct::FolderListing> DirectHost::walk_chosen_folder(const QString& folder,
                                                                            boost::json::object& entry) {
  std::string error;
  auto listing = direct::list_folder(QFile::encodeName(folder).toStdString(), error);
  // Exactly 200000 entries still pass. Resetting the listing sends this case through the same
  // refusal as a failed walk.
  if (listing && listing->entries.size() > kMaxChosenFolderEntries) {
    error = "it holds more than " + std::to_string(kMaxChosenFolderEntries) + " files and folders";
    listing.reset();
  }
  if (!listing) {
    qCWarning(lcHost) << "the folder" << folder << "cannot be sent:" << error.c_str();
    emit_event(events::folder_refused,
               boost::json::object{{"name", QFileInfo(folder).fileName().toStdString()}, {"error", error}});
    return nullptr;
  }
  const ChosenFile f =
      tokens_.hand_out_folder(folder, listing, static_cast<std::int64_t>(listing->stream_size), choice_link());
  entry = boost::json::object{
      {"token", f.token.toStdString()},
      {"name", f.name.toStdString()},
      {"size", f.size},
      {"folder", boost::json::object{{"format", "dwfold/1"}, {"files", listing->files}, {"bytes", listing->bytes}}}};
  return listing;
}

// The null answer only says that the chooser will open; the choice itself comes as a files_chosen
// event.
CommandResult DirectHost::choose_folder() {
  if (!pick_folder_) return CommandResult::error("this window has no folder chooser");
  // After the answer: the chooser waits for the person.
  QMetaObject::invokeMethod(
      this,
      [this] {
        const QString folder = pick_folder_();
        boost::json::object entry;
        // An empty path means nothing was chosen and sends no event. A folder that fails the walk
        // has already been reported.
        if (folder.isEmpty() || !walk_chosen_folder(folder, entry)) return;
        entry["chooser"] = "folder";
        emit_event(events::files_chosen, boost::json::object{{"files", boost::json::array{std::move(entry)}}});
      },
      Qt::QueuedConnection);
  return CommandResult::result(nullptr);
}

// Returns the files' paths on disk in the same order as "paths" in the event, so index i is the
// same file in both. Empty when the folder was refused.
QStringList DirectHost::folder_chosen(const QString& folder) {
  boost::json::object entry;
  const auto listing = walk_chosen_folder(folder, entry);
  if (!listing) return {};
  QStringList files;
  boost::json::array paths;
  boost::json::array empty_folders;
  for (const auto& e : listing->entries) {
    // Entries that are not files have no place in the returned list, so they are named apart and
    // do not shift its indexes.
    if (!e.is_file()) {
      empty_folders.emplace_back(e.path());
      continue;
    }
    paths.emplace_back(e.path());
    // `disk` is used where the name on disk differs from the path told to the page; when it is
    // empty the two agree. Root /data/docs and path a/b.txt give /data/docs/a/b.txt.
    files << QFile::decodeName((listing->root / (e.disk.empty() ? std::string(e.path()) : e.disk)).string().c_str());
  }
  entry["paths"] = std::move(paths);
  entry["emptyFolders"] = std::move(empty_folders);
  // Sent before the list is returned, so the token and the relative paths go out ahead of the
  // files.
  emit_event(events::files_chosen, boost::json::object{{"files", boost::json::array{std::move(entry)}}});
  return files;
}

void DirectHost::tell_chosen(const QStringList& paths,
                             const std::vector<std::shared_ptr<const direct::FolderListing>>& listings,
                             std::uint64_t link) {
  boost::json::array files;
  for (qsizetype i = 0; i < paths.size(); ++i) {
    // files_chosen() passes no listings at all when there are only plain files, hence the bounds
    // check.
    const auto& listing = static_cast<std::size_t>(i) < listings.size() ? listings[i] : nullptr;
    if (listing) {
      const ChosenFile f =
          tokens_.hand_out_folder(paths[i], listing, static_cast<std::int64_t>(listing->stream_size), link);
      files.push_back(boost::json::object{
          {"token", f.token.toStdString()},
          {"name", f.name.toStdString()},
          {"size", f.size},
          {"folder",
           boost::json::object{{"format", "dwfold/1"}, {"files", listing->files}, {"bytes", listing->bytes}}}});
      continue;
    }
    // A path that gets no token adds nothing to the list, and if none gets one no event is sent.
    for (const ChosenFile& f : tokens_.hand_out({paths[i]}, link)) {
      files.push_back(
          boost::json::object{{"token", f.token.toStdString()}, {"name", f.name.toStdString()}, {"size", f.size}});
    }
  }
  if (!files.empty()) emit_event(events::files_chosen, boost::json::object{{"files", std::move(files)}});
}

// The handlers capture `this`, so the registry must not dispatch them once this object is gone.
void DirectHost::add_commands(CommandRegistry& r) {
  r.add({"direct_offer", {}, [this](const Call&) { return offer(); }});
  r.add({"direct_connect",
         {ArgRule::string("fingerprint"), ArgRule::string("token"),
          ArgRule::whole("port", 1, 65535, "a port from 1 to 65535"), ArgRule::strings("addresses"),
          ArgRule::optional_string("link")},
         [this](const Call& call) {
           // The rule's upper bound of 65535 makes the cast to 16 bits lossless.
           return connect_peer(DirectPeer{call.string("fingerprint"), call.string("token"),
                                          static_cast<std::uint16_t>(call.whole("port")), call.strings("addresses"),
                                          call.string("link")});
         }});
  r.add(
      {"direct_send",
       {ArgRule::string("file"), ArgRule::string("transferId"), ArgRule::optional_string("mime")},
       [this](const Call& call) { return send(call.string("file"), call.string("transferId"), call.string("mime")); }});
  r.add({"direct_cancel",
         {ArgRule::choice("direction", {"outgoing", "incoming"}),
          ArgRule::whole("transfer", 1, 0xffffffffu, "a transfer number")},
         [this](const Call& call) {
           // The choice rule lets only two words through, so anything but "incoming" is
           // "outgoing". The transfer's bound is the largest 32-bit number, so this cast loses
           // nothing either.
           return cancel(call.string("direction") == "incoming", static_cast<std::uint32_t>(call.whole("transfer")));
         }});
  r.add({"direct_end", {}, [this](const Call&) { return end(); }});
  r.add({"direct_save", {ArgRule::string("key")}, [this](const Call& call) { return save(call.string("key")); }});
  r.add({"direct_stats", {}, [this](const Call&) { return stats(); }});
  r.add({"direct_choose_folder", {}, [this](const Call&) { return choose_folder(); }});
  r.emits({events::files_chosen, events::folder_refused, events::direct_link, events::direct_offer,
           events::direct_progress, events::direct_end});
}

// Opens a link and answers with what the peer needs to reach it. The old link is closed even when
// this then fails.
CommandResult DirectHost::offer() {
  end();  // a new link: whatever the old one left is closed first
  if (staging_.folder().isEmpty()) return CommandResult::error("the direct path is not available: no staging folder");
  // Raised only after end(), which uses the old number to forget that link's tokens and files.
  const std::uint64_t generation = ++generation_;
  direct::Callbacks callbacks;
  callbacks.on_link = [this, generation](direct::LinkEvent event, const std::string& detail) {
    post(generation, [this, event, detail] {
      emit_event(events::direct_link, boost::json::object{{"state", direct::to_string(event)}, {"detail", detail}});
    });
  };
  callbacks.on_offer = [this, generation](const direct::Offer& o) {
    post(generation, [this, o] {
      // Remembered until the file is complete: on_ending() takes the name and the folder flag from
      // here.
      offered_.insert(o.transfer, Offered{QString::fromStdString(o.name), direct::is_folder_mime(o.mime)});
      emit_event(events::direct_offer, boost::json::object{{"transfer", o.transfer},
                                                           {"transferId", o.transfer_id},
                                                           {"name", o.name},
                                                           {"size", o.size},
                                                           {"mime", o.mime}});
    });
  };
  callbacks.on_progress = [this, generation](const direct::Progress& p) {
    post(generation, [this, p] {
      emit_event(events::direct_progress, boost::json::object{{"direction", direction_name(p.direction)},
                                                              {"transfer", p.transfer},
                                                              {"bytes", p.bytes},
                                                              {"size", p.size}});
    });
  };
  callbacks.on_end = [this, generation](const direct::Ending& e) {
    // A verified file stays ours even when its link has gone by the time this runs.
    QMetaObject::invokeMethod(
        this,
        [this, generation, e] {
          // Not sent through post(), which would drop the call and leave the file in the staging
          // folder: its path is not in received_ yet, so nothing else would delete it.
          if (generation == generation_ && engine_) {
            on_ending(e);
          } else if (!e.staged_path.empty()) {
            QFile::remove(QString::fromStdString(e.staged_path.string()));
          }
        },
        Qt::QueuedConnection);
  };
  direct::Options options;
  options.staging_dir = QFile::encodeName(staging_.folder()).toStdString();
  options.tamper_outgoing = test_tamper();
  options.progress_interval = std::chrono::milliseconds(500);  // each event repaints the window
  std::string error;
  engine_ = direct::Engine::create(std::move(options), std::move(callbacks), error);
  // engine_ is null from here on, so connect_peer() and send() refuse until an offer succeeds.
  if (!engine_) return CommandResult::error("the direct path is not available: " + error);
  const direct::LocalInfo info = engine_->local_info();
  return CommandResult::result(boost::json::object{{"fingerprint", info.fingerprint},
                                                   {"token", info.token},
                                                   {"port", info.port},
                                                   {"addresses", strings(info.addresses)}});
}

CommandResult DirectHost::connect_peer(const DirectPeer& peer) {
  if (!engine_) return CommandResult::error("the direct path was not offered on this link");
  std::string error;
  if (!engine_->start(direct::PeerInfo{peer.fingerprint, peer.token, peer.port, peer.addresses, peer.link}, error)) {
    return CommandResult::error(error);
  }
  return CommandResult::result(nullptr);
}

CommandResult DirectHost::send(const std::string& file, const std::string& transfer_id, const std::string& mime) {
  // The page names a file by token only, and the token is looked up for the current link; the path
  // never comes from the page.
  const auto chosen = tokens_.find(QString::fromStdString(file), generation_);
  if (!chosen) return CommandResult::error("file token `" + file + "` was not handed out by this window");
  if (!engine_) return CommandResult::error("the direct path was not offered on this link");
  direct::OutgoingFile out{QFile::encodeName(chosen->path).toStdString(), chosen->name.toStdString(), mime,
                           transfer_id};
  // The identity recorded with the token goes along with the path, since a path alone does not say
  // which file it meant when it was chosen.
  out.device = chosen->device;
  out.inode = chosen->inode;
  if (chosen->folder) {
    // The folder's stream, read from its files as it goes; the type says what it is.
    out.mime = direct::folder_mime(*chosen->folder);
    out.source = direct::folder_source(chosen->folder);
  }
  std::string error;
  const std::uint32_t transfer = engine_->send_file(out, error);
  // 0 stands for failure, which is why direct_cancel takes transfer numbers from 1.
  if (transfer == 0) return CommandResult::error(error);
  return CommandResult::result(boost::json::object{{"transfer", transfer}});
}

// Answers null whether or not there was anything to cancel.
CommandResult DirectHost::cancel(bool incoming, std::uint32_t transfer) {
  if (engine_) engine_->cancel(incoming ? direct::Direction::incoming : direct::Direction::outgoing, transfer);
  return CommandResult::result(nullptr);
}

// May be called at any time: without an engine it only clears the offers. generation_ stays as it
// is, and late callbacks are turned away because engine_ is null.
CommandResult DirectHost::end() {
  if (engine_) {
    // The engine is closed before the staged files are deleted, so the transfers end first.
    engine_->close();  // partial files go with it
    engine_.reset();
    tokens_.forget_through(generation_);  // what was chosen for this link goes with it
    drop_unsaved(generation_);
  }
  offered_.clear();
  return CommandResult::result(nullptr);
}

void DirectHost::on_ending(const direct::Ending& e) {
  boost::json::object payload{
      {"direction", direction_name(e.direction)}, {"transfer", e.transfer}, {"code", direct::to_string(e.code)}};
  if (e.direction == direct::Direction::incoming && e.code == direct::EndCode::completed) {
    // Transfer 7 of link 3 gets "direct:3:7". The link number keeps keys apart when a later link
    // uses the same transfer number.
    const QString key = QStringLiteral("direct:%1:%2").arg(generation_).arg(e.transfer);
    const Offered offered = offered_.take(e.transfer);
    // Stored before the event goes out, so that a direct_save sent in reply finds the key.
    received_.insert(key, Received{QString::fromStdString(e.staged_path.string()), offered.name, true, offered.folder,
                                   false, generation_});
    payload["key"] = key.toStdString();
  }
  emit_event(events::direct_end, std::move(payload));
}

CommandResult DirectHost::stats() const {
  // Null, not an error, when there is no link.
  if (!engine_) return CommandResult::result(nullptr);
  const direct::Stats s = engine_->stats();
  return CommandResult::result(boost::json::object{
      {"payloadSent", s.payload_sent}, {"payloadReceived", s.payload_received}, {"connections", s.connections}});
}

CommandResult DirectHost::save(const std::string& key) {
  const QString k = QString::fromStdString(key);
  const auto it = received_.constFind(k);
  if (it == received_.constEnd()) return CommandResult::error("no received file `" + key + "`");
  // The file may have been moved or deleted outside the program, also after it was saved.
  if (!QFile::exists(it->path)) return CommandResult::error("the received file `" + key + "` is no longer there");
  if (it->folder) {
    // Written out once: the stream goes when its folder is written (or fails to be).
    const Received folder = *it;
    // Erasing ends `it`, so the entry was copied first. With the entry gone, a second save is
    // refused and drop_unsaved() cannot delete the stream while it is being written out.
    received_.erase(it);
    downloads_.write_folder(k, folder.name, folder.path);
    return CommandResult::result(nullptr);
  }
  // Set before save_file(), so that a `saved` or `failed` signal sent from within that call is not
  // overwritten. A file already moved out of staging needs no such mark, as drop_unsaved() skips
  // it anyway.
  received_[k].saving = it->staged;
  downloads_.save_file(k, it->path, it->name, it->staged);
  return CommandResult::result(nullptr);
}

// Deletes a link's files that are still in staging and not being saved. One whose save is under
// way is left to the `failed` handler, which calls this again if needed.
void DirectHost::drop_unsaved(std::uint64_t link) {
  for (auto it = received_.begin(); it != received_.end();) {
    if (it->link == link && it->staged && !it->saving) {
      QFile::remove(it->path);
      // erase() returns the next entry, so this branch must not step on as well.
      it = received_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace dropwave::host
