// Pairing across nodes: relays and partings carried to the partner's node. A member paired across
// nodes has no local partner; remote_ holds where its partner is.
#include "pairing.hpp"
#include "metrics.hpp"

#include <vector>

namespace dropwave::signal::detail {
namespace {

bool is_relayed_event(std::string_view event) {
  return event == "offer-received" || event == "answer-received" || event == "ice-candidate-received";
}

std::string_view field(const boost::json::object& message, std::string_view name) {
  const auto* v = message.if_contains(name);
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view{};
}

}  // namespace

Member* Pairing::by_id(std::string_view id) const {
  auto it = by_id_.find(std::string(id));
  return it == by_id_.end() ? nullptr : it->second;
}

const Pairing::Remote* Pairing::remote_of(const Member& member) const {
  auto it = remote_.find(&member);
  return it == remote_.end() ? nullptr : &it->second;
}

void Pairing::remember(Member& member) {
  if (id_of_.count(&member)) return;
  std::string id(member.id());
  by_id_[id] = &member;
  id_of_[&member] = std::move(id);
}

// The joiner's side: its creator is on another node, which hears of the join now.
void Pairing::pair_remote(Member& member, Remote partner, const std::string& code) {
  member.room = next_room_++;
  log_(room_name(*member.room) + " joined by " + member_name(member) + ", creator on node " + partner.node);
  // Each node hands its own member the relay, the joiner's before any offer can reach it.
  if (ice_servers_) member.emit("ice-servers", ice_servers_(member));
  cluster_->watch(partner.node);
  boost::json::object join;
  join["code"] = code;
  tell_node(partner, "join", id_of_[&member], std::move(join));
  remote_.emplace(&member, std::move(partner));
}

void Pairing::tell_node(const Remote& to, std::string_view type, std::string_view from, boost::json::object message) {
  message["type"] = type;
  message["node"] = cluster_->node();
  message["from"] = from;
  message["to"] = to.id;
  cluster_->send(to.node, message);
}

void Pairing::end_remote(Member& member, bool tell) {
  auto it = remote_.find(&member);
  if (it == remote_.end()) return;
  cluster_->unwatch(it->second.node);
  remote_.erase(it);
  if (member.room) log_(room_name(*member.room) + " closed");
  member.room.reset();
  if (tell) member.emit("peer-left");
}

void Pairing::on_cluster_message(const boost::json::object& message) {
  auto type = field(message, "type");
  Remote sender{std::string(field(message, "node")), std::string(field(message, "from"))};
  Member* to = by_id(field(message, "to"));
  if (sender.node.empty() || sender.id.empty()) return;
  if (type.starts_with("presence")) return on_presence_message(type, to, sender, message);
  if (type == "join") {
    auto code = std::string(field(message, "code"));
    auto it = codes_.find(code);
    if (!to || it == codes_.end() || it->second.creator != to) {
      // The creator left as the code was taken: the joiner's partner is gone.
      tell_node(sender, "left", field(message, "to"));
      return;
    }
    codes_.erase(it);
    to->room_code.clear();
    log_(room_name(*to->room) + " joined from node " + sender.node);
    metrics_->pairs_made.inc();  // once a pair, on the creator's node
    cluster_->watch(sender.node);
    boost::json::object payload;
    payload["peerId"] = sender.id;
    remote_.emplace(to, sender);
    if (ice_servers_) to->emit("ice-servers", ice_servers_(*to));
    to->emit("peer-joined", payload);
    return;
  }
  // Only the member's own partner speaks to it.
  const Remote* partner = to ? remote_of(*to) : nullptr;
  if (!partner || partner->node != sender.node || partner->id != sender.id) return;
  if (type == "relay") {
    auto event = field(message, "event");
    const auto* data = message.if_contains("data");
    if (is_relayed_event(event) && data && data->is_object()) {
      to->emit(event, *data);
      metrics_->relayed_messages.inc();
    }
  } else if (type == "left") {
    const auto* quiet = message.if_contains("quiet");
    end_remote(*to, !(quiet && quiet->is_bool() && quiet->as_bool()));
  }
}

void Pairing::on_node_gone(const std::string& node) {
  std::vector<Member*> gone;
  for (auto& [member, remote] : remote_)
    if (remote.node == node) gone.push_back(const_cast<Member*>(member));
  if (!gone.empty()) log_("node " + node + " is gone: " + std::to_string(gone.size()) + " pairs end");
  for (auto* m : gone) end_remote(*m, true);
  presence_nodes_gone([&node](const std::string& n) { return n == node; });
}

void Pairing::on_isolated() {
  std::vector<Member*> all;
  for (auto& [member, remote] : remote_) all.push_back(const_cast<Member*>(member));
  if (!all.empty()) log_("cut off from the other nodes: " + std::to_string(all.size()) + " pairs across nodes end");
  for (auto* m : all) end_remote(*m, true);
  presence_nodes_gone([this](const std::string& n) { return n != store_->node(); });
}

// A store that comes back empty (restarted without its data) no longer knows our unjoined codes:
// claimed again for what is left of their lives. A code taken meanwhile by another node has ended.
void Pairing::on_cluster_ready(Clock::time_point now) {
  // Presence tags likewise: held again, each other holder found anew.
  std::vector<Member*> members(presence_members_.begin(), presence_members_.end());
  for (Member* m : members) {
    std::vector<std::string> tags;
    for (const auto& [tag, held] : m->presence->tags) tags.push_back(tag);
    for (const auto& tag : tags)
      if (m->presence && m->presence->tags.count(tag)) hold_tag(*m, tag);
  }
  for (auto& [code, room] : codes_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.code_lifetime - (now - room.born));
    if (left.count() <= 0) continue;
    std::string id(room.creator->id());
    store_->claim(code, id, left, [this, code, id](RoomStore::Claim claim) {
      if (claim != RoomStore::Claim::taken) return;
      auto it = codes_.find(code);
      if (it == codes_.end() || it->second.creator->id() != id) return;
      end_code(*it->second.creator, "lost its code to another node", text::code_expired);
    });
  }
}

}  // namespace dropwave::signal::detail
