// An action the simulator serves, through namespaced bridges, with the installation's programs
// as its clients: `ros2 action list -t`, `ros2 action info`, `ros2 action send_goal --feedback`
// and an rclpy ActionClient (waiting for the server, feedback, result, cancel). Two vehicles:
// car1's stand-in runs the repository's Fibonacci scenario, whose types are spelled
// "pkg/action/Type_SendGoal"; car2's spells them "pkg/Type_SendGoal".
#include <array>
#include <regex>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

// The three feedback messages differ from one another, so a client's output shows whether any was
// lost, repeated or swapped. The result is fixed text, with seven numbers to compare.
const char kShortNamesScenario[] = R"(
actions:
  - name: /fib
    type: example_interfaces/action/Fibonacci
    short_names: true
    feedback_period_ms: 200
    feedback:
      - {sequence: [0, 1]}
      - {sequence: [0, 1, 1]}
      - {sequence: [0, 1, 1, 2]}
    result: {sequence: [0, 1, 1, 2, 3, 5, 8]}
)";

// Every integer in `text`, in order.
std::vector<long> Integers(const std::string& text) {
  // A minus counts as a sign only when it touches the digits: "-5" gives -5, while the list item
  // "- 5" gives 5. Digits inside words or IDs match too, so the caller has to cut the text down
  // first.
  static const std::regex number(R"(-?\d+)");
  std::vector<long> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number);
       it != std::sregex_iterator(); ++it) {
    out.push_back(std::stol(it->str()));
  }
  return out;
}

// `ros2 action list` and `info` take no --no-daemon: without a daemon they would spawn one
// that outlives the test. The test runs the installation's daemon itself, in the foreground on
// the test's domain, and ends it by PID.
bool StartDaemon(Process* daemon) {
  // `exec` turns the shell into the daemon, which keeps the PID that teardown signals. The
  // middleware name is asked of rclpy and the domain is taken from the environment (0 if unset),
  // so that the daemon matches the commands that look for it.
  if (!daemon->Start(
          Real({"bash", "-c",
                "exec _ros2_daemon --rmw-implementation \"$(/usr/bin/python3 -c 'import rclpy; "
                "print(rclpy.get_rmw_implementation_identifier())')\" --ros-domain-id "
                "\"${ROS_DOMAIN_ID:-0}\" --timeout 600"}))) {
    return false;
  }
  // A started process does not yet answer requests, so its status is polled. The last output is
  // checked again below because the polling may also end by running out of time.
  const RosResult status = RunUntil(
      Real({"ros2", "daemon", "status"}),
      [](const std::string& output) { return HasLine(output, "The daemon is running"); }, 30s);
  return HasLine(status.output, "The daemon is running");
}

// A node as `ros2 action info` names it: Humble's and Jazzy's ros2action join the characters
// of the namespace with '/' before the node name ("/car1", "kavro_bridge" ->
// "//c/a/r/1kavro_bridge"; "/" stays "/").
std::string CliNodeName(const std::string& ns, const std::string& name) {
  std::string joined;
  // The one-character std::string makes this a string concatenation; a bare char added to the
  // literal would be pointer arithmetic. An empty namespace leaves just the node name.
  for (size_t i = 0; i < ns.size(); ++i) joined += (i > 0 ? "/" : "") + std::string(1, ns[i]);
  return joined + name;
}

// One daemon and one pair of vehicles serve all the tests here, so the output of the simulators
// and bridges builds up from test to test. A test that looks for its own lines notes the
// simulator's line count first and searches from there.
class Ros2ActionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The daemon has to answer before any `ros2 action` command runs, or that command would spawn
    // its own. A failure here returns at once, before any vehicle is started.
    ASSERT_TRUE(StartDaemon(&daemon_)) << daemon_.Output();
    StartVehicles(vehicles_,
                  {KAVRO_FIBONACCI_SCENARIO, WriteTempFile("fib_short.yaml", kShortNamesScenario)},
                  "[Add ServiceProvider] name = /fib/_action/cancel_goal");
  }
  static void TearDownTestSuite() {
    EndVehicles(vehicles_);
    daemon_.Signal(SIGTERM);
    if (!daemon_.WaitExit(10s)) daemon_.Kill();
  }
  void SetUp() override { AssertVehiclesRunning(vehicles_); }
  // Reads each bridge's output from its start, not just the part written during the last test, so
  // a bad line also fails the tests that follow.
  void TearDown() override {
    for (Vehicle& v : vehicles_) {
      for (const std::string& line : v.bridge->Lines()) {
        EXPECT_EQ(line.find("cannot"), std::string::npos) << v.name << ": " << line;
        EXPECT_EQ(line.find("not answered"), std::string::npos) << v.name << ": " << line;
      }
    }
  }

  // Counts from 1 to match the names: car(1) is vehicles_[0], and only 1 and 2 are valid.
  static Vehicle& car(int n) { return vehicles_[n - 1]; }

  // Static because GoogleTest builds a new fixture object for each test, while these must last for
  // the whole suite.
  static inline std::array<Vehicle, 2> vehicles_;
  static inline Process daemon_;
};

TEST_F(Ros2ActionTest, EndpointsAreMadeFromTheListsWithTheirOwnDeadlineAndQos) {
  for (const Vehicle& v : vehicles_) {
    SCOPED_TRACE(v.name);
    Process& bridge = *v.bridge;
    for (const char* line : {
             "[Add Publisher] topic = /fib/_action/feedback",
             "[Add Publisher] topic = /fib/_action/status",
             "Publisher /fib/_action/status: QoS reliable, transient local, keep last 1",
             "[Add ServiceProvider] name = /fib/_action/send_goal",
             "[Add ServiceProvider] name = /fib/_action/get_result",
             "Service /fib/_action/get_result: replies awaited up to 900000 ms",
         }) {
      EXPECT_GE(bridge.WaitForLine(line, 10s), 0) << line << "\n" << bridge.Output();
    }
    // Exactly one such line means that only get_result has the long deadline (900000 ms is 15
    // minutes). Its reply comes when the goal ends, unlike the replies to send_goal and
    // cancel_goal.
    EXPECT_EQ(bridge.Count("replies awaited"), 1u) << bridge.Output();
  }
}

TEST_F(Ros2ActionTest, ActionListAndInfoShowEachServerUnderItsNamespace) {
  const RosResult list = RunUntil(
      Real({"ros2", "action", "list", "-t"}),
      [](const std::string& output) {
        // Both servers must be in the same listing, since discovery may find one before the other.
        return HasLine(output, "/car1/fib [example_interfaces/action/Fibonacci]") &&
               HasLine(output, "/car2/fib [example_interfaces/action/Fibonacci]");
      },
      40s);
  ASSERT_EQ(list.code, 0) << list.output;
  EXPECT_TRUE(HasLine(list.output, "/car1/fib [example_interfaces/action/Fibonacci]"))
      << list.output;
  EXPECT_TRUE(HasLine(list.output, "/car2/fib [example_interfaces/action/Fibonacci]"))
      << list.output;
  // The newline in front ties the match to the start of a line; without it "/car1/fib " would
  // match as well.
  EXPECT_EQ(list.output.find("\n/fib "), std::string::npos) << list.output;

  const RosResult info = RunUntil(
      Real({"ros2", "action", "info", "/car1/fib"}),
      [](const std::string& output) { return output.find("kavro_bridge") != std::string::npos; },
      40s);
  ASSERT_EQ(info.code, 0) << info.output;
  EXPECT_TRUE(HasLine(info.output, "Action: /car1/fib")) << info.output;
  EXPECT_TRUE(HasLine(info.output, "Action servers: 1")) << info.output;
  EXPECT_TRUE(HasLine(info.output, "    " + CliNodeName("/car1", "kavro_bridge"))) << info.output;
  EXPECT_EQ(info.output.find(CliNodeName("/car2", "kavro_bridge")), std::string::npos)
      << info.output;
}

TEST_F(Ros2ActionTest, SendGoalWithFeedbackEndsWithTheSimulatorsResult) {
  const size_t from = car(1).sim.process.Lines().size();
  const RosResult r = RunToEnd(Real({"ros2", "action", "send_goal", "--feedback", "/car1/fib",
                                     "example_interfaces/action/Fibonacci", "{order: 5}"}),
                               90s);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("Goal accepted with ID"), std::string::npos) << r.output;
  EXPECT_TRUE(HasLine(r.output, "Goal finished with status: SUCCEEDED")) << r.output;
  // Five feedback messages, then the result the scenario gives.
  size_t feedback = 0;
  // The comparison adds 1 for each line that is exactly "Feedback:".
  for (const std::string& line : OutputLines(r.output)) feedback += line == "Feedback:";
  EXPECT_EQ(feedback, 5u) << r.output;
  const size_t result = r.output.find("Result:");
  const size_t end = r.output.find("Goal finished with status");
  ASSERT_NE(result, std::string::npos) << r.output;
  ASSERT_NE(end, std::string::npos) << r.output;
  // Cutting from "Result:" to the status line keeps the digits of the goal ID and of the feedback
  // out of the comparison.
  EXPECT_EQ(Integers(r.output.substr(result, end - result)), (std::vector<long>{0, 1, 1, 2, 3, 5}))
      << r.output;
  // The goal reached car1's simulator only.
  EXPECT_GE(car(1).sim.process.WaitForLine("call service=/fib/_action/send_goal", 5s, from), 0);
  EXPECT_GE(car(1).sim.process.WaitForLine(" SUCCEEDED", 5s, from), 0)
      << car(1).sim.process.Output();
  // Counts over car2's whole output, so no earlier test may send car2 a goal; the one that does is
  // declared further down.
  EXPECT_EQ(car(2).sim.process.Count("call service=/fib/_action/send_goal"), 0u);
}

TEST_F(Ros2ActionTest, RclpyClientSeesTheServerFeedbackAndResult) {
  const RosResult r =
      RunToEnd(Real({"/usr/bin/python3", KAVRO_FIBONACCI_CLIENT, "/car2/fib", "7", "result"}), 90s);
  ASSERT_EQ(r.code, 0) << r.output;
  // Compared as a whole, so order, repeats and extra lines matter too. Status 4 is SUCCEEDED in
  // action_msgs.
  const std::vector<std::string> expected = {
      "server ready",
      "accepted",
      "feedback [0, 1]",
      "feedback [0, 1, 1]",
      "feedback [0, 1, 1, 2]",
      "result status=4 sequence=[0, 1, 1, 2, 3, 5, 8]",
      "handle status=4",
      "cancel after the end return_code=3 canceling=0",  // ERROR_GOAL_TERMINATED
  };
  std::vector<std::string> lines;
  for (const std::string& line : OutputLines(r.output)) {
    if (!line.empty() && line[0] != '[') lines.push_back(line);  // rcl's log lines start with '['
  }
  EXPECT_EQ(lines, expected) << r.output;
}

TEST_F(Ros2ActionTest, RclpyCancelIsHonoured) {
  const size_t from = car(1).sim.process.Lines().size();
  const RosResult r =
      RunToEnd(Real({"/usr/bin/python3", KAVRO_FIBONACCI_CLIENT, "/car1/fib", "5", "cancel"}), 90s);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(HasLine(r.output, "cancel return_code=0 canceling=1")) << r.output;
  // Status 5 is CANCELED, and the canceled goal's result carries an empty sequence.
  EXPECT_TRUE(HasLine(r.output, "result status=5 sequence=[]")) << r.output;
  EXPECT_TRUE(HasLine(r.output, "handle status=5")) << r.output;
  size_t feedback = 0;
  for (const std::string& line : OutputLines(r.output)) feedback += line.rfind("feedback ", 0) == 0;
  EXPECT_GE(feedback, 1u) << r.output;
  // This scenario sends five feedback messages for a goal that runs to its end, so one to four
  // show that the cancel took effect midway.
  EXPECT_LT(feedback, 5u) << "the goal ran to its end: " << r.output;
  EXPECT_GE(car(1).sim.process.WaitForLine(" CANCELED", 5s, from), 0)
      << car(1).sim.process.Output();
}

}  // namespace
}  // namespace kavro_e2e
