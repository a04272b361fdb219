// The UDP 5353 socket shared in behaviour by the responder and the browser:
// joins 224.0.0.251 on every IPv4 interface that is up and follows the
// interfaces as they change, sends on each of them, loops multicast back so
// that two instances on one machine see each other, and drops datagrams
// from senders outside the local links.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lan/dns_message.hpp"
#include "lan/local_ip.hpp"
#include "lan/mdns_link.hpp"

namespace dropwave::lan {

class MdnsSocket {
 public:
  using Handler = std::function<void(const dns::Message&, const boost::asio::ip::udp::endpoint& from, const Arrival&)>;
  using ChangeHandler = std::function<void(const InterfaceChange&)>;
  using Builder = DatagramBuilder;

  MdnsSocket(boost::asio::io_context& io, Handler on_message, ChangeHandler on_change = {});
  ~MdnsSocket();

  // Binds 0.0.0.0:5353 (sharing the port), joins the group and starts
  // watching the interfaces.
  bool open(std::string& error);
  void close();

  // Sends on every joined interface; false when it reached none. A failed
  // send makes the socket look at the interfaces again at once and retry.
  bool send_multicast(const std::vector<std::uint8_t>& bytes);
  bool send_multicast(const Builder& build);
  bool send_to(const Builder& build, const boost::asio::ip::udp::endpoint& to);

  // The interface whose subnet holds `address`, if any.
  const Interface* interface_for(std::uint32_t address) const;
  const std::vector<Interface>& interfaces() const { return interfaces_; }

  // Looks at the interfaces now: joins new ones (again after an address
  // change), drops vanished ones and reports what changed to the handler
  // (posted, never from inside this call).
  void refresh_interfaces();

 private:
  void receive();
  void deliver(std::size_t n, const Arrival& arrival);
  bool from_local_link(const boost::asio::ip::address& sender) const;
  bool join(const Interface& i);
  bool send_one(const std::vector<std::uint8_t>& bytes, const Interface* via, const boost::asio::ip::udp::endpoint& to);
  void schedule_poll();
  void watch_links();

  boost::asio::io_context& io_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::steady_timer retry_timer_;
  boost::asio::steady_timer poll_timer_;
  boost::asio::steady_timer soon_timer_;
  Handler on_message_;
  ChangeHandler on_change_;
  std::vector<LinkAddress> links_;
  std::vector<Interface> interfaces_;  // multicast interfaces that are up
  std::set<std::uint32_t> joined_;     // interface indexes with a membership
  std::set<std::uint32_t> went_down_;  // seen going down since the last look
  bool joined_default_ = false;
  bool looked_ = false;
  bool pktinfo_ = false;
  struct LinkWatch;
  std::unique_ptr<LinkWatch> watch_;
  std::array<std::uint8_t, dns::kMaxMessageSize + 1> buffer_{};
  boost::asio::ip::udp::endpoint sender_;
};

}  // namespace dropwave::lan
