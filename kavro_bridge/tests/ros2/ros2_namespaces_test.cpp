// Several bridges on one ROS 2 graph: two stand-ins whose topic and service names are the same,
// each with a bridge under a namespace of its own (`-r __ns:=/carN -p relative_names:=true`).
// Each vehicle's messages arrive only under its namespace, messages and service calls from ROS 2
// reach only their own simulator. The peers are the installation's ros2 command line.
#include <sys/wait.h>

#include <array>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

// The same names for every vehicle; the values tell the vehicles apart.
std::string VehicleScenario(const std::string& car) {
  // The name goes in twice, as stream value and as reply: "car1" gives `data: from car1` and
  // `message: car1 reset`. The tests search for exactly these texts to tell which simulator a
  // message or an answer came from.
  return R"(
connect:
  subscribers: [{topic: /cmd, type: std_msgs/String}]
  publishers: [{topic: /camera/info, type: std_msgs/String}]
  services: [{name: /reset, type: std_srvs/Trigger}]
stream:
  - {topic: /camera/info, type: std_msgs/String, value: {data: from )" +
         car + R"(}, count: 0, rate: 5}
replies:
  - {name: /reset, type: std_srvs/Trigger, value: {success: true, message: )" +
         car + R"( reset}}
)";
}

// Both vehicles are started once and serve all tests of the suite, so their logs keep growing from
// test to test. A check that counts lines has to allow for what earlier tests caused.
class Ros2NamespacesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::array<std::string, 2> scenarios;
    for (size_t i = 0; i < scenarios.size(); ++i) {
      // The same VehicleName goes into the file name and the scenario's values, and the tests
      // build their expectations from the vehicle's name, so the two have to agree.
      scenarios[i] = WriteTempFile(VehicleName(i) + ".yaml", VehicleScenario(VehicleName(i)));
    }
    StartVehicles(vehicles_, scenarios, "[Add ServiceProvider] name = /reset");
  }
  static void TearDownTestSuite() { EndVehicles(vehicles_); }
  // Checked before each test, so that a vehicle that is not running is reported here and not as a
  // time-out further on.
  void SetUp() override { AssertVehiclesRunning(vehicles_); }

  // Static, as gtest makes a new fixture object for every test while the processes have to stay.
  static inline std::array<Vehicle, 2> vehicles_;
};

TEST_F(Ros2NamespacesTest, NodesTopicsAndServicesLiveUnderTheirNamespaces) {
  struct Listing {
    std::vector<std::string> command;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Listing> listings = {
      {{"ros2", "node", "list", "--no-daemon", "--spin-time", "3"},
       {"/car1/kavro_bridge", "/car2/kavro_bridge"},
       {"/kavro_bridge"}},
      {{"ros2", "topic", "list", "--no-daemon", "--spin-time", "3"},
       {"/car1/camera/info", "/car2/camera/info", "/car1/cmd", "/car2/cmd"},
       {"/camera/info", "/cmd"}},
      {{"ros2", "service", "list", "--no-daemon", "--spin-time", "3"},
       {"/car1/reset", "/car2/reset"},
       {"/reset"}},
  };
  for (const Listing& listing : listings) {
    SCOPED_TRACE(listing.command[1]);
    // Waits for the names that must be there only. The absent ones mean something just because of
    // that: an empty listing, taken before discovery, would pass them too.
    const RosResult r = RunUntil(
        Real(listing.command),
        [&](const std::string& output) {
          for (const auto& name : listing.present) {
            if (!HasLine(output, name)) return false;
          }
          return true;
        },
        40s);
    ASSERT_EQ(r.code, 0) << r.output;
    for (const auto& name : listing.present) EXPECT_TRUE(HasLine(r.output, name)) << r.output;
    // HasLine has to compare whole lines here, as /camera/info is also the end of
    // /car1/camera/info.
    for (const auto& name : listing.absent) EXPECT_FALSE(HasLine(r.output, name)) << r.output;
  }
}

TEST_F(Ros2NamespacesTest, EachVehiclesMessagesArriveOnlyUnderItsNamespace) {
  for (const Vehicle& v : vehicles_) {
    SCOPED_TRACE(v.name);
    const RosResult r = RunRos({"echo", "/" + v.name + "/camera/info", "std_msgs/String", "--count",
                                "5", "--timeout", "30"},
                               40s);
    ASSERT_EQ(r.code, 0) << r.output;
    size_t own = 0, other = 0;
    for (const std::string& line : OutputLines(r.output)) {
      // Lines without a value, such as separators, are skipped. Every other line counts on one
      // side: for car1, "data: from car2" goes to `other`, and so would any unknown name.
      if (line.find("data: from ") == std::string::npos) continue;
      (line.find("data: from " + v.name) != std::string::npos ? own : other) += 1;
    }
    EXPECT_EQ(own, 5u) << r.output;
    EXPECT_EQ(other, 0u) << r.output;
  }
}

TEST_F(Ros2NamespacesTest, RosMessagesReachOnlyTheirOwnSimulator) {
  // All publishers are started before the first wait, so both vehicles' messages are under way at
  // the same time and a mix-up has the chance to show.
  std::vector<std::unique_ptr<Process>> pubs;
  for (const Vehicle& v : vehicles_) {
    pubs.push_back(std::make_unique<Process>());
    // 50 messages at 5 per second last about 10 s, which leaves some for the time after discovery.
    ASSERT_TRUE(pubs.back()->Start(
        Real({"ros2", "topic", "pub", "-r", "5", "-t", "50", "/" + v.name + "/cmd",
              "std_msgs/msg/String", "{data: to " + v.name + "}"})));
  }
  for (Vehicle& v : vehicles_) {
    SCOPED_TRACE(v.name);
    // The simulator's own name is the key on its side: the namespace is the bridge's.
    EXPECT_GE(v.sim.process.WaitForLine(
                  [&](const std::string& l) {
                    return l.rfind("recv topic=/cmd ", 0) == 0 &&
                           l.find("data: to " + v.name) != std::string::npos;
                  },
                  30s),
              0)
        << v.sim.process.Output();
  }
  // The publishers end before the counts below, by which time each simulator was seen to get its
  // own messages; only then does a count of 0 for the other's say something.
  for (auto& pub : pubs) {
    pub->Signal(SIGINT);
    if (!pub->WaitExit(10s)) pub->Kill();
  }
  for (Vehicle& v : vehicles_) {
    SCOPED_TRACE(v.name);
    for (const Vehicle& other : vehicles_) {
      if (&other == &v) continue;
      EXPECT_EQ(v.sim.process.Count("data: to " + other.name), 0u) << v.sim.process.Output();
    }
  }
}

TEST_F(Ros2NamespacesTest, ServiceCallsRunOnlyOnTheirOwnSimulator) {
  // The second vehicle first: a call that went to the first simulator would show at once.
  for (auto it = vehicles_.rbegin(); it != vehicles_.rend(); ++it) {
    Vehicle& v = *it;
    SCOPED_TRACE(v.name);
    // Taken right before the call, so the check after it sees this call's effect alone.
    const size_t calls_before = v.sim.process.Count("call service=/reset ");
    const RosResult r = RunToEnd(
        Real({"ros2", "service", "call", "/" + v.name + "/reset", "std_srvs/srv/Trigger"}), 40s);
    EXPECT_EQ(r.code, 0) << r.output;
    // The reply text carries the vehicle's name, so it shows which simulator answered, not only
    // that one did.
    EXPECT_NE(r.output.find("message='" + v.name + " reset'"), std::string::npos) << r.output;
    EXPECT_EQ(v.sim.process.Count("call service=/reset "), calls_before + 1)
        << v.sim.process.Output();
  }
  // Catches what the loop above cannot: if car2's call had also reached car1, car1's calls_before
  // would already be 1 and the step to 2 would pass, but the total of 2 fails here. No other test
  // of this suite may therefore call /reset.
  for (Vehicle& v : vehicles_) {
    EXPECT_EQ(v.sim.process.Count("call service=/reset "), 1u) << v.sim.process.Output();
  }
}

TEST_F(Ros2NamespacesTest, ParametersShowWhatEachBridgeRunsWith) {
  for (const Vehicle& v : vehicles_) {
    SCOPED_TRACE(v.name);
    // The texts are those `ros2 param get` prints, with the type in front and Python's spelling of
    // True. The port is known only at run time, so it comes from the vehicle.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"port", "Integer value is: " + std::to_string(v.sim.port)},
        {"addr", "String value is: 127.0.0.1"},
        {"relative_names", "Boolean value is: True"},
    };
    for (const auto& [name, line] : expected) {
      const RosResult r = kavro_test::ParamGet("/" + v.name + "/kavro_bridge", name);
      EXPECT_EQ(r.code, 0) << r.output;
      EXPECT_TRUE(HasLine(r.output, line)) << r.output;
    }
  }
}

// Without relative_names the names are given to rcl as the simulator spells them: a relative
// name resolves under the namespace, an absolute one stays where it is.
TEST(Ros2NamespaceRulesTest, RelativeNamesResolveUnderTheNamespaceAbsoluteOnesStay) {
  // The bridge is started by hand, as it needs the namespace rule among its arguments. One topic
  // and the service have no leading slash and are relative; /shared/clock is absolute.
  Rig rig;
  ASSERT_TRUE(rig.sim.Start(WriteTempFile("car3.yaml", R"(
connect:
  publishers:
    - {topic: camera/info, type: std_msgs/String}
    - {topic: /shared/clock, type: std_msgs/String}
  services: [{name: reset, type: std_srvs/Trigger}]
)")));
  rig.bridge =
      StartBridge({"--port", std::to_string(rig.sim.port), "--ros-args", "-r", "__ns:=/car3"});
  ASSERT_NE(rig.bridge, nullptr);
  // The bridge logs the name as the simulator spells it, without /car3.
  ASSERT_GE(rig.bridge->WaitForLine("[Add ServiceProvider] name = reset", 30s), 0)
      << rig.bridge->Output();
  const RosResult topics = RunUntil(
      Real({"ros2", "topic", "list", "--no-daemon", "--spin-time", "3"}),
      [](const std::string& out) {
        return HasLine(out, "/car3/camera/info") && HasLine(out, "/shared/clock");
      },
      40s);
  EXPECT_TRUE(HasLine(topics.output, "/car3/camera/info")) << topics.output;
  EXPECT_TRUE(HasLine(topics.output, "/shared/clock")) << topics.output;
  // Read from the listing that was waited for until both real names were in it, so a missing
  // /car3/shared/clock is not just late discovery.
  EXPECT_FALSE(HasLine(topics.output, "/car3/shared/clock")) << topics.output;
  const RosResult services = RunUntil(
      Real({"ros2", "service", "list", "--no-daemon", "--spin-time", "3"}),
      [](const std::string& out) { return HasLine(out, "/car3/reset"); }, 40s);
  EXPECT_TRUE(HasLine(services.output, "/car3/reset")) << services.output;
}

// A name the simulator lists twice with two types: one line per kind names both types and the
// one kept, and ROS 2 sees one endpoint of the first type.
TEST(Ros2NamespaceRulesTest, ANameListedWithTwoTypesKeepsTheFirstWithALine) {
  Rig rig;
  // The awaited line is the one for the second type of the last service, so by then the bridge has
  // got as far as the duplicate.
  ASSERT_NO_FATAL_FAILURE(
      rig.Start(WriteTempFile("dup.yaml", R"(
connect:
  subscribers:
    - {topic: /dup, type: std_msgs/String}
    - {topic: /dup, type: geometry_msgs/Point}
  publishers:
    - {topic: /dup, type: std_msgs/String}
    - {topic: /dup, type: geometry_msgs/Point}
  services:
    - {name: /dup_srv, type: std_srvs/Trigger}
    - {name: /dup_srv, type: std_srvs/SetBool}
)"),
                "[Add ServiceProvider] name = /dup_srv, type = std_srvs/SetBool"));
  // Each line is compared as a whole, so a change of the bridge's wording has to be made here too.
  // Adjacent literals join: only the commas separate the three texts.
  for (const std::string line :
       {"Subscriber /dup: listed as std_msgs/String and as geometry_msgs/Point; std_msgs/String "
        "is kept",
        "Publisher /dup: listed as std_msgs/String and as geometry_msgs/Point; std_msgs/String is "
        "kept",
        "Service /dup_srv: listed as std_srvs/Trigger and as std_srvs/SetBool; std_srvs/Trigger is "
        "kept"}) {
    EXPECT_GE(rig.bridge->WaitForLine([&](const std::string& l) { return l == line; }, 10s), 0)
        << line << "\n"
        << rig.bridge->Output();
  }
  // /dup is listed as publisher and as subscriber, so one of each is right; a count of 2 would
  // mean that the second type got an endpoint as well.
  const RosResult topic = RunUntil(
      Real({"ros2", "topic", "info", "--no-daemon", "/dup"}),
      [](const std::string& out) {
        return HasLine(out, "Publisher count: 1") && HasLine(out, "Subscription count: 1");
      },
      40s);
  EXPECT_TRUE(HasLine(topic.output, "Type: std_msgs/msg/String")) << topic.output;
  EXPECT_TRUE(HasLine(topic.output, "Publisher count: 1")) << topic.output;
  EXPECT_TRUE(HasLine(topic.output, "Subscription count: 1")) << topic.output;
  // With -t the listing puts the type in brackets after the name, so this one line checks both.
  const std::string listed = "/dup_srv [std_srvs/srv/Trigger]";
  const RosResult services = RunUntil(
      Real({"ros2", "service", "list", "-t", "--no-daemon", "--spin-time", "3"}),
      [&](const std::string& out) { return HasLine(out, listed); }, 40s);
  EXPECT_TRUE(HasLine(services.output, listed)) << services.output;
  // Searches the whole listing, so no other node on this graph may offer a SetBool service while
  // the test runs.
  EXPECT_EQ(services.output.find("SetBool"), std::string::npos) << services.output;
}

}  // namespace
}  // namespace kavro_e2e
