#include "lan/mdns_socket.hpp"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <tuple>
#include <utility>

#ifndef _WIN32
#include <sys/socket.h>
#endif
#ifdef __linux__
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>
#endif

namespace dropwave::lan {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {
// How often the interfaces are read when nothing tells of a change.
constexpr auto kPollInterval = 2s;
// Link and address notifications come in bursts: one look after the burst.
constexpr auto kSettleDelay = 100ms;
}  // namespace

#ifdef __linux__
// Route netlink notifications of links and IPv4 addresses: a change is seen
// at once, and a link that went down and up between two looks is noticed.
struct MdnsSocket::LinkWatch {
  explicit LinkWatch(asio::io_context& io) : fd(io) {}
  asio::posix::stream_descriptor fd;
  std::array<char, 16384> buffer{};
};
#else
struct MdnsSocket::LinkWatch {};
#endif

MdnsSocket::MdnsSocket(asio::io_context& io, Handler on_message, ChangeHandler on_change)
    : io_(io),
      socket_(io),
      retry_timer_(io),
      poll_timer_(io),
      soon_timer_(io),
      on_message_(std::move(on_message)),
      on_change_(std::move(on_change)) {}

MdnsSocket::~MdnsSocket() = default;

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
  // Unicast replies too: receivers check for 255 to know the sender is on-link.
  if (!ec) socket_.set_option(asio::ip::unicast::hops(255), ec);
  if (ec) {
    error = "cannot open UDP port 5353: " + ec.message();
    socket_.close(ec);
    return false;
  }
#ifdef __linux__
  // The arrival interface and destination of each datagram.
  boost::system::error_code pktinfo_ec;
  socket_.set_option(asio::detail::socket_option::boolean<IPPROTO_IP, IP_PKTINFO>(true), pktinfo_ec);
  pktinfo_ = !pktinfo_ec;
#endif
  refresh_interfaces();
  watch_links();
  schedule_poll();
  receive();
  return true;
}

void MdnsSocket::close() {
  boost::system::error_code ec;
  retry_timer_.cancel();
  poll_timer_.cancel();
  soon_timer_.cancel();
#ifdef __linux__
  if (watch_) watch_->fd.close(ec);
#endif
  socket_.close(ec);
}

void MdnsSocket::schedule_poll() {
  poll_timer_.expires_after(kPollInterval);
  poll_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || !socket_.is_open()) return;
    refresh_interfaces();
    schedule_poll();
  });
}

void MdnsSocket::watch_links() {
#ifdef __linux__
  if (!watch_) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return;  // polling alone then
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return;
    }
    watch_ = std::make_unique<LinkWatch>(io_);
    boost::system::error_code ec;
    watch_->fd.assign(fd, ec);
    if (ec) {
      ::close(fd);
      watch_.reset();
      return;
    }
  }
  watch_->fd.async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
    if (ec || !watch_->fd.is_open()) return;
    for (int reads = 0; reads < 64; ++reads) {
      const ssize_t n = ::recv(watch_->fd.native_handle(), watch_->buffer.data(), watch_->buffer.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == ENOBUFS) continue;  // notifications were lost: the look below covers them
        break;
      }
      auto len = static_cast<unsigned>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(watch_->buffer.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        const unsigned up = IFF_UP | IFF_RUNNING;
        if (h->nlmsg_type == RTM_DELLINK || (info->ifi_flags & up) != up)
          went_down_.insert(static_cast<std::uint32_t>(info->ifi_index));
      }
    }
    soon_timer_.expires_after(kSettleDelay);
    soon_timer_.async_wait([this](const boost::system::error_code& wait_ec) {
      if (!wait_ec && socket_.is_open()) refresh_interfaces();
    });
    watch_links();
  });
#endif
}

bool MdnsSocket::join(const Interface& i) {
  const auto group = asio::ip::address_v4(kMdnsGroup);
  const auto local = asio::ip::address_v4(i.addresses.front());
  boost::system::error_code ec;
  socket_.set_option(asio::ip::multicast::join_group(group, local), ec);
  if (ec == asio::error::address_in_use) {
    // The system keeps memberships per interface: one from before an
    // address change (or from the default join) is still there. Drop it and
    // join afresh, so that it is surely bound to this interface as it is now.
    boost::system::error_code leave_ec;
    socket_.set_option(asio::ip::multicast::leave_group(group, local), leave_ec);
    socket_.set_option(asio::ip::multicast::join_group(group, local), ec);
  }
  return !ec;
}

void MdnsSocket::refresh_interfaces() {
  if (!socket_.is_open()) return;
  links_ = read_link_addresses();
  std::vector<Interface> now;
  for (const auto& l : links_) {
    if (!l.multicast || l.if_index == 0) continue;
    auto it = std::find_if(now.begin(), now.end(), [&](const Interface& i) { return i.if_index == l.if_index; });
    if (it == now.end()) {
      now.push_back(Interface{l.if_index, {}, {}, l.loopback});
      it = now.end() - 1;
    }
    it->addresses.push_back(l.address);
    it->netmasks.push_back(l.netmask);
  }
  for (auto& i : now) {
    // Sorted by address, masks alongside, so that sets compare as sets.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (std::size_t k = 0; k < i.addresses.size(); ++k) pairs.emplace_back(i.addresses[k], i.netmasks[k]);
    std::sort(pairs.begin(), pairs.end());
    for (std::size_t k = 0; k < pairs.size(); ++k) std::tie(i.addresses[k], i.netmasks[k]) = pairs[k];
  }

  InterfaceChange change;
  std::set<std::uint32_t> before_addresses, now_addresses;
  for (const auto& i : interfaces_) before_addresses.insert(i.addresses.begin(), i.addresses.end());
  for (const auto& i : now) {
    now_addresses.insert(i.addresses.begin(), i.addresses.end());
    auto old = std::find_if(interfaces_.begin(), interfaces_.end(),
                            [&](const Interface& o) { return o.if_index == i.if_index; });
    const bool flapped = went_down_.count(i.if_index) != 0;
    if (old == interfaces_.end() || old->addresses != i.addresses || flapped) {
      change.appeared = true;
      joined_.erase(i.if_index);  // join again: drop and add
    }
  }
  went_down_.clear();
  for (std::uint32_t a : before_addresses)
    if (!now_addresses.count(a)) change.gone.push_back(a);
  // Interfaces that went away lose their place; the system may keep their
  // membership, which the next join replaces.
  std::erase_if(joined_, [&](std::uint32_t index) {
    return std::none_of(now.begin(), now.end(), [&](const Interface& i) { return i.if_index == index; });
  });
  for (const auto& i : now)
    if (!joined_.count(i.if_index) && join(i)) joined_.insert(i.if_index);
  // A join that failed stays out of joined_ and is tried again at the next look.
  if (!joined_.empty()) joined_default_ = false;
  if (joined_.empty() && !joined_default_) {
    // No interface says it does multicast: let the routing table pick one.
    boost::system::error_code ec;
    socket_.set_option(asio::ip::multicast::join_group(asio::ip::address_v4(kMdnsGroup)), ec);
    joined_default_ = !ec || ec == asio::error::address_in_use;
  }
  const bool first_look = !looked_;
  looked_ = true;
  interfaces_ = std::move(now);
  if (first_look || (!change.appeared && change.gone.empty()) || !on_change_) return;
  asio::post(io_, [this, change] {
    if (socket_.is_open()) on_change_(change);
  });
}

const Interface* MdnsSocket::interface_for(std::uint32_t address) const {
  for (const auto& i : interfaces_)
    for (std::size_t k = 0; k < i.addresses.size(); ++k)
      if (i.netmasks[k] != 0 && (address & i.netmasks[k]) == (i.addresses[k] & i.netmasks[k])) return &i;
  return nullptr;
}

bool MdnsSocket::send_one(const std::vector<std::uint8_t>& bytes, const Interface* via, const udp::endpoint& to) {
  if (bytes.empty()) return false;
  boost::system::error_code ec;
  if (via) {
    const auto local = asio::ip::address_v4(via->addresses.front());
    socket_.set_option(asio::ip::multicast::outbound_interface(local), ec);
  }
  if (!ec) socket_.send_to(asio::buffer(bytes), to, 0, ec);
  return !ec;
}

bool MdnsSocket::send_multicast(const std::vector<std::uint8_t>& bytes) {
  return send_multicast([&bytes](const Interface&) { return bytes; });
}

bool MdnsSocket::send_multicast(const Builder& build) {
  if (!socket_.is_open()) return false;
  const udp::endpoint to(asio::ip::address_v4(kMdnsGroup), kMdnsPort);
  const auto targets = interfaces_;  // a refresh below may change the list
  bool any = false, joined_any = false;
  for (const auto& i : targets) {
    if (!joined_.count(i.if_index)) continue;
    joined_any = true;
    if (send_one(build(i), &i, to)) {
      any = true;
      continue;
    }
    // The interface changed under us (an address went, the link dropped):
    // look again, and retry once where it is still there.
    refresh_interfaces();
    auto again = std::find_if(interfaces_.begin(), interfaces_.end(),
                              [&](const Interface& x) { return x.if_index == i.if_index; });
    if (again != interfaces_.end() && joined_.count(again->if_index)) {
      const Interface current = *again;
      if (send_one(build(current), &current, to)) {
        any = true;
        continue;
      }
      joined_.erase(current.if_index);  // joined afresh at the next look
    }
  }
  if (!joined_any) {
    // No interface of our own: the routing table picks one, if any. A
    // failure here means no network yet; the next look may find one.
    any = send_one(build(Interface{}), nullptr, to);
    if (!any) refresh_interfaces();
  }
  return any;
}

bool MdnsSocket::send_to(const Builder& build, const udp::endpoint& to) {
  if (!socket_.is_open()) return false;
  const auto address = to.address().is_v4() ? to.address().to_v4().to_uint() : 0;
  auto attempt = [&] {
    const Interface* via = interface_for(address);
    return send_one(build(via ? *via : Interface{}), nullptr, to);
  };
  if (attempt()) return true;
  refresh_interfaces();
  return attempt();
}

bool MdnsSocket::from_local_link(const asio::ip::address& sender) const {
  if (!sender.is_v4()) return false;
  const std::uint32_t a = sender.to_v4().to_uint();
  if ((a >> 24) == 127) return true;
  return std::any_of(links_.begin(), links_.end(), [&](const LinkAddress& l) {
    return l.netmask != 0 && (a & l.netmask) == (l.address & l.netmask);
  });
}

void MdnsSocket::deliver(std::size_t n, const Arrival& arrival) {
  // A datagram that filled the buffer may have been cut: drop it.
  if (n > dns::kMaxMessageSize || !from_local_link(sender_.address())) return;
  auto message = dns::parse(std::span<const std::uint8_t>(buffer_.data(), n));
  if (!message) return;
  // Only standard queries and responses with no error take part, and
  // responses only from the mDNS port.
  const bool standard = (message->flags & (dns::kOpcodeMask | dns::kRcodeMask)) == 0;
  if (standard && (!message->is_response() || sender_.port() == kMdnsPort)) on_message_(*message, sender_, arrival);
}

void MdnsSocket::receive() {
  auto retry_later = [this] {
    // An error that repeats must not spin: try again shortly.
    retry_timer_.expires_after(std::chrono::milliseconds(50));
    retry_timer_.async_wait([this](boost::system::error_code wait_ec) {
      if (!wait_ec && socket_.is_open()) receive();
    });
  };
#ifdef __linux__
  if (pktinfo_) {
    socket_.async_wait(udp::socket::wait_read, [this, retry_later](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
      if (ec) return retry_later();
      for (int reads = 0; reads < 64 && socket_.is_open(); ++reads) {
        sockaddr_in from{};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        iovec iov{buffer_.data(), buffer_.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          continue;  // an ICMP error from an earlier send: reported once, then gone
        }
        Arrival arrival;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          arrival.if_index = static_cast<std::uint32_t>(info.ipi_ifindex);
          const std::uint32_t to = ntohl(info.ipi_addr.s_addr);
          arrival.unicast = (to >> 28) != 0xE && to != 0xFFFFFFFF;
        }
        sender_ = udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
        deliver(static_cast<std::size_t>(n), arrival);
      }
      if (socket_.is_open()) receive();
    });
    return;
  }
#endif
  socket_.async_receive_from(asio::buffer(buffer_), sender_,
                             [this, retry_later](boost::system::error_code ec, std::size_t n) {
                               if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
                               if (ec) return retry_later();
                               deliver(n, Arrival{});
                               if (socket_.is_open()) receive();
                             });
}

}  // namespace dropwave::lan
