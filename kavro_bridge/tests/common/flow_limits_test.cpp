// How many of one topic's messages are decoded at once: what was asked, or one per CPU the
// process may run on, within [2, 4]. The CPUs are limited by this thread's affinity, as taskset or
// a container's cpuset would limit them.

#include "flow_limits.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <vector>

namespace {

// Restricts the calling thread to its first `n` allowed CPUs while in scope.
class Affinity {
 public:
  explicit Affinity(int n) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &fewer);
        ++kept;
      }
    }
    ok_ = sched_setaffinity(0, sizeof fewer, &fewer) == 0;
  }
  ~Affinity() { sched_setaffinity(0, sizeof saved_, &saved_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

int AllowedCpus() {
  cpu_set_t cpus;
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
}

TEST(FlowLimitsTest, DecodersPerTopicFollowTheCpusAllowed) {
  EXPECT_EQ(FlowLimits().decoders_per_topic, 0u);  // the default: chosen by the CPUs
  EXPECT_EQ(DecodersPerTopic(1), 1u);
  EXPECT_EQ(DecodersPerTopic(7), 7u);
  struct Row {
    int cpus;
    std::size_t decoders;
  };
  const std::vector<Row> rows = {{1, 2}, {2, 2}, {3, 3}, {4, 4}, {6, 4}};
  const int allowed = AllowedCpus();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cpus);
    if (row.cpus > allowed) continue;  // a machine with fewer CPUs cannot show this row
    Affinity limit(row.cpus);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(DecodersPerTopic(0), row.decoders);
  }
}

}  // namespace
