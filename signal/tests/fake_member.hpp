// A connected client as pairing sees it, recording what it is sent.
#pragma once

#include "pairing.hpp"

#include <boost/json/serialize.hpp>

#include <deque>
#include <string>

namespace dropwave::signal::detail {

// Origin, host and local authority start out empty and are open for a test to set. The serial is 1
// for all of them, so it cannot tell two fakes apart.
struct FakeMember : Member {
  FakeMember(std::string id, std::string address, bool loopback = false)
      : id_(std::move(id)), address_(std::move(address)), loopback_(loopback) {}
  std::string_view id() const override { return id_; }
  const std::string& address_key() const override { return address_; }
  bool loopback() const override { return loopback_; }
  std::string_view origin() const override { return origin_; }
  std::string_view host() const override { return host_; }
  std::string_view local_authority() const override { return local_; }
  std::uint64_t serial() const override { return 1; }
  void emit(std::string_view event) override { got.push_back(std::string(event)); }
  void emit(std::string_view event, const boost::json::value& payload) override {
    // Event, one space, then the JSON, so a test can compare a whole line such as peer-joined
    // {"peerId":"B"}.
    got.push_back(std::string(event) + " " + boost::json::serialize(payload));
  }
  std::string next() {
    // A marker instead of front() on an empty deque, which would be undefined; tests compare with
    // it to assert silence.
    if (got.empty()) return "<nothing>";
    auto s = got.front();
    got.pop_front();
    return s;
  }
  std::string id_, address_, origin_, host_, local_;
  bool loopback_;
  std::deque<std::string> got;
};

}  // namespace dropwave::signal::detail
