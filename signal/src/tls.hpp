// The server's TLS certificate, in builds with TLS support (DROPWAVE_SIGNAL_TLS).
#pragma once

#include "runtime.hpp"

#include <memory>
#include <string>

namespace dropwave::signal::detail {

class Tls {
 public:
  // Loads a PEM certificate chain and its key; nullptr with `error` set when that fails or the
  // build has no TLS.
  static std::unique_ptr<Tls> load(const std::string& cert_file, const std::string& key_file, std::string& error);
  ~Tls();
  void serve(Hub& hub, tcp::socket socket, Peer peer, AddressSlot slot);

 private:
  struct Impl;
  explicit Tls(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dropwave::signal::detail
