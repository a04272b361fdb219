#pragma once
// The command dispatcher: matches the command name exactly, reads the arguments,
// runs the command's body and gives exactly one answer (a result or an error text).
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dropwave::host {

struct CommandResult {
  bool ok = true;
  boost::json::value value;  // the result, or the error text as a JSON string
  bool later = false;        // the answer comes through the call's reply instead

  static CommandResult result(boost::json::value v) { return {true, std::move(v)}; }
  static CommandResult error(std::string text) { return {false, boost::json::value(std::move(text))}; }
  static CommandResult answered_later() { return {true, nullptr, true}; }
};

// The other host as its page described it for the direct path ("direct_connect").
struct DirectPeer {
  std::string fingerprint;
  std::string token;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  std::string link;  // the remote address of the link's selected candidate pair; empty when unknown
};

// How a command that answers later gives its one answer.
using Reply = std::function<void(CommandResult)>;

// The bodies the dispatcher runs. The three commands always exist; the two LAN-mode
// commands of the page ("start-lan-broadcast", "start-lan-discovery") exist only when set.
struct CommandBodies {
  std::function<std::string()> get_local_ip;
  std::function<void()> stop_lan_services;
  std::function<void(const std::string& name)> start_lan_broadcast;
  std::function<void(Reply)> share_device;              // "start-lan-broadcast", answered later
  std::function<boost::json::value()> start_discovery;  // "start-lan-discovery"
  // A file the window saved, by the path "download-saved" gave: opened, or shown in its
  // folder. Each answers nothing, or the error text.
  std::function<std::optional<std::string>(const std::string& path)> open_download;  // "open_download"
  std::function<std::optional<std::string>(const std::string& path)> show_download;  // "show_download_in_folder"
  // The page's next download of `url` (a blob: URL of the page origin) is a folder stream,
  // to be written out as a folder named from `name`.
  std::function<void(const std::string& url, const std::string& name)> save_folder;  // "save_folder"
  // Why closing the window needs the person's word ("" for no reason), and the closing itself.
  std::function<void(const std::string& reason)> set_close_guard;  // "set_close_guard"
  std::function<void()> close_window;                              // "close_window"
  // The direct path between two hosts; they exist only when this host can offer it.
  std::function<CommandResult()> direct_offer;                     // "direct_offer"
  std::function<CommandResult(const DirectPeer&)> direct_connect;  // "direct_connect"
  std::function<CommandResult(const std::string& file, const std::string& transfer_id,
                              const std::string& mime)>
      direct_send;                                                                    // "direct_send"
  std::function<CommandResult(bool incoming, std::uint32_t transfer)> direct_cancel;  // "direct_cancel"
  std::function<CommandResult()> direct_end;                                          // "direct_end"
  std::function<CommandResult(const std::string& key)> direct_save;                   // "direct_save"
  std::function<CommandResult()> direct_stats;                                        // "direct_stats"
  std::function<CommandResult()> direct_choose_folder;                                // "direct_choose_folder"
};

// `reply` carries the answer of a command that answers later (the result says `later`); it
// may run before dispatch returns.
CommandResult dispatch(std::string_view command, const boost::json::value& args, const CommandBodies& bodies,
                       const Reply& reply = {});

// Same, with the arguments as JSON text; text that is not JSON reads as no arguments.
CommandResult dispatch_json(std::string_view command, std::string_view args_json, const CommandBodies& bodies,
                            const Reply& reply = {});

}  // namespace dropwave::host
