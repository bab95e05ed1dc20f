// The heap a DDS endpoint leaves behind once it is gone: publishers and subscriptions, and
// services (a request reader and a reply writer each), made and finalised through the rcl
// layer, one round after another in one node, beside writers and
// readers made and deleted on raw Cyclone DDS (types compiled by idlc) in a participant of a
// domain of its own, in one run. A bridge makes its node's endpoints anew on every link, so
// what each leaves is what a relink costs for as long as the process runs.
//
// Printed per phase: the allocator's heap in use (mallinfo2) after the warm-up rounds and after
// the measured rounds, and the bytes per endpoint; for the raw phase also the heap in use
// before its domain was made and once it is deleted (what the domain held). Loopback only, in the
// domain ROS_DOMAIN_ID names (230 by default) and the one after it.
//
//   kavro_endpoint_churn_bench [rounds]   (default 500; each round one writer and one reader:
//                                          a publisher and a subscription, or a service)
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "interop.h"
#include "interop_dds.h"
#include "rcl/graph.h"
#include "rcl_handles/handles.h"
#include "rcl_session.hpp"
#include "std_msgs/msg/detail/string__rosidl_typesupport_introspection_c.h"
#include "std_srvs/srv/detail/trigger__rosidl_typesupport_introspection_c.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 50;
const char kTopic[] = "/kavro_endpoint_churn";

size_t InUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

// Waits until the node's graph shows `publishers` publishers on the topic (the discovery thread
// has taken in the endpoints that went), at most 10 s.
bool GraphShows(rcl_node_t* node, size_t publishers) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    size_t count = 0;
    if (rcl_count_publishers(node, kTopic, &count) == RCL_RET_OK && count == publishers) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct Phase {
  size_t after_warmup = 0;
  size_t after_rounds = 0;
  int rounds = 0;
  double per_endpoint() const {
    return (static_cast<double>(after_rounds) - static_cast<double>(after_warmup)) / (2.0 * rounds);
  }
};

void Print(const char* name, const Phase& p) {
  std::printf("%-34s %12zu %12zu %10.0f\n", name, p.after_warmup, p.after_rounds, p.per_endpoint());
}

// A publisher and a subscription made and finalised.
bool TopicRound(interop::RclSession& session) {
  const rosidl_message_type_support_t* ts = ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(
      rosidl_typesupport_introspection_c, std_msgs, msg, String)();
  std::string error;
  auto pub = rcl_handles::Publisher::Make(session.handle(), ts, kTopic, &error);
  auto sub = rcl_handles::Subscription::Make(session.handle(), ts, kTopic, &error);
  if (!pub || !sub) std::fprintf(stderr, "bench: rcl endpoint: %s\n", error.c_str());
  return pub && sub && pub->Fini(&error) && sub->Fini(&error);
}

// A service (its request reader and reply writer) made and finalised.
bool ServiceRound(interop::RclSession& session) {
  const rosidl_service_type_support_t* ts = ROSIDL_TYPESUPPORT_INTERFACE__SERVICE_SYMBOL_NAME(
      rosidl_typesupport_introspection_c, std_srvs, srv, Trigger)();
  std::string error;
  auto service = rcl_handles::Service::Make(session.handle(), ts, kTopic, &error);
  if (!service) std::fprintf(stderr, "bench: rcl service: %s\n", error.c_str());
  return service && service->Fini(&error);
}

bool RclRounds(interop::RclSession& session, int rounds, bool (*round_of)(interop::RclSession&),
               Phase* phase) {
  const auto round = [&] { return round_of(session); };
  for (int i = 0; i < kWarmup; ++i) {
    if (!round()) return false;
  }
  if (!GraphShows(session.node(), 0)) return false;
  phase->after_warmup = InUse();
  for (int i = 0; i < rounds; ++i) {
    if (!round()) return false;
  }
  if (!GraphShows(session.node(), 0)) return false;
  phase->after_rounds = InUse();
  phase->rounds = rounds;
  return true;
}

// `before_domain` and `after_domain`: the heap in use before the domain was made and once it
// is deleted.
bool RawRounds(dds_domainid_t domain_id, int rounds, Phase* phase, size_t* before_domain,
               size_t* after_domain) {
  *before_domain = InUse();
  const dds_entity_t domain = dds_create_domain(domain_id, KAVRO_INTEROP_LOOPBACK_CONFIG);
  if (domain < 0) {
    std::fprintf(stderr, "bench: raw domain %u: %s\n", static_cast<unsigned>(domain_id),
                 dds_strretcode(domain));
    return false;
  }
  const dds_entity_t participant = dds_create_participant(domain_id, nullptr, nullptr);
  const dds_entity_t topic = participant > 0
                                 ? dds_create_topic(participant, &std_msgs_msg_dds__String__desc,
                                                    "rt/kavro_endpoint_churn", nullptr, nullptr)
                                 : participant;
  bool ok = topic > 0;
  const auto round = [&] {
    const dds_entity_t writer = dds_create_writer(participant, topic, nullptr, nullptr);
    const dds_entity_t reader = dds_create_reader(participant, topic, nullptr, nullptr);
    const bool made = writer > 0 && reader > 0;
    if (writer > 0) dds_delete(writer);
    if (reader > 0) dds_delete(reader);
    return made;
  };
  for (int i = 0; ok && i < kWarmup; ++i) ok = round();
  if (ok) phase->after_warmup = InUse();
  for (int i = 0; ok && i < rounds; ++i) ok = round();
  if (ok) {
    // Deletion is finished by Cyclone's own threads; what is still due goes within a moment.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    phase->after_rounds = InUse();
    phase->rounds = rounds;
  }
  dds_delete(domain);  // its participant, topic and everything else with it
  *after_domain = InUse();
  if (!ok) std::fprintf(stderr, "bench: raw endpoints could not be made\n");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  setenv("ROS_LOCALHOST_ONLY", "1", 1);
  setenv("ROS_DOMAIN_ID", "230", 0);
  const dds_domainid_t raw_domain =
      static_cast<dds_domainid_t>(std::atoi(std::getenv("ROS_DOMAIN_ID")) + 1);
  if (raw_domain >= 232) {
    std::printf("bench: ROS_DOMAIN_ID must be below 231 (the raw phase takes the next one)\n");
    return 2;
  }

  interop::RclSession session("kavro_endpoint_churn");
  if (!session.ok()) {
    std::printf("bench: rcl init failed: %s\n", session.error().c_str());
    return 1;
  }
  Phase topics, services, raw;
  size_t before_domain = 0, after_domain = 0;
  if (!RclRounds(session, rounds, TopicRound, &topics) ||
      !RclRounds(session, rounds, ServiceRound, &services) ||
      !RawRounds(raw_domain, rounds, &raw, &before_domain, &after_domain)) {
    return 1;
  }
  std::printf("endpoints made and gone: %d rounds of one writer and one reader, after %d\n", rounds,
              kWarmup);
  std::printf("%-34s %12s %12s %10s\n", "", "in use, B", "after, B", "B/endpoint");
  Print("rcl layer (publisher+subscription)", topics);
  Print("rcl layer (service)", services);
  Print("raw Cyclone DDS (writer+reader)", raw);
  std::printf("raw Cyclone DDS: %zu B in use before its domain, %zu B once it is deleted\n",
              before_domain, after_domain);
  return 0;
}
