// mDNS responder: probes, announces and defends the records of the services
// registered through it, answers queries for them, and says goodbye on
// withdrawal. One worker thread of its own, for its whole life.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lan/responder_core.hpp"
#include "lan/service.hpp"

namespace dropwave::lan {

class Responder {
 public:
  // Called on the worker thread.
  using StatusCallback = std::function<void(const RegistrationEvent&)>;

  // nullptr and `error` set when the socket or the thread cannot start.
  static std::unique_ptr<Responder> create(std::string& error, StatusCallback on_status = {});

  // "" when queued; the worker probes and announces on its own.
  std::string register_service(const ServiceDescription& description);

  // Queues the registration and waits for the worker's verdict: "" once it
  // is announced, else the reason it was refused. Still probing after
  // `limit` (a busy network renaming it over and over) counts as accepted;
  // a refusal after that comes through the status callback only.
  std::string register_and_wait(const ServiceDescription& description,
                                std::chrono::milliseconds limit = std::chrono::seconds(5));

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
