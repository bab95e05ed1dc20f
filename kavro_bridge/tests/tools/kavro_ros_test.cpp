// Integration tests of the kavro_ros command-line peer: real processes talking over DDS on
// loopback, in the domain ctest gives this test. Every child is bounded in time and ended by
// its PID.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Long enough for discovery on a loaded two-core machine; the tools end far sooner when well.
constexpr milliseconds kLimit(20000);

// The stream buffer is copied whole, so line breaks come through unchanged. A file that cannot be
// opened gives an empty string and no error of its own.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One kavro_ros process, its stdout and stderr captured in files.
class Child {
 public:
  // The capture files are made before the fork, so parent and child both know their paths. `args`
  // leaves out the program name, which is put in front here.
  explicit Child(const std::vector<std::string>& args) {
    out_path_ = temp_file();
    err_path_ = temp_file();
    pid_ = ::fork();
    if (pid_ == 0) {
      // There is no O_CREAT: the files already exist because temp_file created them. These
      // descriptors then take the places of stdout and stderr, and execv keeps them open.
      const int out = ::open(out_path_.c_str(), O_WRONLY | O_TRUNC);
      const int err = ::open(err_path_.c_str(), O_WRONLY | O_TRUNC);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // argv holds bare pointers into `exe` and `copy`, so both must stay alive and unchanged
      // until execv. The copy is needed because `args` is const and execv takes writable char
      // pointers.
      std::vector<char*> argv;
      std::string exe = KAVRO_ROS_PATH;
      argv.push_back(exe.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      // execv reads up to this null. It returns only on failure; the child then leaves with status
      // 127 through _exit, so the forked test program runs no exit handlers and flushes no
      // inherited buffers a second time.
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
  }
  // A test that leaves early through an ASSERT still ends its processes here. SIGKILL cannot be
  // caught, so the waitpid after it does not hang on a peer that ignores signals, and it leaves no
  // zombie.
  ~Child() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::remove(out_path_.c_str());
    std::remove(err_path_.c_str());
  }
  // A copy would hold the same PID and paths, so two destructors would kill, reap and remove the
  // same things.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Stays true until Wait has reaped the process, even if it ended earlier. Until then the kernel
  // keeps the PID reserved, so a signal cannot reach a stranger. The check on pid_ also keeps a
  // failed fork's -1 away from kill, where it would address every process.
  bool running() const { return pid_ > 0 && !exited_; }

  // Waits up to `limit` for the process to end; its exit status, or -1 when it is still
  // running (or died of a signal).
  int Wait(milliseconds limit = kLimit) {
    // Once reaped, the PID must not be waited for again, so later calls return the stored status.
    // A process that returns 2 gives 2; one killed by a signal gives -1.
    int status = 0;
    if (running() && kavro_test::WaitChild(pid_, limit, &status)) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return exited_ ? status_ : -1;
  }

  // Does nothing after the process has been reaped, since its PID may by then belong to another
  // one.
  void Signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }

  // Reads the file afresh on each call. The text is complete only once Wait has seen the process
  // end.
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  // mkstemp creates the file and writes the unique name over the X characters, so `path` must be a
  // writable array, not a pointer to a literal. The descriptor is closed because the child opens
  // the file by name.
  static std::string temp_file() {
    char path[] = "/tmp/kavro_ros_test_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) ::close(fd);
    return path;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  // Has a meaning only while exited_ is true.
  int status_ = -1;
  std::string out_path_;
  std::string err_path_;
};

// The variables are set once in the test process, before the first test, and each Child inherits
// them through fork and execv.
class KavroRosTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // DDS stays on loopback even when the test is run outside ctest: the Cyclone DDS configuration
    // when one is given (a ROS 2 installation's middleware refuses both together),
    // ROS_LOCALHOST_ONLY otherwise.
    if (!std::getenv("CYCLONEDDS_URI")) ::setenv("ROS_LOCALHOST_ONLY", "1", 1);
    // A domain that is already set wins, so the one given by ctest is kept.
    if (!std::getenv("ROS_DOMAIN_ID")) ::setenv("ROS_DOMAIN_ID", "199", 1);
  }
};

// Every row goes publisher -> DDS -> subscriber and must print exactly the text published.
TEST_F(KavroRosTest, PubReachesEchoForEveryShape) {
  // `yaml` is both the input of pub and the expected output of echo, so it must be in the form
  // echo prints: fields in order, 'y' quoted, a tab written as \t.
  struct Row {
    const char* topic;
    const char* type;
    const char* yaml;
  } rows[] = {
      {"/kavro_tools/nested", "kavro_test_msgs/msg/Nested",
       "stamp:\n  sec: 7\n  nanosec: 8\n"
       "single:\n  bool_value: true\n  float32_value: 0.5\n  float64_value: -1.0e-300\n"
       "  int8_value: -8\n  uint8_value: 8\n  int16_value: -16\n  uint16_value: 16\n"
       "  int32_value: -32\n  uint32_value: 32\n  int64_value: -9223372036854775808\n"
       "  uint64_value: 18446744073709551615\n"
       "fixed_array:\n"
       "  - bool_value: false\n    float32_value: 0.0\n    float64_value: 0.0\n"
       "    int8_value: 1\n    uint8_value: 0\n    int16_value: 0\n    uint16_value: 0\n"
       "    int32_value: 0\n    uint32_value: 0\n    int64_value: 0\n    uint64_value: 0\n"
       "  - bool_value: false\n    float32_value: 0.0\n    float64_value: 0.0\n"
       "    int8_value: 2\n    uint8_value: 0\n    int16_value: 0\n    uint16_value: 0\n"
       "    int32_value: 0\n    uint32_value: 0\n    int64_value: 0\n    uint64_value: 0\n"
       "bounded_sequence: []\n"
       "unbounded_sequence:\n"
       "  - bool_value: true\n    float32_value: 0.0\n    float64_value: 0.0\n"
       "    int8_value: 0\n    uint8_value: 0\n    int16_value: 0\n    uint16_value: 0\n"
       "    int32_value: 0\n    uint32_value: 0\n    int64_value: 0\n    uint64_value: 3\n"
       "trailer: 99"},
      {"/kavro_tools/strings", "kavro_test_msgs/Strings",
       "plain: \"tab\\there\"\n"
       "bounded: '12345678'\n"
       "fixed_array: [a, '']\n"
       "bounded_sequence: [x, 'y', z]\n"
       "unbounded_sequence: [héllo, '']\n"
       "bounded_sequence_of_bounded: [abcd]"},
      {"/kavro_tools/wide", "kavro_test_msgs/msg/UnsupportedWString",
       "first: -1\n"
       "text: ☺ 😀\n"
       "texts: [Ω, '']\n"
       "last: 1"},
      {"/kavro_tools/sequences", "kavro_test_msgs/msg/UnboundedSequences",
       "bool_values: [true, false]\n"
       "float32_values: [1.5, -.inf]\n"
       "float64_values: [.nan]\n"
       "int8_values: [-1]\n"
       "uint8_values: [1, 2, 3]\n"
       "int16_values: []\n"
       "uint16_values: [65535]\n"
       "int32_values: [7]\n"
       "uint32_values: []\n"
       "int64_values: [5000000000]\n"
       "uint64_values: [1]\n"
       "string_values: ['', 'true']"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    // One message is enough because pub waits for a subscriber before it publishes. The rows mix
    // the long and the short form of the type name, and both must work.
    Child echo({"echo", row.topic, row.type, "--count", "1", "--timeout", "20", "--node",
                "kavro_tools_echo"});
    Child pub({"pub", row.topic, row.type, row.yaml, "--wait-timeout", "20"});
    EXPECT_EQ(pub.Wait(), 0) << pub.err();
    EXPECT_EQ(echo.Wait(), 0) << echo.err();
    // echo closes each message with a line of three dashes, which is not part of the row's text.
    EXPECT_EQ(echo.out(), std::string(row.yaml) + "\n---\n");
  }
}

// echo needs three messages and pub sends exactly three, so losing a single one, the first
// included, makes echo time out and the test fail.
TEST_F(KavroRosTest, PubAtARateDeliversEveryMessage) {
  Child echo({"echo", "/kavro_tools/rate", "std_msgs/String", "--count", "3", "--timeout", "20"});
  // The value is given in flow form, yet echo prints it in block form: the output depends on the
  // message, not on how it was written.
  Child pub({"pub", "/kavro_tools/rate", "std_msgs/msg/String", "{data: tick}", "--rate", "20",
             "--count", "3"});
  EXPECT_EQ(pub.Wait(), 0) << pub.err();
  EXPECT_EQ(echo.Wait(), 0) << echo.err();
  EXPECT_EQ(echo.out(), "data: tick\n---\ndata: tick\n---\ndata: tick\n---\n");
}

// Byte arrays given as !!binary cross whole; echo abbreviates them unless asked otherwise.
TEST_F(KavroRosTest, ByteArraysTravelAsBinaryAndEchoAbbreviatesThem) {
  std::vector<unsigned char> pixels(200);
  // The cast keeps the low eight bits, so the pattern runs through high values and wraps: index 37
  // gives 259, stored as 3. The 200 values are all different, so a shifted or cut array would
  // show.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  const std::string b64 = YAML::EncodeBase64(pixels.data(), pixels.size());
  const std::string yaml = "{width: 10, height: 20, encoding: mono8, data: !!binary " + b64 + "}";
  const char* type = "kavro_test_msgs/msg/Image";
  Child brief({"echo", "/kavro_tools/image", type, "--count", "1", "--timeout", "20"});
  Child binary({"echo", "/kavro_tools/image", type, "--count", "1", "--timeout", "20", "--binary"});
  // Both echoes must be matched before a sample counts for them: publish a few times.
  Child pub({"pub", "/kavro_tools/image", type, yaml, "--rate", "10", "--count", "30"});
  // The echoes are waited for first, while pub may still be sending; its 30 messages at 10 a
  // second take about three seconds.
  EXPECT_EQ(brief.Wait(), 0) << brief.err();
  EXPECT_EQ(binary.Wait(), 0) << binary.err();
  // `tag`, `signed_data` and `mask` were not given and print as zeros or empty lists. The four
  // bytes of `tag` are short enough to be listed, the 200 of `data` are not.
  EXPECT_EQ(brief.out(),
            "width: 10\nheight: 20\nencoding: mono8\ndata: <200 bytes>\ntag: [0, 0, 0, 0]\n"
            "signed_data: []\nmask: []\n---\n");
  // With --binary even the four zero bytes of `tag` are encoded, as AAAAAA==, while an empty array
  // stays a list.
  EXPECT_EQ(binary.out(), "width: 10\nheight: 20\nencoding: mono8\ndata: !!binary \"" + b64 +
                              "\"\ntag: !!binary \"AAAAAA==\"\nsigned_data: []\nmask: []\n---\n");
  // pub may be finished or still sending. The signal only shortens the wait, and status 0 is
  // expected either way.
  pub.Signal(SIGTERM);
  EXPECT_EQ(pub.Wait(milliseconds(3000)), 0) << pub.err();
}

TEST_F(KavroRosTest, ServeAnswersCall) {
  // This text is typed into call and must come out of serve; `response` goes the other way. Both
  // are therefore written in the tools' own output form, with every field present.
  const std::string request =
      "primitives:\n  bool_value: true\n  float32_value: 1.0\n  float64_value: 2.0\n"
      "  int8_value: 3\n  uint8_value: 4\n  int16_value: 5\n  uint16_value: 6\n"
      "  int32_value: 7\n  uint32_value: 8\n  int64_value: 9\n  uint64_value: 10\n"
      "values: [1, -1]\n"
      "label: a label";
  const std::string response =
      "nested:\n"
      "  stamp:\n    sec: 1\n    nanosec: 2\n"
      "  single:\n    bool_value: false\n    float32_value: 0.0\n    float64_value: 0.0\n"
      "    int8_value: 0\n    uint8_value: 0\n    int16_value: 0\n    uint16_value: 0\n"
      "    int32_value: 5\n    uint32_value: 0\n    int64_value: 0\n    uint64_value: 0\n"
      "  fixed_array:\n"
      "    - bool_value: false\n      float32_value: 0.0\n      float64_value: 0.0\n"
      "      int8_value: 0\n      uint8_value: 0\n      int16_value: 0\n      uint16_value: 0\n"
      "      int32_value: 0\n      uint32_value: 0\n      int64_value: 0\n      uint64_value: 0\n"
      "    - bool_value: false\n      float32_value: 0.0\n      float64_value: 0.0\n"
      "      int8_value: 0\n      uint8_value: 0\n      int16_value: 0\n      uint16_value: 0\n"
      "      int32_value: 0\n      uint32_value: 0\n      int64_value: 0\n      uint64_value: 0\n"
      "  bounded_sequence: []\n"
      "  unbounded_sequence: []\n"
      "  trailer: 0\n"
      "notes: [done, '']";
  Child serve({"serve", "/kavro_tools/shapes", "kavro_test_msgs/srv/AllShapes", response, "--count",
               "1", "--timeout", "20"});
  // The name lacks the leading slash and the type lacks its srv part, unlike those given to serve.
  // Both spellings must lead to the same service.
  Child call(
      {"call", "kavro_tools/shapes", "kavro_test_msgs/AllShapes", request, "--timeout", "20"});
  EXPECT_EQ(call.Wait(), 0) << call.err();
  EXPECT_EQ(serve.Wait(), 0) << serve.err();
  // The non-zero values, such as int32_value 5 and trailer-side `notes`, show that the answer came
  // from serve and is not an empty response.
  EXPECT_EQ(call.out(), response + "\n---\n");
  EXPECT_EQ(serve.out(), request + "\n---\n");
}

// list shows what other processes offer; those processes end cleanly on SIGINT and SIGTERM.
TEST_F(KavroRosTest, ListShowsTheGraphAndPeersStopOnSignals) {
  // Neither peer gets a count or a timeout, so both stay up while the graph is read and end on the
  // signals below.
  Child echo({"echo", "/kavro_tools/listed", "kavro_test_msgs/msg/Primitives", "--node",
              "kavro_tools_listed_echo"});
  Child serve({"serve", "/kavro_tools/listed_srv", "kavro_test_msgs/srv/NoFields", "{}", "--node",
               "kavro_tools_listed_serve"});

  // Discovery takes a moment: ask again until both are seen, within the limit.
  YAML::Node graph;
  bool seen = false;
  const auto end = Clock::now() + kLimit;
  // Each pass starts a fresh list process. Both names must appear in the same listing, and `graph`
  // keeps the last one for the checks after the loop.
  while (!seen && Clock::now() < end) {
    Child list({"list", "--wait", "0.5"});
    ASSERT_EQ(list.Wait(), 0) << list.err();
    graph = YAML::Load(list.out());
    seen = graph["topics"]["/kavro_tools/listed"] && graph["services"]["/kavro_tools/listed_srv"];
  }
  ASSERT_TRUE(seen) << YAML::Dump(graph);
  EXPECT_EQ(graph["topics"]["/kavro_tools/listed"][0].as<std::string>(),
            "kavro_test_msgs/msg/Primitives");
  EXPECT_EQ(graph["services"]["/kavro_tools/listed_srv"][0].as<std::string>(),
            "kavro_test_msgs/srv/NoFields");
  // Node names are listed with their namespace, so the name given by --node is looked for with a
  // slash in front.
  std::vector<std::string> nodes;
  for (const auto& n : graph["nodes"]) nodes.push_back(n.as<std::string>());
  EXPECT_NE(std::find(nodes.begin(), nodes.end(), "/kavro_tools_listed_echo"), nodes.end())
      << YAML::Dump(graph);
  EXPECT_NE(std::find(nodes.begin(), nodes.end(), "/kavro_tools_listed_serve"), nodes.end())
      << YAML::Dump(graph);

  // Each peer gets a different signal, so both are covered. Status 0 means the peer caught it and
  // returned normally, since Wait gives -1 for a death by signal.
  echo.Signal(SIGINT);
  serve.Signal(SIGTERM);
  // The wait loops look at the stop flag every 100 ms; a second is plenty even when loaded.
  EXPECT_EQ(echo.Wait(milliseconds(3000)), 0) << echo.err();
  EXPECT_EQ(serve.Wait(milliseconds(3000)), 0) << serve.err();
}

// Failures end with status 1 (or 2 for a timeout) and one clear line on stderr.
TEST_F(KavroRosTest, FailuresExplainThemselves) {
  // `error` is only the start of stderr, so a row can stop before a part that may vary, such as
  // the column of a YAML error.
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* error;
  } rows[] = {
      {{"echo", "/t", "kavro_test_msgs/msg/NoSuchType"},
       1,
       "kavro_ros: unknown message type 'kavro_test_msgs/msg/NoSuchType'"},
      {{"echo", "/t", "kavro_test_msgs/srv/AllShapes"}, 1, "kavro_ros: bad type name"},
      {{"call", "/s", "nopkg/Nothing", "{}"}, 1, "kavro_ros: unknown service type"},
      {{"pub", "/t", "kavro_test_msgs/Nested", "{single: {int8_value: 300}}"},
       1,
       "kavro_ros: bad value: single.int8_value: 300 is out of range for int8"},
      {{"pub", "/t", "kavro_test_msgs/Nested", "{single: [1}"}, 1, "kavro_ros: bad YAML: line 1"},
      {{"serve", "/s", "kavro_test_msgs/AllShapes", "{notes: 5}"},
       1,
       "kavro_ros: bad value: notes: expected a list"},
      {{"pub", "/t", "std_msgs/String", "{}", "--wait-timeout", "0.3"},
       2,
       "kavro_ros: timed out waiting for a subscriber on /t"},
      {{"call", "/nobody", "std_srvs/srv/Trigger", "{}", "--timeout", "0.3"},
       2,
       "kavro_ros: timed out waiting for the service /nobody"},
      {{"echo", "/quiet", "std_msgs/String", "--count", "1", "--timeout", "0.3"},
       2,
       "kavro_ros: timed out after 0 of 1 messages on /quiet"},
      {{"echo", "bad//name", "std_msgs/String"}, 1, "kavro_ros: cannot subscribe to 'bad//name'"},
      {{"echo", "/t"}, 1, "kavro_ros: wrong number of arguments for echo"},
      {{"frobnicate"}, 1, "kavro_ros: unknown command 'frobnicate'"},
      {{"echo", "/t", "std_msgs/String", "--count", "0"}, 1, "kavro_ros: --count needs"},
  };
  for (const Row& row : rows) {
    std::string line;
    for (const auto& a : row.args) line += a + " ";
    SCOPED_TRACE(line);
    Child child(row.args);
    EXPECT_EQ(child.Wait(), row.status) << child.err();
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(child.err().rfind(row.error, 0), 0u) << child.err();
    // A failing command must leave stdout empty, so that a script reading it does not take an
    // error for data.
    EXPECT_EQ(child.out(), "");
  }
}

}  // namespace
