// mDNS responder: probes, announces and defends the records of the services
// registered through it, answers queries for them, and says goodbye on
// withdrawal. One worker thread of its own, for its whole life.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lan/service.hpp"

namespace dropwave::lan {

struct RegistrationEvent {
  enum class Kind { renamed, announced, refused };
  Kind kind = Kind::announced;
  std::string instance_name;  // as announced (after any rename)
  std::string host_name;
  std::string detail;  // reason of a refusal or a rename
};

class Responder {
 public:
  // Called on the worker thread.
  using StatusCallback = std::function<void(const RegistrationEvent&)>;

  // nullptr and `error` set when the socket or the thread cannot start.
  static std::unique_ptr<Responder> create(std::string& error, StatusCallback on_status = {});

  // "" when queued; the worker probes and announces on its own.
  std::string register_service(const ServiceDescription& description);

  // Sends goodbyes (TTL 0) for everything announced and drops every
  // registration; returns once they are sent (or after a short wait).
  void withdraw_all();

  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

 private:
  class Worker;
  explicit Responder(std::unique_ptr<Worker> worker);
  std::unique_ptr<Worker> worker_;
};

}  // namespace dropwave::lan
