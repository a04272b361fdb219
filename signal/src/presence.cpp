/*
 * Checks the tag payloads clients send, meters how often a connection may act, and keeps the
 * in-process table of tag holders. Pairing reads payloads through parse_tags or tag_of, then
 * changes the table with hold and drop. An entry stays only while it has one or two holders.
 */
#include "presence.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace dropwave::signal::detail {

bool valid_tag(std::string_view tag) {
  return tag.size() == presence_tag_length &&
         std::all_of(tag.begin(), tag.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TagList parse_tags(const boost::json::value* arg, std::vector<std::string>& out) {
  const auto* object = arg ? arg->if_object() : nullptr;
  const auto* tags = object ? object->if_contains("tags") : nullptr;
  const auto* list = tags ? tags->if_array() : nullptr;
  if (!list) return TagList::malformed;
  // Counted before repeats go: 65 copies of one tag are too many.
  if (list->size() > max_presence_tags) return TagList::too_many;
  std::vector<std::string> parsed;
  parsed.reserve(list->size());
  for (const auto& v : *list) {
    if (!v.is_string() || !valid_tag(v.as_string())) return TagList::malformed;
    parsed.emplace_back(v.as_string());
  }
  // unique removes only neighbouring repeats, and announce searches the result with binary_search.
  std::sort(parsed.begin(), parsed.end());
  parsed.erase(std::unique(parsed.begin(), parsed.end()), parsed.end());
  out = std::move(parsed);
  return TagList::ok;
}

// The view points into `arg`, so it must not outlive it.
std::string_view tag_of(const boost::json::value* arg) {
  const auto* object = arg ? arg->if_object() : nullptr;
  const auto* tag = object ? object->if_contains("tag") : nullptr;
  return tag && tag->is_string() ? std::string_view(tag->as_string()) : std::string_view{};
}

std::string tag_prefix(std::string_view tag) { return std::string(tag.substr(0, 6)) + "..."; }

bool MinuteBudget::take(Clock::time_point now) {
  if (at_) {
    double minutes = std::chrono::duration<double, std::ratio<60>>(now - *at_).count();
    // At 10 a minute, 6 seconds add one use; idle time never saves up more than one minute's
    // worth.
    left_ = std::min(per_minute_, left_ + std::max(0.0, minutes) * per_minute_);
  }
  // Moves on refusal too, as the time up to now is already credited.
  at_ = now;
  // The tolerance absorbs rounding when fractional refills add up to one.
  if (left_ < 1 - 1e-9) return false;
  left_ -= 1;
  return true;
}

void LocalTagStore::hold(const std::string& tag, const Holder& holder, std::function<void(HoldAnswer)> done) {
  auto& holders = holders_[tag];
  HoldAnswer answer;
  // A repeated hold adds nothing but still learns the other holder.
  auto mine = std::find(holders.begin(), holders.end(), holder);
  if (mine == holders.end()) {
    if (holders.size() >= 2) {
      answer.kind = HoldAnswer::Kind::full;
      return done(answer);
    }
    holders.push_back(holder);
  }
  answer.kind = HoldAnswer::Kind::held;
  for (const auto& h : holders)
    if (!(h == holder)) answer.other = h;
  // Comes last, as the callback can lead back into drop for this tag and change the list.
  done(answer);
}

void LocalTagStore::drop(const std::string& tag, const Holder& holder) {
  auto it = holders_.find(tag);
  if (it == holders_.end()) return;
  std::erase(it->second, holder);
  if (it->second.empty()) holders_.erase(it);
}

}  // namespace dropwave::signal::detail
