// Presence: members announce opaque tags; two holders of one tag are told of each other, and one
// may ask the other for a room, which is then made as a joined code would make it. Holders on
// other nodes are reached through the cluster's channels, those here by the same messages
// handled at once.
#include "metrics.hpp"
#include "pairing.hpp"

#include <vector>

namespace dropwave::signal::detail {
namespace {

using Place = PresenceState::Tag::Place;

boost::json::object tagged(std::string_view tag) {
  boost::json::object o;
  o["tag"] = tag;
  return o;
}

void emit_presence(Member& m, std::string_view tag, bool online) {
  auto o = tagged(tag);
  o["online"] = online;
  m.emit("presence", o);
}

std::string_view reason_text(std::string_view reason) {
  if (reason == "declined") return text::join_declined;
  if (reason == "timeout") return text::join_unanswered;
  if (reason == "busy") return text::presence_busy;
  return text::presence_offline;
}

void emit_refused(Member& m, std::string_view tag, std::string_view reason) {
  auto o = tagged(tag);
  o["accepted"] = false;
  o["reason"] = reason;
  o["message"] = reason_text(reason);
  m.emit("presence-result", o);
}

std::string_view field(const boost::json::object& message, std::string_view name) {
  const auto* v = message.if_contains(name);
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view{};
}

bool flag(const boost::json::object& message, std::string_view name) {
  const auto* v = message.if_contains(name);
  return v && v->is_bool() && v->as_bool();
}

}  // namespace

PresenceState& Pairing::presence_of(Member& member) {
  if (!member.presence) {
    member.presence = std::make_unique<PresenceState>();
    presence_members_.insert(&member);
  }
  return *member.presence;
}

std::size_t Pairing::presence_tags() const {
  std::size_t n = 0;
  for (const Member* m : presence_members_) n += m->presence->tags.size();
  return n;
}

// The announced set replaces the last one; tags no longer in it are let go.
void Pairing::announce(Member& member, const boost::json::value* arg, Clock::time_point now) {
  auto& state = presence_of(member);
  if (!state.announces.take(now)) return error_message(member, text::presence_too_often);
  std::vector<std::string> tags;
  switch (parse_tags(arg, tags)) {
    case TagList::malformed:
      return error_message(member, text::presence_tags_invalid);
    case TagList::too_many:
      return error_message(member, text::presence_tags_too_many);
    case TagList::ok:
      break;
  }
  remember(member);
  metrics_->presence_announcements.inc();
  log_(member_name(member) + " announces " + std::to_string(tags.size()) + " presence tags");
  std::vector<std::string> gone;
  for (const auto& [tag, held] : state.tags)
    if (!std::binary_search(tags.begin(), tags.end(), tag)) gone.push_back(tag);
  for (const auto& tag : gone) drop_tag(member, tag, true);
  if (state.refresh_at == Clock::time_point{}) state.refresh_at = now + presence_refresh;
  for (const auto& tag : tags) {
    if (!member.presence || member.presence->tags.count(tag)) continue;
    member.presence->tags.emplace(tag, PresenceState::Tag{});
    hold_tag(member, tag);
  }
}

void Pairing::hold_tag(Member& member, const std::string& tag) {
  member.presence->tags[tag].place = Place::pending;
  tags_->hold(tag, holder_of(member), [this, id = id_of_.at(&member), tag](TagStore::HoldAnswer answer) {
    Member* m = by_id(id);
    if (m) held(*m, tag, answer);
  });
}

void Pairing::held(Member& member, const std::string& tag, const TagStore::HoldAnswer& answer) {
  if (!member.presence) return;
  auto it = member.presence->tags.find(tag);
  if (it == member.presence->tags.end()) return;  // let go meanwhile
  if (answer.kind != TagStore::HoldAnswer::Kind::held) {
    // Two others hold it (or the store is away): nothing is said, and it is tried again later.
    it->second.place = Place::full;
    return;
  }
  it->second.place = Place::placed;
  if (answer.other) see_other(member, tag, *answer.other, true);
}

// Both hold the tag: each hears of the other once.
void Pairing::see_other(Member& member, const std::string& tag, const Holder& other, bool tell) {
  auto& held = member.presence->tags[tag];
  held.place = Place::placed;
  const bool was_online = held.other.has_value();
  if (held.other != other) {
    if (held.other && held.other->node != store_->node()) cluster_->unwatch(held.other->node);
    held.other = other;
    if (other.node != store_->node()) cluster_->watch(other.node);
    log_(member_name(member) + " sees presence tag " + tag_prefix(tag) + " held by another");
  }
  if (!was_online) emit_presence(member, tag, true);
  if (tell) {
    auto message = tagged(tag);
    message["online"] = true;
    tell_holder(other, "presence", member, std::move(message));
  }
}

// The other holder let the tag go, left, or its node is gone.
void Pairing::other_gone(Member& member, const std::string& tag) {
  auto& state = *member.presence;
  auto it = state.tags.find(tag);
  if (it == state.tags.end() || !it->second.other) return;
  Holder other = *it->second.other;
  it->second.other.reset();
  if (other.node != store_->node()) cluster_->unwatch(other.node);
  emit_presence(member, tag, false);
  if (state.asking && state.asking->tag == tag) end_ask(member, "offline", false);
  if (auto asked = state.asked.find(tag); asked != state.asked.end()) {
    state.asked.erase(asked);
    member.emit("presence-cancel", tagged(tag));
  }
}

void Pairing::drop_tag(Member& member, const std::string& tag, bool tell_member) {
  auto& state = *member.presence;
  auto it = state.tags.find(tag);
  if (it == state.tags.end()) return;
  auto held = std::move(it->second);
  state.tags.erase(it);
  // A hold on its way may still add the tag: the drop goes after it, in the same order.
  tags_->drop(tag, holder_of(member));
  if (state.asking && state.asking->tag == tag) end_ask(member, "offline", true);
  state.asked.erase(tag);
  if (!held.other) return;
  if (held.other->node != store_->node()) cluster_->unwatch(held.other->node);
  auto message = tagged(tag);
  message["online"] = false;
  tell_holder(*held.other, "presence", member, std::move(message));
  if (tell_member) emit_presence(member, tag, false);
}

void Pairing::connect_tag(Member& member, const boost::json::value* arg, Clock::time_point now) {
  auto& state = presence_of(member);
  if (!state.connects.take(now)) return error_message(member, text::presence_connects_too_often);
  std::string tag(tag_of(arg));
  if (!valid_tag(tag)) return error_message(member, text::presence_tag_invalid);
  if (busy(member)) return error_message(member, text::already_in_session);
  metrics_->presence_connects.inc();
  auto it = state.tags.find(tag);
  // A tag this member does not hold, or holds alone, gets one and the same answer.
  if (it == state.tags.end() || !it->second.other) return emit_refused(member, tag, "offline");
  state.asking = PresenceState::Ask{tag, *it->second.other, now + presence_answer_time};
  log_(member_name(member) + " asks the other holder of presence tag " + tag_prefix(tag) + " for a room");
  tell_holder(state.asking->to, "presence-request", member, tagged(tag));
}

void Pairing::answer_tag(Member& member, const boost::json::value* arg) {
  std::string tag(tag_of(arg));
  const auto* accept = arg && arg->is_object() ? arg->as_object().if_contains("accept") : nullptr;
  if (!member.presence || !accept || !accept->is_bool()) return;
  auto& state = *member.presence;
  auto it = state.asked.find(tag);
  if (it == state.asked.end()) return;
  Holder asker = it->second;
  state.asked.erase(it);
  auto answer = tagged(tag);
  answer["accept"] = false;
  if (!accept->as_bool()) {
    log_(member_name(member) + " declines a room for presence tag " + tag_prefix(tag));
    answer["reason"] = "declined";
    return tell_holder(asker, "presence-answer", member, std::move(answer));
  }
  if (busy(member)) {
    error_message(member, text::already_in_session);
    answer["reason"] = "busy";
    return tell_holder(asker, "presence-answer", member, std::move(answer));
  }
  if (asker.node == store_->node()) {
    Member* m = by_id(asker.id);
    const auto& ask = m && m->presence ? m->presence->asking : std::nullopt;
    if (!ask || ask->tag != tag || ask->to != holder_of(member)) return member.emit("presence-cancel", tagged(tag));
    return presence_room(*m, member, tag);
  }
  // The answerer's side of a pair across nodes, as a creator's node makes it on a join.
  member.room = next_room_++;
  log_(room_name(*member.room) + " made for presence tag " + tag_prefix(tag) + " with " + member_name(member) +
       ", asker on node " + asker.node);
  metrics_->pairs_made.inc();
  cluster_->watch(asker.node);
  remote_.emplace(&member, asker);
  answer["accept"] = true;
  tell_holder(asker, "presence-answer", member, std::move(answer));
  if (ice_servers_) member.emit("ice-servers", ice_servers_(member));
  boost::json::object joined;
  joined["peerId"] = asker.id;
  member.emit("peer-joined", joined);
}

// Both here: the asker takes a joiner's place, the answerer a creator's.
void Pairing::presence_room(Member& asker, Member& answerer, const std::string& tag) {
  asker.presence->asking.reset();
  asker.room = answerer.room = next_room_++;
  asker.partner = &answerer;
  answerer.partner = &asker;
  log_(room_name(*asker.room) + " made for presence tag " + tag_prefix(tag) + " with " + member_name(answerer) +
       " and " + member_name(asker));
  if (ice_servers_) {
    asker.emit("ice-servers", ice_servers_(asker));
    answerer.emit("ice-servers", ice_servers_(answerer));
  }
  metrics_->pairs_made.inc();
  auto result = tagged(tag);
  result["accepted"] = true;
  asker.emit("presence-result", result);
  boost::json::object joined;
  joined["peerId"] = asker.id();
  answerer.emit("peer-joined", joined);
}

// The asker hears how its request ended; the answerer's prompt is withdrawn unless it answered.
void Pairing::end_ask(Member& member, std::string_view reason, bool tell_answerer) {
  auto& state = *member.presence;
  if (!state.asking) return;
  auto ask = std::move(*state.asking);
  state.asking.reset();
  if (tell_answerer) tell_holder(ask.to, "presence-cancel", member, tagged(ask.tag));
  emit_refused(member, ask.tag, reason);
}

void Pairing::presence_left(Member& member) {
  if (!member.presence) return;
  auto& state = *member.presence;
  if (state.asking) tell_holder(state.asking->to, "presence-cancel", member, tagged(state.asking->tag));
  state.asking.reset();
  std::vector<std::string> tags;
  for (const auto& [tag, held] : state.tags) tags.push_back(tag);
  for (const auto& tag : tags) drop_tag(member, tag, false);
  presence_members_.erase(&member);
  member.presence.reset();
}

// Once a second: requests past their time, tags two others held tried again, entries renewed.
void Pairing::presence_tick(Clock::time_point now) {
  if (now < presence_tick_at_) return;
  presence_tick_at_ = now + std::chrono::seconds(1);
  std::vector<Member*> members(presence_members_.begin(), presence_members_.end());
  for (Member* m : members) {
    if (!m->presence) continue;
    auto& state = *m->presence;
    if (state.asking && now >= state.asking->deadline) {
      log_(member_name(*m) + ": no answer to its presence request in time");
      end_ask(*m, "timeout", true);
    }
    if (now >= state.retry_at) {
      state.retry_at = now + presence_retry;
      std::vector<std::string> full;
      for (const auto& [tag, held] : state.tags)
        if (held.place == Place::full) full.push_back(tag);
      for (const auto& tag : full)
        if (m->presence && m->presence->tags.count(tag)) hold_tag(*m, tag);
    }
    if (m->presence && now >= m->presence->refresh_at) {
      m->presence->refresh_at = now + presence_refresh;
      std::vector<std::string> placed;
      for (const auto& [tag, held] : m->presence->tags)
        if (held.place == Place::placed) placed.push_back(tag);
      if (!placed.empty()) tags_->refresh(placed);
    }
  }
}

// The other holders on nodes that are gone (or that this node is cut off from) are gone too.
void Pairing::presence_nodes_gone(const std::function<bool(const std::string&)>& gone) {
  std::vector<Member*> members(presence_members_.begin(), presence_members_.end());
  for (Member* m : members) {
    if (!m->presence) continue;
    std::vector<std::string> tags;
    for (const auto& [tag, held] : m->presence->tags)
      if (held.other && gone(held.other->node)) tags.push_back(tag);
    for (const auto& tag : tags)
      if (m->presence) other_gone(*m, tag);
  }
}

void Pairing::tell_holder(const Holder& to, std::string_view type, const Member& from, boost::json::object message) {
  message["type"] = type;
  message["node"] = store_->node();
  message["from"] = id_of_.at(&from);
  message["to"] = to.id;
  if (to.node != store_->node()) return cluster_->send(to.node, message);
  on_presence_message(type, by_id(to.id), Holder{store_->node(), id_of_.at(&from)}, message);
}

// What another holder says, from this node or another. Each side checks that the sender is the
// tag's other holder it knows; anything else is answered as from nobody.
void Pairing::on_presence_message(std::string_view type, Member* to, const Holder& from,
                                  const boost::json::object& message) {
  std::string tag(field(message, "tag"));
  if (!valid_tag(tag)) return;
  if (!to) {
    // The asker left as the answerer's node paired its member: that pair ends at once.
    if (type == "presence-answer" && flag(message, "accept") && from.node != store_->node())
      tell_node(from, "left", field(message, "to"));
    return;
  }
  PresenceState* state = to->presence.get();
  auto held = state ? state->tags.find(tag) : decltype(state->tags)::iterator{};
  const bool holds = state && held != state->tags.end();
  const bool other = holds && held->second.other == from;
  if (type == "presence") {
    if (!flag(message, "online")) {
      if (other) other_gone(*to, tag);
    } else if (holds) {
      // The store counted both of us: the sender is the tag's other holder now.
      see_other(*to, tag, from, false);
    } else {
      // An entry left behind for a tag this member no longer holds goes now.
      tags_->drop(tag, holder_of(*to));
      auto reply = tagged(tag);
      reply["online"] = false;
      tell_holder(from, "presence", *to, std::move(reply));
    }
  } else if (type == "presence-request") {
    if (!other || busy(*to)) {
      auto reply = tagged(tag);
      reply["accept"] = false;
      reply["reason"] = other ? "busy" : "offline";
      return tell_holder(from, "presence-answer", *to, std::move(reply));
    }
    state->asked[tag] = from;
    to->emit("presence-request", tagged(tag));
  } else if (type == "presence-cancel") {
    if (auto it = state ? state->asked.find(tag) : decltype(state->asked)::iterator{};
        state && it != state->asked.end() && it->second == from) {
      state->asked.erase(it);
      to->emit("presence-cancel", tagged(tag));
    }
  } else if (type == "presence-answer") {
    const bool asked = state && state->asking && state->asking->tag == tag && state->asking->to == from;
    const bool accepted = flag(message, "accept");
    if (!asked) {
      // The answerer's node has paired its member already: that pair ends at once.
      if (accepted && from.node != store_->node()) tell_node(from, "left", id_of_.at(to));
      return;
    }
    if (!accepted) {
      auto reason = field(message, "reason");
      return end_ask(*to, reason == "busy" || reason == "offline" ? reason : "declined", false);
    }
    // The asker's side of a pair across nodes, as a joiner's node makes it.
    state->asking.reset();
    to->room = next_room_++;
    log_(room_name(*to->room) + " made for presence tag " + tag_prefix(tag) + " with " + member_name(*to) +
         ", answerer on node " + from.node);
    cluster_->watch(from.node);
    remote_.emplace(to, from);
    if (ice_servers_) to->emit("ice-servers", ice_servers_(*to));
    auto result = tagged(tag);
    result["accepted"] = true;
    to->emit("presence-result", result);
  }
}

}  // namespace dropwave::signal::detail
