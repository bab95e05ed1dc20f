// The node's read-only parameter services against the genuine ROS 2 command line of an
// installation (`ros2 param list|get|describe|dump|set`), with the node in this process on the
// build's rcl. The command line runs through the installation's setup script, so that only it
// sees the installation's environment; both meet on the loopback Cyclone DDS configuration.
#include "node/parameter_service.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "node/node.h"
#include "peer.h"
#include "support/process.h"
#include "support/ros2_programs.h"

namespace {

using namespace std::chrono_literals;
using kavro_test::Process;

// Runs `ros2 param <args>` of the installation to its end (bounded by `limit`).
kavro_test::RosResult RunParam(const std::vector<std::string>& args,
                               std::chrono::milliseconds limit) {
  std::vector<std::string> all = {"ros2", "param"};
  all.insert(all.end(), args.begin(), args.end());
  return kavro_test::RunToEnd(kavro_test::Real(all), limit);
}

// One context and one node serve the whole suite, since the services are read-only and no test can
// change what another one sees. Each test starts the command line as a separate process that finds
// the node by discovery.
class ParameterServiceTest : public ::testing::Test {
 protected:
  // The order matters: the context comes first, then the parameters, and the node gets them before
  // Start(). A failed assertion returns early with node_ still null, which the teardown's delete
  // accepts.
  static void SetUpTestSuite() {
    context_ = new node_test::Context();
    ASSERT_TRUE(context_->ok()) << context_->error();
    // A reference to the static set that the node borrows, not a copy.
    Parameters& parameters = parameters_;
    // One value of each type under test: string, integer, boolean, double and the two array types.
    // The dotted names are there for the nesting that `dump` does.
    parameters.Set("addr", std::string("127.0.0.1"));
    parameters.Set("port", int64_t{7789});
    parameters.Set("relative_names", false);
    parameters.Set("qos_overrides./sim/camera.publisher.depth", int64_t{3});
    parameters.Set("qos_overrides./sim/camera.publisher.reliability", std::string("best_effort"));
    parameters.Set("ratio", 0.5);
    parameters.Set("names", std::vector<std::string>{"a", "b"});
    parameters.Set("ids", std::vector<int64_t>{4, 5});
    node_ = new Node(&allocator_, context_->get(), topics_, requests_, replies_);
    node_->UseParameters(parameters_);
    node_->Start();
  }
  static void TearDownTestSuite() {
    // The node goes before the context it was built on.
    delete node_;
    node_ = nullptr;
    delete context_;
    context_ = nullptr;
  }

  // `ros2 param <args>`, repeated while the command line has not discovered the node yet.
  static kavro_test::RosResult Param(const std::vector<std::string>& args) {
    kavro_test::RosResult r;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Only "Node not found" is retried; other failures return at once, so that the test sees them.
    // The deadline is checked between attempts, so the last one may run past it by up to 45 s.
    do {
      r = RunParam(args, 45s);
    } while (r.output.find("Node not found") != std::string::npos &&
             std::chrono::steady_clock::now() < deadline);
    return r;
  }

  // Static members, because the suite's setup and teardown run outside any single test object. The
  // queues and parameters outlive the node, which is deleted in the teardown.
  static inline node_test::Context* context_ = nullptr;
  static inline rcutils_allocator_t allocator_ = rcutils_get_default_allocator();
  static inline SafeQueue<Message> topics_, requests_, replies_;
  static inline Parameters parameters_;  // borrowed by the node
  static inline Node* node_ = nullptr;
};

TEST_F(ParameterServiceTest, ListShowsEveryParameter) {
  const kavro_test::RosResult r = Param({"list", "--no-daemon", "/kavro_bridge"});
  ASSERT_EQ(r.code, 0) << r.output;
  // The whole output is compared: the names come sorted, not in the order they were set, each
  // indented by two spaces.
  EXPECT_EQ(r.output,
            "  addr\n  ids\n  names\n  port\n"
            "  qos_overrides./sim/camera.publisher.depth\n"
            "  qos_overrides./sim/camera.publisher.reliability\n"
            "  ratio\n  relative_names\n")
      << r.output;
}

TEST_F(ParameterServiceTest, GetGivesEachValueWithItsType) {
  // A null `printed_since_jazzy` means that just one wording is accepted.
  struct Case {
    const char* name;
    const char* printed;
    const char* printed_since_jazzy = nullptr;  // where the CLI's wording changed
  };
  // The integer array is the row with two accepted forms: a Python array's representation or a
  // plain list. A parameter that was never set gets an answer too, not an error of the service.
  const Case cases[] = {
      {"addr", "String value is: 127.0.0.1"},
      {"port", "Integer value is: 7789"},
      {"relative_names", "Boolean value is: False"},
      {"ratio", "Double value is: 0.5"},
      {"names", "String values are: ['a', 'b']"},
      {"ids", "Integer values are: array('q', [4, 5])", "Integer values are: [4, 5]"},
      {"qos_overrides./sim/camera.publisher.depth", "Integer value is: 3"},
      {"no_such_parameter", "Parameter not set."},
  };
  // The exit code is not checked here, only the exact line with its line break.
  for (const Case& c : cases) {
    const kavro_test::RosResult r = Param({"get", "--no-daemon", "/kavro_bridge", c.name});
    const bool as_printed = r.output == std::string(c.printed) + "\n";
    const bool as_since_jazzy =
        c.printed_since_jazzy != nullptr && r.output == std::string(c.printed_since_jazzy) + "\n";
    EXPECT_TRUE(as_printed || as_since_jazzy) << c.name << ": " << r.output;
  }
}

TEST_F(ParameterServiceTest, DescribeMarksReadOnly) {
  const kavro_test::RosResult r =
      Param({"describe", "--no-daemon", "/kavro_bridge", "port", "addr"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("Parameter name: port\n  Type: integer\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Parameter name: addr\n  Type: string\n"), std::string::npos) << r.output;
  // Counts each occurrence, so that both described parameters must carry the mark; a single search
  // would pass with one.
  size_t read_only = 0;
  for (size_t at = r.output.find("Read only: true"); at != std::string::npos;
       at = r.output.find("Read only: true", at + 1)) {
    ++read_only;
  }
  EXPECT_EQ(read_only, 2u) << r.output;
}

TEST_F(ParameterServiceTest, DumpGivesAParametersFileOfEveryValue) {
  const kavro_test::RosResult r = Param({"dump", "--no-daemon", "/kavro_bridge"});
  ASSERT_EQ(r.code, 0) << r.output;
  const YAML::Node dump = YAML::Load(r.output);
  // The file is keyed by the node's full name, with its leading slash.
  const YAML::Node params = dump["/kavro_bridge"]["ros__parameters"];
  ASSERT_TRUE(params.IsMap()) << r.output;
  EXPECT_EQ(params["addr"].as<std::string>(), "127.0.0.1");
  EXPECT_EQ(params["port"].as<int64_t>(), 7789);
  EXPECT_FALSE(params["relative_names"].as<bool>());
  // 0.5 has an exact binary form, so it survives the trip through text and an exact comparison
  // holds.
  EXPECT_EQ(params["ratio"].as<double>(), 0.5);
  EXPECT_EQ(params["names"].as<std::vector<std::string>>(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(params["ids"].as<std::vector<int64_t>>(), (std::vector<int64_t>{4, 5}));
  // Dotted names come back nested, as a parameters file gives them.
  EXPECT_EQ(params["qos_overrides"]["/sim/camera"]["publisher"]["depth"].as<int64_t>(), 3);
  EXPECT_EQ(params["qos_overrides"]["/sim/camera"]["publisher"]["reliability"].as<std::string>(),
            "best_effort");
}

TEST_F(ParameterServiceTest, SetIsRefusedAtOnceWithTheReason) {
  // The measured time includes starting the command line, its discovery and any repeats, so the
  // bound below is generous yet still under the 45 s given to one run.
  const auto start = std::chrono::steady_clock::now();
  const kavro_test::RosResult r = Param({"set", "--no-daemon", "/kavro_bridge", "port", "1"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(
      r.output.find(std::string("Setting parameter failed: ") + ParameterService::kReadOnlyReason),
      std::string::npos)
      << r.output;
  // The refusal is an answer, not a timeout of the command line's call.
  EXPECT_LT(took, 30s) << r.output;
  // Read back through the service: the refused value 1 must not have replaced 7789.
  const kavro_test::RosResult after = Param({"get", "--no-daemon", "/kavro_bridge", "port"});
  EXPECT_EQ(after.output, "Integer value is: 7789\n");
}

}  // namespace
