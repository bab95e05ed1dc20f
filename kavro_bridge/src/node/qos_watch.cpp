/*
 * Keeps the node's endpoints in step with the QoS that other nodes show in the graph. Each call of
 * Check copies the table of the node's publishers, picks a bounded run of subscriptions and of
 * publishers, and asks rcl about the peers of each one through Peers. A subscription free to adapt
 * is rebuilt by Remake; for the other endpoints the incompatible policies go to ReportMismatches,
 * which remembers what has been printed. Two cursors carry the position from one check to the
 * next, and a counter with a condition variable lets other threads wait for checks to finish.
 */
#include "node/qos_watch.h"

#include <rcl/error_handling.h>
#include <rcl/graph.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "console.h"
#include "node/qos.h"
#include "string_helper.h"

namespace {

// Messages the old subscription may still hold when its QoS changes, taken before it goes.
constexpr int kMaxTakesPerPass = 64;

}  // namespace

constexpr std::chrono::milliseconds QosWatch::kCheckPeriod;

void QosWatch::Start(std::shared_ptr<rcl_handles::Node> node) { node_ = std::move(node); }

// The two cursors and the check counter are left as they are: Check brings a stale cursor back
// into range, and the count goes on rising across restarts.
void QosWatch::Stop() {
  node_.reset();
  {
    std::lock_guard<std::mutex> lock(published_mutex_);
    published_.clear();
  }
  subscription_mismatches_.clear();
  publisher_mismatches_.clear();
  graph_query_failing_ = false;
}

// A topic already in the table keeps its old entry, since emplace does not overwrite; to change a
// publisher's name or QoS, call RemovePublished first.
void QosWatch::AddPublished(const std::string& topic, const std::string& name,
                            const rmw_qos_profile_t& qos) {
  std::lock_guard<std::mutex> lock(published_mutex_);
  published_.emplace(topic, Published{name, qos});
}

// Does nothing for an unknown topic. Mismatches already reported for the topic stay until the next
// Check, because only the thread running Check may touch them.
void QosWatch::RemovePublished(const std::string& topic) {
  std::lock_guard<std::mutex> lock(published_mutex_);
  published_.erase(topic);
}

// Appends to `offered` without clearing it, and leaves it untouched when the query fails.
bool QosWatch::Offered(const std::string& topic, std::vector<rmw_qos_profile_t>* offered) {
  std::vector<Peer> found;
  if (!Peers(topic, true, &found)) return false;
  for (const Peer& peer : found) offered->push_back(peer.qos);
  return true;
}

bool QosWatch::Peers(const std::string& topic, bool publishers_side, std::vector<Peer>* out) {
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  rcl_topic_endpoint_info_array_t infos = rcl_get_zero_initialized_topic_endpoint_info_array();
  const rcl_ret_t ret = publishers_side
                            ? rcl_get_publishers_info_by_topic(node_handle(), &allocator,
                                                               topic.c_str(), false, &infos)
                            : rcl_get_subscriptions_info_by_topic(node_handle(), &allocator,
                                                                  topic.c_str(), false, &infos);
  if (ret != RCL_RET_OK) {
    const std::string error = rcl_handles::TakeError();
    // The flag is shared by all topics and both sides: the first failure prints, and a success on
    // any topic ends the run, so a later failure prints again.
    if (!graph_query_failing_) {
      console::PrintLine(string_helper::format(
          "Topic %s: cannot read the QoS of its %s, QoS left as it is: %s", topic.c_str(),
          publishers_side ? "publishers" : "subscriptions", error.c_str()));
    }
    graph_query_failing_ = true;
    return false;
  }
  graph_query_failing_ = false;
  const char* own_name_c = rcl_node_get_name(node_handle());
  const char* own_ns_c = rcl_node_get_namespace(node_handle());
  const std::string own_name = own_name_c ? own_name_c : "";
  const std::string own_ns = own_ns_c ? own_ns_c : "";
  for (size_t i = 0; i < infos.size; ++i) {
    const rmw_topic_endpoint_info_t& info = infos.info_array[i];
    const std::string name = info.node_name ? info.node_name : "";
    const std::string ns = info.node_namespace ? info.node_namespace : "";
    // The test is by name and namespace, so another node with exactly the same full name is
    // skipped as well.
    if (name == own_name && ns == own_ns) continue;  // the node's own endpoints
    Peer peer;
    // Two hex digits and the terminator. Every byte takes two digits (10 becomes "0a"), so the 16
    // bytes give 32 characters and different gids cannot give the same text.
    char hex[3];
    for (size_t b = 0; b < 16; ++b) {
      std::snprintf(hex, sizeof(hex), "%02x", info.endpoint_gid[b]);
      peer.id += hex;
    }
    // Adds a slash only where the namespace does not end in one: "/" and "talker" give "/talker",
    // "/arm" and "talker" give "/arm/talker".
    peer.node = ns + (ns.empty() || ns.back() != '/' ? "/" : "") + name;
    peer.qos = info.qos_profile;
    out->push_back(std::move(peer));
  }
  if (rcl_topic_endpoint_info_array_fini(&infos, &allocator) != RMW_RET_OK) {
    rcl_reset_error();  // the copies are made; only memory of this query is at stake
  }
  return true;
}

void QosWatch::Check(const std::vector<Subscriber*>& records) {
  // Endpoints the lists no longer name: their mismatches are reported afresh should they return.
  std::set<std::string> subscribed;
  for (const Subscriber* record : records) subscribed.insert(record->topic);
  for (auto it = subscription_mismatches_.begin(); it != subscription_mismatches_.end();) {
    it = subscribed.count(it->first) != 0 ? std::next(it) : subscription_mismatches_.erase(it);
  }
  std::map<std::string, Published> offered_by_topic;
  {
    // Works on a copy so that the lock is not held during graph queries and printing, which would
    // hold up AddPublished and RemovePublished. A publisher removed meanwhile may be checked once
    // more; the next check drops what that reported.
    std::lock_guard<std::mutex> lock(published_mutex_);
    offered_by_topic = published_;
  }
  // This check's share of each side (see kEndpointsPerCheck): half each, what one side leaves
  // going to the other.
  const size_t subscriptions = std::min(
      records.size(),
      std::max(kEndpointsPerCheck / 2,
               kEndpointsPerCheck - std::min(kEndpointsPerCheck, offered_by_topic.size())));
  // With 300 subscriptions and 20 publishers the shares are 108 and 20; with 300 of each, 64 and
  // 64; with 10 and 300, 10 and 118. The inner min above keeps the unsigned subtraction from
  // wrapping when there are more than 128 publishers.
  const size_t publishers = std::min(offered_by_topic.size(), kEndpointsPerCheck - subscriptions);
  // The list may have shrunk since the last check, so the saved index is reduced to its present
  // size.
  const size_t first = records.empty() ? 0 : next_subscription_ % records.size();
  for (size_t k = 0; k < subscriptions; ++k) {
    CheckSubscription(*records[(first + k) % records.size()]);
  }
  // With 300 records, a start at 280 and 108 looked at, the next check starts at 388 % 300 = 88.
  next_subscription_ = records.empty() ? 0 : (first + subscriptions) % records.size();

  for (auto it = publisher_mismatches_.begin(); it != publisher_mismatches_.end();) {
    it = offered_by_topic.count(it->first) != 0 ? std::next(it) : publisher_mismatches_.erase(it);
  }
  // If the topic saved last time has been removed, this lands on the next one in order.
  // `publishers` is at most the table's size, so the walk wraps round without meeting a topic
  // twice, and does not run at all on an empty table.
  auto item = offered_by_topic.lower_bound(next_published_);
  for (size_t k = 0; k < publishers; ++k, ++item) {
    if (item == offered_by_topic.end()) item = offered_by_topic.begin();
    CheckPublisher(item->first, item->second);
  }
  if (item == offered_by_topic.end()) item = offered_by_topic.begin();
  next_published_ = item == offered_by_topic.end() ? std::string() : item->first;
  {
    // Counted once the endpoints are done. A check under way when something changes also counts,
    // so a waiter that needs a whole check after the change must wait for two more.
    std::lock_guard<std::mutex> lock(checks_mutex_);
    ++checks_;
  }
  checked_.notify_all();
}

void QosWatch::CheckSubscription(Subscriber& record) {
  const char* name = rcl_subscription_get_topic_name(record.sub->get());
  if (name == nullptr) {
    rcl_reset_error();
    return;
  }
  std::vector<Peer> found;
  // A failed query leaves both the subscription and its reported mismatches alone, so an outage
  // neither causes a rebuild nor repeats lines afterwards.
  if (!Peers(name, true, &found)) return;
  if (!record.fixed_qos) {
    std::vector<rmw_qos_profile_t> offered;
    for (const Peer& peer : found) offered.push_back(peer.qos);
    // An empty list is passed on too: AdaptTo then asks for reliable and volatile, so a
    // subscription that had adapted otherwise goes back once its publishers have left.
    const rmw_qos_profile_t wanted = qos::AdaptTo(offered);
    if (!qos::SameAdaptedPolicies(wanted, record.qos)) {
      Remake(record, wanted);
    }
    return;
  }
  std::map<std::string, std::string> mismatches;
  for (const Peer& peer : found) {
    for (const std::string& policy : qos::Incompatibilities(peer.qos, record.qos)) {
      mismatches.emplace(peer.id + "|" + policy, "the publisher of " + peer.node +
                                                     " cannot serve the bridge's subscription (" +
                                                     policy + ")");
    }
  }
  // Called even with nothing found, which clears the topic's reported set.
  ReportMismatches(name, std::move(mismatches), &subscription_mismatches_[record.topic]);
}

void QosWatch::CheckPublisher(const std::string& topic, const Published& published) {
  std::vector<Peer> found;
  if (!Peers(published.name, false, &found)) return;
  std::map<std::string, std::string> mismatches;
  for (const Peer& peer : found) {
    // Here the node is the offering side, so the arguments stand the other way round than in
    // CheckSubscription.
    for (const std::string& policy : qos::Incompatibilities(published.qos, peer.qos)) {
      mismatches.emplace(peer.id + "|" + policy,
                         "the subscription of " + peer.node +
                             " cannot be served by the bridge's publisher (" + policy + ")");
    }
  }
  ReportMismatches(published.name, std::move(mismatches), &publisher_mismatches_[topic]);
}

uint64_t QosWatch::checks() {
  std::lock_guard<std::mutex> lock(checks_mutex_);
  return checks_;
}

// The condition is tested before sleeping, so a count already reached returns at once.
bool QosWatch::AwaitChecks(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(checks_mutex_);
  return checked_.wait_for(lock, timeout, [&] { return checks_ >= count; });
}

// The reported set is replaced, not added to: a mismatch that disappears for one check and then
// comes back is printed again.
void QosWatch::ReportMismatches(const std::string& topic, std::map<std::string, std::string> found,
                                std::set<std::string>* reported) {
  std::set<std::string> now;
  for (const auto& item : found) {
    now.insert(item.first);
    if (reported->count(item.first) == 0) {
      console::PrintLine(
          string_helper::format("QoS mismatch on %s: %s", topic.c_str(), item.second.c_str()));
    }
  }
  *reported = std::move(now);
}

// The order matters: `take_` reads through record.sub, so draining comes before the old
// subscription is finalised and replaced. The drain stops after 64 messages, so a busy topic
// cannot hold the worker here. When the new subscription cannot be made the record is unchanged,
// and the topic's next turn tries again.
void QosWatch::Remake(Subscriber& record, const rmw_qos_profile_t& qos) {
  const rcl_subscription_options_t options = SubscriptionOptions(qos);
  std::string error;
  // Under the name the first one was given (namespace rules applied), which rcl expands and
  // remaps as it did the first time.
  std::unique_ptr<rcl_handles::Subscription> fresh = rcl_handles::Subscription::Make(
      node_, record.type->type_support, record.sub->name(), &error, &options);
  if (!fresh) {
    console::PrintLine(string_helper::format(
        "Subscription %s: cannot be re-made with QoS %s, keeps %s: %s", record.topic.c_str(),
        qos::Describe(qos).c_str(), qos::Describe(record.qos).c_str(), error.c_str()));
    return;
  }
  // The new subscription exists before the old one goes, so that no message falls between the
  // two; what the old one still holds goes on to the simulator first.
  for (int k = 0; k < kMaxTakesPerPass && take_(record); ++k) {
  }
  if (!record.sub->Fini(&error)) {
    console::PrintLine(string_helper::format("Subscription %s: cannot be finalised: %s",
                                             record.topic.c_str(), error.c_str()));
  }
  record.sub = std::move(fresh);
  record.forwarded.Handover();
  // CheckSubscription compares against this value; if it were not updated, the subscription would
  // be rebuilt at every turn.
  record.qos = qos;
  console::PrintLine(string_helper::format("Subscription %s: QoS now %s, to match its publishers",
                                           record.topic.c_str(), qos::Describe(qos).c_str()));
}
