#include "lan/mdns_socket.hpp"

#include <boost/asio/ip/multicast.hpp>

#include <algorithm>

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace dropwave::lan {

namespace asio = boost::asio;
using asio::ip::udp;

MdnsSocket::MdnsSocket(asio::io_context& io, Handler on_message)
    : socket_(io), retry_timer_(io), on_message_(std::move(on_message)) {}

bool MdnsSocket::open(std::string& error) {
  boost::system::error_code ec;
  socket_.open(udp::v4(), ec);
  if (!ec) socket_.set_option(udp::socket::reuse_address(true), ec);
#ifdef SO_REUSEPORT
  // Several responders in one process, and the system's own, share the port.
  if (!ec) socket_.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
#endif
  if (!ec) socket_.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), ec);
  if (!ec) socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) socket_.set_option(asio::ip::multicast::hops(255), ec);
  if (ec) {
    error = "cannot open UDP port 5353: " + ec.message();
    socket_.close(ec);
    return false;
  }
  refresh_interfaces();
  receive();
  return true;
}

void MdnsSocket::close() {
  boost::system::error_code ec;
  retry_timer_.cancel();
  socket_.close(ec);
}

bool MdnsSocket::refresh_interfaces() {
  links_ = read_link_addresses();
  const auto group = asio::ip::address_v4(kMdnsGroup);
  bool added = false;
  boost::system::error_code ec;
  for (const auto& l : links_) {
    if (!l.multicast || std::find(joined_.begin(), joined_.end(), l.address) != joined_.end()) continue;
    socket_.set_option(asio::ip::multicast::join_group(group, asio::ip::address_v4(l.address)), ec);
    if (ec) continue;
    joined_.push_back(l.address);
    added = true;
  }
  // Addresses that went away: their memberships went with them.
  std::erase_if(joined_, [&](std::uint32_t a) {
    return std::none_of(links_.begin(), links_.end(), [&](const LinkAddress& l) { return l.address == a; });
  });
  if (joined_.empty() && !joined_default_) {
    // No interface says it does multicast: let the routing table pick one.
    socket_.set_option(asio::ip::multicast::join_group(group), ec);
    joined_default_ = !ec;
  }
  return added;
}

void MdnsSocket::send_multicast(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return;
  const udp::endpoint to(asio::ip::address_v4(kMdnsGroup), kMdnsPort);
  boost::system::error_code ec;
  if (joined_.empty()) {
    socket_.send_to(asio::buffer(bytes), to, 0, ec);
    return;
  }
  for (std::uint32_t a : joined_) {
    socket_.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4(a)), ec);
    if (!ec) socket_.send_to(asio::buffer(bytes), to, 0, ec);
  }
}

void MdnsSocket::send_to(const std::vector<std::uint8_t>& bytes, const udp::endpoint& to) {
  if (bytes.empty()) return;
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(bytes), to, 0, ec);
}

bool MdnsSocket::from_local_link(const asio::ip::address& sender) const {
  if (!sender.is_v4()) return false;
  const std::uint32_t a = sender.to_v4().to_uint();
  if ((a >> 24) == 127) return true;
  return std::any_of(links_.begin(), links_.end(),
                     [&](const LinkAddress& l) { return l.netmask != 0 && (a & l.netmask) == (l.address & l.netmask); });
}

void MdnsSocket::receive() {
  socket_.async_receive_from(asio::buffer(buffer_), sender_, [this](boost::system::error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
    if (ec) {
      // An ICMP error from an earlier send, or worse: try again shortly
      // rather than spinning on an error that repeats.
      retry_timer_.expires_after(std::chrono::milliseconds(50));
      retry_timer_.async_wait([this](boost::system::error_code wait_ec) {
        if (!wait_ec && socket_.is_open()) receive();
      });
      return;
    }
    // A datagram that filled the buffer may have been cut: drop it.
    if (n <= dns::kMaxMessageSize && from_local_link(sender_.address())) {
      if (auto message = dns::parse(std::span<const std::uint8_t>(buffer_.data(), n))) {
        // Only standard queries and responses with no error take part, and
        // responses only from the mDNS port.
        const bool standard = (message->flags & (dns::kOpcodeMask | dns::kRcodeMask)) == 0;
        if (standard && (!message->is_response() || sender_.port() == kMdnsPort)) on_message_(*message, sender_);
      }
    }
    receive();
  });
}

}  // namespace dropwave::lan
