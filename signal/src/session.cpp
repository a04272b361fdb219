/*
 * Runs one client's Engine.IO session and the Socket.IO connection inside it, over held HTTP GETs,
 * a WebSocket, or a move from the first to the second. Incoming packets pass through on_packet and
 * on_message to the hub's pairing. Outgoing text goes through send, straight to ws_ when it is
 * set, otherwise into outbox_ until a GET can carry it. While probed_ is set, outbox_ is held back
 * for finish_upgrade to empty into the new WebSocket. The heartbeat and the deadlines advance only
 * when check is called.
 */
#include "connections.hpp"
#include "dropwave/signal/socketio.hpp"
#include "dropwave/signal/websocket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace dropwave::signal::detail {
namespace {

using std::chrono::milliseconds;

// The leading 4 is Engine.IO's message type: a Socket.IO text "0{}" leaves as "40{}".
std::string message(std::string_view socketio_text) {
  std::string out = "4";
  out += socketio_text;
  return out;
}

std::string connect_error(std::string_view nsp, std::string_view text) {
  boost::json::object body;
  body["message"] = text;
  return message(socketio::serialize(socketio::Packet{socketio::PacketType::connect_error, std::string(nsp),
                                                      std::nullopt, 0, boost::json::value(body)}));
}

}  // namespace

Session::Session(Hub& hub, const Id& sid, Peer peer, std::uint64_t serial)
    : hub_(hub),
      sid_(sid),
      key_(std::move(peer.key)),
      address_(std::move(peer.address)),
      origin_(std::move(peer.origin)),
      host_(std::move(peer.host)),
      local_(std::move(peer.local)),
      loopback_(peer.loopback),
      serial_(serial) {
  auto now = Clock::now();
  opened_ = now;
  next_ping_ = now + milliseconds(hub_.limits().ping_interval_ms);
  tokens_at_ = now;
  // The allowance starts full, at two seconds' worth: at 50 packets a second, 100 may come at
  // once.
  tokens_ = 2.0 * hub_.limits().packets_per_second;
}

void Session::emit(std::string_view event) {
  if (sio_connected_) send(message(socketio::event(event)));
}

void Session::emit(std::string_view event, const boost::json::value& payload) {
  if (sio_connected_) send(message(socketio::event(event, payload)));
}

// May close the session when the outbox overflows, so a caller must not assume it is still open
// afterwards.
void Session::send(std::string packet_text) {
  if (closed_) return;
  if (ws_) {
    ws_->send_text(packet_text);
    return;
  }
  // The extra byte stands for the separator: packets of 10 and 20 bytes count as 32, and their
  // joined body takes 31.
  outbox_bytes_ += packet_text.size() + 1;
  outbox_.push_back(std::move(packet_text));
  // A client that stops polling cannot make us hold its traffic without bound.
  if (outbox_bytes_ > 4 * hub_.limits().max_payload + 65536) {
    close("not polling", websocket::close_code::policy_violation);
    return;
  }
  flush_poll();
}

void Session::flush_poll() {
  // With nothing queued the GET stays held, which is what makes this long polling.
  if (!pending_get_ || outbox_.empty() || probed_) return;
  std::string body;
  body.reserve(outbox_bytes_);
  for (auto& p : outbox_) {
    if (!body.empty()) body += engineio::record_separator;
    body += p;
  }
  outbox_.clear();
  outbox_bytes_ = 0;
  if (awaiting_pong_) ping_seen_ = true;
  auto get = std::move(pending_get_);
  get->deliver(std::move(body));
}

void Session::poll(const std::shared_ptr<HttpConnection>& get) {
  if (probed_) {
    // The client is pausing polling for the upgrade: release its GET at once.
    get->deliver("6");
    return;
  }
  // Callers must check polling_busy first: a GET already held would be overwritten without an
  // answer.
  pending_get_ = get;
  flush_poll();
}

void Session::poll_lost(const HttpConnection* get) {
  // A GET that was already answered is no longer pending_get_, so the end of its connection does
  // not close the session.
  if (pending_get_.get() != get) return;
  pending_get_.reset();
  close("poll connection closed", websocket::close_code::normal);
}

// Refills by elapsed time, then takes all of count or nothing. At 50 a second, 30 left and half a
// second gone make 55: asking for 60 fails and leaves the 55.
bool Session::take_packets(std::size_t count) {
  auto now = Clock::now();
  double rate = hub_.limits().packets_per_second;
  double elapsed = std::chrono::duration<double>(now - tokens_at_).count();
  tokens_at_ = now;
  tokens_ = std::min(2.0 * rate, tokens_ + elapsed * rate);
  if (tokens_ < static_cast<double>(count)) return false;
  tokens_ -= static_cast<double>(count);
  return true;
}

void Session::on_packet(const engineio::Packet& packet) {
  if (closed_) return;
  switch (packet.type) {
    case engineio::PacketType::pong:
      // Only an answer to a ping the client has seen counts: blind pongs keep nothing alive.
      if (awaiting_pong_ && ping_seen_) {
        awaiting_pong_ = false;
        // The interval runs from the pong: at 25 s, a pong that takes 2 s puts the pings at least
        // 27 s apart.
        next_ping_ = Clock::now() + milliseconds(hub_.limits().ping_interval_ms);
      }
      break;
    case engineio::PacketType::ping:
      // In protocol 4 only the server pings.
      close("invalid heartbeat direction", websocket::close_code::protocol_error);
      break;
    case engineio::PacketType::message:
      if (!packet.binary) on_message(packet.data);  // binary events carry nothing we relay
      break;
    case engineio::PacketType::close:
      close("closed by client", websocket::close_code::normal);
      break;
    case engineio::PacketType::open:
      close("bad packet", websocket::close_code::protocol_error);
      break;
    case engineio::PacketType::upgrade:
    case engineio::PacketType::noop:
      break;
  }
}

void Session::on_message(std::string_view data) {
  auto packet = socketio::parse(data);
  if (!packet) {
    close("bad socket.io packet", websocket::close_code::protocol_error);
    return;
  }
  using socketio::PacketType;
  if (!sio_connected_) {
    if (packet->type != PacketType::connect) {
      close("packet before connect", websocket::close_code::protocol_error);
      return;
    }
    if (packet->nsp != "/") {
      // The session stays open for another connect, but the handshake timeout in check keeps
      // running.
      send(connect_error(packet->nsp, "Invalid namespace"));
      return;
    }
    std::string refusal;
    if (!hub_.pairing().admit(*this, packet->data ? &*packet->data : nullptr, refusal)) {
      hub_.log("session " + std::to_string(serial_) + " refused: " + refusal);
      send(connect_error("/", refusal));
      return;
    }
    sio_sid_ = hub_.new_id();
    sio_connected_ = true;
    // Queued before pairing hears of the connection, so the client gets its id ahead of anything
    // emitted from there.
    send(message("0{\"sid\":\"" + std::string(view(sio_sid_)) + "\"}"));
    hub_.pairing().connected(*this);
    return;
  }
  switch (packet->type) {
    case PacketType::connect:
      if (packet->nsp != "/") send(connect_error(packet->nsp, "Invalid namespace"));
      break;
    case PacketType::disconnect:
      if (packet->nsp == "/") {
        // Cleared before left, so emits to this session are dropped meanwhile. The client may
        // connect again only while younger than the handshake timeout, which still counts from
        // opened_.
        sio_connected_ = false;
        hub_.pairing().left(*this);
      }
      break;
    case PacketType::event: {
      if (packet->nsp != "/") break;
      // Relies on parse letting an event through only with a non-empty array as its data.
      const auto& args = packet->data->as_array();
      if (args.front().is_string()) {
        const boost::json::value* arg = args.size() > 1 ? &args[1] : nullptr;
        hub_.pairing().event(*this, args.front().as_string(), arg, Clock::now());
      }
      // The sender asked for an acknowledgement: it must get one, if empty.
      if (packet->id && sio_connected_)
        send(message(socketio::serialize(
            socketio::Packet{PacketType::ack, "/", packet->id, 0, boost::json::value(boost::json::array())})));
      break;
    }
    case PacketType::connect_error:
      close("bad socket.io packet", websocket::close_code::protocol_error);
      break;
    case PacketType::ack:
    case PacketType::binary_event:
    case PacketType::binary_ack:
      break;
  }
}

void Session::attach_websocket(const std::shared_ptr<WsConnection>& ws) { ws_ = ws; }

void Session::attach_probe(const std::shared_ptr<WsConnection>& ws) {
  probe_ = ws;
  upgrade_deadline_ = Clock::now() + milliseconds(hub_.limits().upgrade_timeout_ms);
}

void Session::on_ws_packet(const WsConnection* from, const engineio::Packet& packet) {
  if (closed_) return;
  if (from == ws_.get()) {
    if (!take_packets(1)) {
      close("too many packets", websocket::close_code::policy_violation);
      return;
    }
    on_packet(packet);
    return;
  }
  if (from != probe_.get()) return;
  if (!probed_ && packet.type == engineio::PacketType::ping && packet.data == "probe") {
    probed_ = true;
    probe_->send_text("3probe");
    // The client waits for its open poll to end before it sends the upgrade, so the held GET is
    // released with a noop.
    if (pending_get_) {
      auto get = std::move(pending_get_);
      get->deliver("6");
    }
    return;
  }
  if (probed_ && packet.type == engineio::PacketType::upgrade) {
    finish_upgrade();
    return;
  }
  // Anything else ends this upgrade attempt; polling carries on.
  auto probe = std::move(probe_);
  // Once this is off, packets queued during the attempt can leave with the next GET.
  probed_ = false;
  probe->close(websocket::close_code::protocol_error);
  flush_poll();
}

void Session::finish_upgrade() {
  ws_ = std::move(probe_);
  probed_ = false;
  if (pending_get_) {
    auto get = std::move(pending_get_);
    get->deliver("6");
  }
  for (auto& p : outbox_) ws_->send_text(p);
  // A ping that fell due during the upgrade was in outbox_ and has just been sent, so its pong may
  // count.
  if (awaiting_pong_) ping_seen_ = true;
  outbox_.clear();
  outbox_.shrink_to_fit();
  outbox_bytes_ = 0;
}

void Session::on_ws_lost(const WsConnection* from, std::string_view reason) {
  // Losing the session's own socket ends the session; losing the probe ends only the upgrade. A
  // socket already let go matches neither.
  if (from == ws_.get()) {
    close(reason, websocket::close_code::normal);
  } else if (from == probe_.get()) {
    probe_.reset();
    probed_ = false;
    flush_poll();
  }
}

std::string_view Session::check(Clock::time_point now) {
  const auto& limits = hub_.limits();
  if (!sio_connected_ && now - opened_ >= milliseconds(limits.handshake_timeout_ms)) return "no connect in time";
  // Counted from when the ping was queued, fetched or not: queued at 25 s with a 20 s timeout, it
  // expires at 45 s.
  if (awaiting_pong_ && now >= pong_deadline_) return "ping timeout";
  if (!awaiting_pong_ && now >= next_ping_) {
    // Set before send, which may flush into a held GET and turn ping_seen_ on; clearing it
    // afterwards would make the client's pong be ignored.
    awaiting_pong_ = true;
    ping_seen_ = ws_ != nullptr;  // polling: seen once a GET carries it
    pong_deadline_ = now + milliseconds(limits.ping_timeout_ms);
    send("2");
  }
  // If send closed the session, probe_ is already null here.
  if (probe_ && now >= upgrade_deadline_) {
    auto probe = std::move(probe_);
    probed_ = false;
    probe->close(websocket::close_code::policy_violation);
    flush_poll();
  }
  return {};
}

void Session::close(std::string_view reason, std::uint16_t ws_code) {
  if (closed_) return;
  // forget may drop the last other reference, and serial_ is still read after it.
  auto self = shared_from_this();
  if (sio_connected_) {
    sio_connected_ = false;
    hub_.pairing().left(*this, hub_.tells_partners());
  }
  closed_ = true;
  // The code alone decides: "not polling" counts as refused, "closed by client" does not.
  refused_ = ws_code == websocket::close_code::protocol_error || ws_code == websocket::close_code::policy_violation ||
             ws_code == websocket::close_code::too_big;
  if (pending_get_) {
    auto get = std::move(pending_get_);
    get->deliver("1");
  }
  if (ws_) std::exchange(ws_, nullptr)->close(ws_code);
  if (probe_) std::exchange(probe_, nullptr)->close(ws_code);
  outbox_.clear();
  hub_.forget(*this);
  hub_.log("session " + std::to_string(serial_) + " closed (" + std::string(reason) + ")");
}

}  // namespace dropwave::signal::detail
