/*
 * Recognises messages that an earlier subscription already forwarded. Note collects keys in a ring
 * per publisher, Handover copies each ring into the set `before`, and Repeated looks keys up there
 * until a newer one ends the comparison. Rings survive a hand-over, so a second one still covers
 * keys noted before the first.
 */
#include "node/forwarded.h"

#include <algorithm>
#include <cstring>

constexpr size_t ForwardedLog::kRemembered;
constexpr size_t ForwardedLog::kPublishers;

ForwardedLog::Gid ForwardedLog::GidOf(const rmw_message_info_t& info) {
  Gid gid;
  std::memcpy(gid.data(), info.publisher_gid.data, gid.size());
  return gid;
}

int64_t ForwardedLog::KeyOf(const rmw_message_info_t& info) {
  if (info.publication_sequence_number != RMW_MESSAGE_INFO_SEQUENCE_NUMBER_UNSUPPORTED) {
    return static_cast<int64_t>(info.publication_sequence_number);
  }
  return info.source_timestamp;
}

bool ForwardedLog::Repeated(const rmw_message_info_t& info) {
  const int64_t key = KeyOf(info);
  if (key == 0) return false;
  const auto found = publishers_.find(GidOf(info));
  if (found == publishers_.end()) return false;
  Publisher& publisher = found->second;
  if (publisher.before.empty()) return false;
  if (publisher.before.count(key) != 0) return true;
  // With 5, 6 and 7 handed over, 6 is a repeat and 4 is not, yet both leave the set alone; 8
  // empties it, and from then on even 6 counts as new.
  if (key > publisher.newest_before) publisher.before.clear();  // past what came before
  return false;
}

void ForwardedLog::Note(const rmw_message_info_t& info) {
  const int64_t key = KeyOf(info);
  if (key == 0) return;
  const Gid gid = GidOf(info);
  auto found = publishers_.find(gid);
  if (found == publishers_.end()) {
    if (publishers_.size() >= kPublishers) {
      publishers_.erase(std::min_element(
          publishers_.begin(), publishers_.end(),
          [](const auto& a, const auto& b) { return a.second.heard < b.second.heard; }));
    }
    found = publishers_.emplace(gid, Publisher()).first;
  }
  Publisher& publisher = found->second;
  publisher.heard = ++clock_;
  if (publisher.recent.size() < kRemembered) {
    publisher.recent.push_back(key);
  } else {
    // `next` is the oldest slot: key 1025 replaces the first one, and after slot 1023 it wraps to
    // 0.
    publisher.recent[publisher.next] = key;
    publisher.next = (publisher.next + 1) % kRemembered;
  }
}

void ForwardedLog::Handover() {
  for (auto& item : publishers_) {
    Publisher& publisher = item.second;
    publisher.before.clear();
    publisher.before.insert(publisher.recent.begin(), publisher.recent.end());
    // A search, because the last slot of a wrapped ring need not hold the largest key.
    publisher.newest_before = publisher.recent.empty() ? 0
                                                       : *std::max_element(publisher.recent.begin(),
                                                                           publisher.recent.end());
  }
}
