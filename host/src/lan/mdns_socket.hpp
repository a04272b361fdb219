// The UDP 5353 socket shared in behaviour by the responder and the browser:
// joins 224.0.0.251 on every IPv4 interface, loops multicast back so that
// two instances on one machine see each other, and drops datagrams from
// senders outside the local links.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lan/dns_message.hpp"
#include "lan/local_ip.hpp"

namespace dropwave::lan {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::uint32_t kMdnsGroup = 0xE00000FB;  // 224.0.0.251

class MdnsSocket {
 public:
  using Handler = std::function<void(const dns::Message&, const boost::asio::ip::udp::endpoint& from)>;

  MdnsSocket(boost::asio::io_context& io, Handler on_message);

  // Binds 0.0.0.0:5353 (sharing the port) and joins the group.
  bool open(std::string& error);
  void close();

  void send_multicast(const std::vector<std::uint8_t>& bytes);
  void send_to(const std::vector<std::uint8_t>& bytes, const boost::asio::ip::udp::endpoint& to);

  // Joins interfaces that appeared since the last call; true when any did.
  bool refresh_interfaces();

 private:
  void receive();
  bool from_local_link(const boost::asio::ip::address& sender) const;

  boost::asio::ip::udp::socket socket_;
  boost::asio::steady_timer retry_timer_;
  Handler on_message_;
  std::vector<LinkAddress> links_;
  std::vector<std::uint32_t> joined_;  // interface addresses with a membership
  bool joined_default_ = false;
  std::array<std::uint8_t, dns::kMaxMessageSize + 1> buffer_{};
  boost::asio::ip::udp::endpoint sender_;
};

}  // namespace dropwave::lan
