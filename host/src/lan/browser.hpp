// mDNS browser for one DNS-SD service type: queries continuously with
// back-off, resolves each instance's SRV, TXT and address, keeps a cache
// with TTL expiry, and reports instances as they appear and go.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lan/service.hpp"

namespace dropwave::lan {

class Browser {
 public:
  using Callback = std::function<void(const FoundService&)>;

  // Callbacks run on the browser's own worker thread. on_found is called
  // once per instance when it resolves, and again if its name, host or port
  // changes; on_lost after a goodbye or when its records expire.
  static std::unique_ptr<Browser> create(std::string service_type, Callback on_found, Callback on_lost,
                                         std::string& error);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

 private:
  class Worker;
  explicit Browser(std::unique_ptr<Worker> worker);
  std::unique_ptr<Worker> worker_;
};

}  // namespace dropwave::lan
