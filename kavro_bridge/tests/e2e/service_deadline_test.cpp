// How long a service call waits for the simulator: per service, from the parameter
// service_timeout.<service>; a call whose deadline passes is reported as such (never as a
// failed call), and the other services keep their own deadline.
#include "e2e_util.h"

namespace kavro_e2e {
namespace {

TEST(ServiceDeadlineTest, EachServiceWaitsItsOwnTimeAndAMissedDeadlineSaysSo) {
  Sim sim;
  ASSERT_TRUE(sim.Start(WriteTempFile("deadlines.yaml", R"(
connect:
  services:
    - {name: /sim/slow, type: std_srvs/Trigger}
    - {name: /sim/two_seconds, type: std_srvs/Trigger}
replies:
  - {name: /sim/slow, type: std_srvs/Trigger, value: {success: true, message: late}, delay_ms: 4000}
  - {name: /sim/two_seconds, type: std_srvs/Trigger, value: {success: true, message: slow}, delay_ms: 2000}
)"))) << sim.process.Output();
  auto bridge = StartBridge(
      {"--port", std::to_string(sim.port), "--ros-args", "-p", "service_timeout./sim/slow:=1.5"});
  ASSERT_NE(bridge, nullptr);
  ASSERT_GE(bridge->WaitForLine("Service /sim/slow: replies awaited up to 1500 ms", 30s), 0)
      << bridge->Output();
  ASSERT_GE(bridge->WaitForLine("[Add ServiceProvider] name = /sim/two_seconds", 30s), 0)
      << bridge->Output();

  // Beyond its own 1.5 s: not answered, with the line that says why.
  Process slow;
  ASSERT_TRUE(
      slow.Start({KAVRO_ROS_BIN, "call", "/sim/slow", "std_srvs/Trigger", "{}", "--timeout", "8"}));
  const auto asked = std::chrono::steady_clock::now();
  const int overdue = bridge->WaitForLine(
      "Service /sim/slow: no reply from the simulator within 1500 ms; request not answered", 20s);
  ASSERT_GE(overdue, 0) << bridge->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
  // The link's call ended at the same deadline: the simulator sees it cancelled.
  EXPECT_GE(sim.process.WaitForLine("call cancelled service=/sim/slow", 10s), 0)
      << sim.process.Output();

  // Within the default 30 s: answered.
  const RosResult two =
      RunRos({"call", "/sim/two_seconds", "std_srvs/Trigger", "{}", "--timeout", "15"}, 25s);
  EXPECT_EQ(two.code, 0) << two.output << bridge->Output();
  EXPECT_NE(two.output.find("message: slow"), std::string::npos) << two.output;

  int status = 0;
  EXPECT_TRUE(slow.WaitExit(15s, &status));
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slow.Output();
  for (const std::string& line : bridge->Lines()) {
    EXPECT_EQ(line.find("the simulator call failed"), std::string::npos) << line;
    EXPECT_EQ(line.find("Connection failed"), std::string::npos) << line;
  }
  EndBridge(*bridge);
  sim.process.Signal(SIGTERM);
}

// A deadline that cannot be used is one line, and the service keeps the default.
TEST(ServiceDeadlineTest, AnUnusableTimeoutIsALineAndTheDefaultStays) {
  Sim sim;
  ASSERT_TRUE(sim.Start(WriteTempFile("deadline_bad.yaml", R"(
connect:
  services: [{name: /sim/reset, type: std_srvs/Trigger}]
replies:
  - {name: /sim/reset, type: std_srvs/Trigger, value: {success: true, message: done}}
)"))) << sim.process.Output();
  auto bridge = StartBridge(
      {"--port", std::to_string(sim.port), "--ros-args", "-p", "service_timeout./sim/reset:=-2.0"});
  ASSERT_NE(bridge, nullptr);
  ASSERT_GE(bridge->WaitForLine("Parameter service_timeout./sim/reset must be a number of seconds "
                                "above 0 and at most 86400; not used",
                                30s),
            0)
      << bridge->Output();
  ASSERT_GE(bridge->WaitForLine("[Add ServiceProvider] name = /sim/reset", 30s), 0);
  const RosResult reset =
      RunRos({"call", "/sim/reset", "std_srvs/Trigger", "{}", "--timeout", "15"}, 25s);
  EXPECT_EQ(reset.code, 0) << reset.output << bridge->Output();
  EXPECT_NE(reset.output.find("message: done"), std::string::npos) << reset.output;
  for (const std::string& line : bridge->Lines()) {
    EXPECT_EQ(line.find("replies awaited"), std::string::npos) << line;
  }
  EndBridge(*bridge);
  sim.process.Signal(SIGTERM);
}

}  // namespace
}  // namespace kavro_e2e
