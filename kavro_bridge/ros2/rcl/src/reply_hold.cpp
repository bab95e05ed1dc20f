/*
 * Delivers service replies in order by keeping those whose client cannot receive them yet in a
 * deque, oldest first. Send() and Flush() both take the mutex and run FlushLocked(), which
 * rebuilds the deque from the replies that must still wait. Each held entry owns one reference to
 * its sample, which ends either in dds_writecdr or in an explicit unref.
 */
#include "reply_hold.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "rcutils/logging_macros.h"

namespace kavro_rcl {

namespace {

bool client_matched(dds_entity_t reply_writer, const std::string& client_id) {
  size_t count = 0;
  const std::vector<std::string> ids = matched_ids(reply_writer, true, "clientid", &count);
  return std::find(ids.begin(), ids.end(), client_id) != ids.end();
}

bool client_present(dds_entity_t request_reader, dds_instance_handle_t client_writer) {
  dds_builtintopic_endpoint_t* ep = dds_get_matched_publication_data(request_reader, client_writer);
  if (!ep) return false;
  dds_builtintopic_free_endpoint(ep);
  return true;
}

}  // namespace

ReplyHold::ReplyHold(dds_entity_t request_reader, dds_entity_t reply_writer,
                     std::string service_name)
    : request_reader_(request_reader),
      reply_writer_(reply_writer),
      service_name_(std::move(service_name)) {}

ReplyHold::~ReplyHold() {
  // Held stores a plain pointer, so clearing the deque would not release the samples. Replies
  // still waiting here are neither written nor logged.
  for (Held& held : held_) ddsi_serdata_unref(&held.reply->c);
}

dds_return_t ReplyHold::Send(const std::string& client_id, dds_instance_handle_t client_writer,
                             RawSerdata* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Older replies get their chance first, so a client whose reader has just matched receives them
  // before this one.
  FlushLocked();
  const bool behind = std::any_of(held_.begin(), held_.end(),
                                  [&](const Held& h) { return h.client_id == client_id; });
  if (!behind && client_matched(reply_writer_, client_id)) {
    return dds_writecdr(reply_writer_, &reply->c);
  }
  // The oldest entry makes room whichever client it is for, so the deque stays at 64 entries or
  // fewer.
  if (held_.size() >= kMaxHeld) {
    Drop(&held_.front(), "more replies are held for clients that have not matched");
    held_.pop_front();
  }
  held_.push_back(
      Held{client_id, client_writer, reply, std::chrono::steady_clock::now() + kHoldFor});
  return DDS_RETCODE_OK;
}

dds_duration_t ReplyHold::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  return FlushLocked();
}

bool ReplyHold::Holding() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !held_.empty();
}

dds_duration_t ReplyHold::FlushLocked() {
  if (held_.empty()) return DDS_INFINITY;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> waiting;  // clients with a reply still held: the later ones wait too
  std::deque<Held> kept;
  for (Held& held : held_) {
    // With A1, B1, A2 held and only B matched, A1 waits, B1 is written and A2 waits behind A1,
    // even if A's reader matches in the middle of this pass.
    const bool first = std::find(waiting.begin(), waiting.end(), held.client_id) == waiting.end();
    if (first && client_matched(reply_writer_, held.client_id)) {
      if (dds_writecdr(reply_writer_, &held.reply->c) != DDS_RETCODE_OK) {
        RCUTILS_LOG_WARN_NAMED("rcl", "reply of service '%s' to a client could not be written",
                               service_name_.c_str());
      }
    } else if (!client_present(request_reader_, held.client_writer)) {
      ddsi_serdata_unref(&held.reply->c);  // the client went away
    } else if (held.due <= now) {
      Drop(&held, "its reply reader did not match");
    } else {
      waiting.push_back(held.client_id);
      kept.push_back(held);
    }
  }
  held_ = std::move(kept);
  if (held_.empty()) return DDS_INFINITY;
  const auto due = held_.front().due;  // every hold lasts as long: the oldest is due first
  // Entries due at or before now were dropped above, so this wait is positive.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count();
}

void ReplyHold::Drop(Held* held, const char* why) {
  RCUTILS_LOG_WARN_NAMED("rcl", "reply of service '%s' dropped: %s", service_name_.c_str(), why);
  ddsi_serdata_unref(&held->reply->c);
}

}  // namespace kavro_rcl
