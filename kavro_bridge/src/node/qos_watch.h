#pragma once

#include <rcl/node.h>
#include <rmw/qos_profiles.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "node/endpoints.h"
#include "rcl_handles/handles.h"

// The node's watch of the graph: the QoS of other nodes' endpoints on the node's topics, and
// what the node does about them (the rules are node/qos.h). Each check, run as the subscription
// worker's tick (kCheckPeriod), looks at up to kEndpointsPerCheck endpoints, in turn:
//  - a subscription that may adapt is re-made when its publishers call for other QoS: the new
//    one has the first one's name, what the old one still holds goes to the simulator first, and
//    nothing it forwarded goes again (ForwardedLog); one line;
//  - an overridden subscription, and every publisher of the node, is a mismatch line for each
//    peer and policy DDS will not match, once while it lasts.
// A failed graph query is one line for a run of failures; the QoS stay as they are meanwhile.
//
// Threads: Start, Stop, AddPublished and RemovePublished run on the supervisor (Stop after the
// subscription worker has stopped); Offered and Check on the subscription worker, which alone uses
// the node handle, the reported mismatches and the failure state while it runs. `published_mutex_`
// guards the publishers' table.
class QosWatch {
 public:
  // Takes one message of a subscription toward the simulator; true when one was taken.
  using Take = std::function<bool(Subscriber&)>;

  static constexpr std::chrono::milliseconds kCheckPeriod{1000};
  // Endpoints one check looks at, in turn from where the last one stopped: a graph query reads
  // every endpoint of the graph (on the platform layer), so looking at all of a thousand topics
  // each second cost the subscription worker 10 ms a second, growing with the square of them.
  // Up to this many, each check looks at every endpoint.
  static constexpr size_t kEndpointsPerCheck = 128;

  // `take` empties a subscription before it is re-made.
  explicit QosWatch(Take take) : take_(std::move(take)) {}
  QosWatch(const QosWatch&) = delete;
  QosWatch& operator=(const QosWatch&) = delete;

  // The rcl node the queries and re-made subscriptions use, until Stop; null when it could not
  // be made (every query then fails with rcl's reason).
  void Start(std::shared_ptr<rcl_handles::Node> node);
  // Forgets the node, the publishers and the mismatches reported.
  void Stop();

  // A publisher of the node: the simulator's `topic`, its `name` as rcl resolved it and its QoS.
  void AddPublished(const std::string& topic, const std::string& name,
                    const rmw_qos_profile_t& qos);
  // The node's publisher of `topic` is gone.
  void RemovePublished(const std::string& topic);

  // The QoS of other nodes' publishers on `topic` (fully qualified); false when the graph
  // cannot tell (the line is printed).
  bool Offered(const std::string& topic, std::vector<rmw_qos_profile_t>* offered);

  // One check of the node's subscriptions `records` and of its publishers.
  void Check(const std::vector<Subscriber*>& records);
  // The checks done so far, and a wait until `count` are done or `timeout` passed (true when
  // they are); any thread.
  uint64_t checks();
  bool AwaitChecks(uint64_t count, std::chrono::milliseconds timeout);

 private:
  // One endpoint of another node on a topic, as the graph shows it.
  struct Peer {
    std::string id;    // gid, in hex
    std::string node;  // fully qualified name
    rmw_qos_profile_t qos;
  };
  struct Published {
    std::string name;  // as rcl resolved it
    rmw_qos_profile_t qos;
  };

  // The publishers (or subscriptions) of other nodes on `topic`; false, with one line for a run
  // of failures, when rcl cannot tell.
  bool Peers(const std::string& topic, bool publishers, std::vector<Peer>* out);
  // One subscription: re-made when its publishers call for other QoS, or its mismatches.
  void CheckSubscription(Subscriber& record);
  // One of the node's publishers: its mismatches.
  void CheckPublisher(const std::string& topic, const Published& published);
  // Re-makes `record`'s subscription with `qos`, handing on what the old one holds; keeps the
  // old one (with a line) when the new one cannot be made.
  void Remake(Subscriber& record, const rmw_qos_profile_t& qos);
  // Prints the mismatches in `found` (keys "peer id|policy") not in `reported`, then keeps
  // `found` as what is reported.
  void ReportMismatches(const std::string& topic, std::map<std::string, std::string> found,
                        std::set<std::string>* reported);
  rcl_node_t* node_handle() { return node_ ? node_->get() : &unmade_; }

  const Take take_;
  std::shared_ptr<rcl_handles::Node> node_;
  rcl_node_t unmade_{};  // zero, as rcl's zero-initialised node; no rcl call
  std::mutex published_mutex_;
  std::map<std::string, Published> published_;  // by the simulator's topic
  // Mismatches reported and still there, by the simulator's topic, per side.
  std::map<std::string, std::set<std::string>> subscription_mismatches_;
  std::map<std::string, std::set<std::string>> publisher_mismatches_;
  bool graph_query_failing_ = false;  // the last graph query failed
  // Where the next check begins: a subscription's index, a publisher's topic.
  size_t next_subscription_ = 0;
  std::string next_published_;
  std::mutex checks_mutex_;
  std::condition_variable checked_;
  uint64_t checks_ = 0;  // under checks_mutex_
};
