// When the bridge takes its own Fast DDS profile: only on Fast DDS, and only where the user gave
// none and the middleware does not set the transports itself.
#include "fastdds_profile.h"

#include <gtest/gtest.h>

namespace {

using fastdds_profile::Applies;
using fastdds_profile::Environment;

TEST(FastDdsProfileTest, TakenOnlyOnFastDdsWithoutAProfileOfTheUsers) {
  struct Row {
    const char* what;
    Environment env;
    bool applies;
  };
  const Row rows[] = {
      {"named Fast DDS", {"rmw_fastrtps_cpp", "rmw_cyclonedds_cpp"}, true},
      {"named dynamic Fast DDS", {"rmw_fastrtps_dynamic_cpp", "rmw_cyclonedds_cpp"}, true},
      {"Fast DDS by the installation's default", {"", "rmw_fastrtps_cpp"}, true},
      {"named Cyclone DDS", {"rmw_cyclonedds_cpp", "rmw_fastrtps_cpp"}, false},
      {"Cyclone DDS by default", {"", "rmw_cyclonedds_cpp"}, false},
      {"the user's profile file", {"rmw_fastrtps_cpp", "", true, false, false}, false},
      {"a profile in the working directory", {"rmw_fastrtps_cpp", "", false, true, false}, false},
      {"ROS_LOCALHOST_ONLY=1", {"rmw_fastrtps_cpp", "", false, false, true}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Applies(row.env), row.applies) << row.what;
  }
}

}  // namespace
