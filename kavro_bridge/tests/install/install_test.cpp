// `cmake --install` of this build into a fresh prefix, then the installed programs end to end:
// the stand-in, the bridge started the way `ros2 run` starts it (the link in lib/kavro_bridge)
// and the command-line peer, with LD_LIBRARY_PATH unset. Every type the bridge carries here
// comes from another package: std_msgs, sensor_msgs (compressed by the stand-in), std_srvs and
// kavro_msgs, so each package's libraries must be found by bare name from the prefix.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

namespace fs = std::filesystem;

const char kScenario[] = R"(
connect:
  subscribers:
    - {topic: /ros/cmd, type: geometry_msgs/Twist}
  publishers:
    - {topic: /sim/chatter, type: std_msgs/String}
    - {topic: /sim/vehicle, type: kavro_msgs/VehicleState}
    - {topic: /sim/camera, type: sensor_msgs/Image}
  services:
    - {name: /sim/reset, type: std_srvs/Trigger}
stream:
  - {topic: /sim/chatter, type: std_msgs/String, value: {data: installed}, count: 0, rate: 5}
  - {topic: /sim/vehicle, type: kavro_msgs/VehicleState, value: {vehicle_id: ego, speed: 3.5}, count: 0, rate: 5}
  - topic: /sim/camera
    type: sensor_msgs/Image
    value: {height: 48, width: 64, encoding: mono8, step: 64}
    data_fill: 3072
    count: 0
    rate: 5
replies:
  - {name: /sim/reset, type: std_srvs/Trigger, value: {success: true, message: reset done}}
)";

std::vector<std::string> Split(const std::string& csv) {
  std::vector<std::string> out;
  std::stringstream in(csv);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new std::string(::testing::TempDir() + "kavro_install_" + std::to_string(getpid()));
    fs::remove_all(*prefix_);
    install_ = new RosResult(
        RunToEnd({KAVRO_CMAKE_COMMAND, "--install", KAVRO_BUILD_DIR, "--prefix", *prefix_}, 120s));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*prefix_);
    delete prefix_;
    delete install_;
  }
  void SetUp() override {
    ASSERT_EQ(install_->code, 0) << install_->output;
    ASSERT_EQ(std::getenv("LD_LIBRARY_PATH"), nullptr) << "the test must run without it";
  }
  static std::string Path(const std::string& rel) { return *prefix_ + "/" + rel; }

  static std::string* prefix_;
  static RosResult* install_;
};

std::string* InstallTest::prefix_ = nullptr;
RosResult* InstallTest::install_ = nullptr;

// Programs in bin with links where `ros2 run` looks; the platform layer's libraries in lib;
// no run path entry that leads back into the build folder.
TEST_F(InstallTest, LaysOutTheProgramsAndLibraries) {
  std::vector<std::string> elf_files;
  for (const char* program : {"kavro_bridge", "kavro_sim", "kavro_ros"}) {
    SCOPED_TRACE(program);
    const std::string bin = Path(std::string("bin/") + program);
    const std::string link = Path(std::string("lib/kavro_bridge/") + program);
    ASSERT_TRUE(fs::is_regular_file(bin));
    EXPECT_EQ(access(bin.c_str(), X_OK), 0);
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::equivalent(link, bin));
    elf_files.push_back(bin);
  }
  if (KAVRO_OWN_LAYER) {
    std::vector<std::string> libraries = {"lib/libkavro_rcl.so"};
    for (const std::string& pkg : Split(KAVRO_INTERFACE_PACKAGES)) {
      for (const char* kind :
           {"rosidl_generator_c", "rosidl_typesupport_introspection_c", "rosidl_typesupport_c"}) {
        libraries.push_back("lib/lib" + pkg + "__" + kind + ".so");
      }
    }
    for (const std::string& lib : libraries) {
      EXPECT_TRUE(fs::is_regular_file(Path(lib))) << lib;
      elf_files.push_back(Path(lib));
    }
  }
  for (const std::string& file : elf_files) {
    const RosResult dyn = RunToEnd({KAVRO_READELF, "-d", file}, 30s);
    ASSERT_EQ(dyn.code, 0) << dyn.output;
    std::string paths;
    std::stringstream in(dyn.output);
    for (std::string line; std::getline(in, line);) {
      if (line.find("(RPATH)") != std::string::npos || line.find("(RUNPATH)") != std::string::npos)
        paths += line + "\n";
    }
    EXPECT_NE(paths.find("$ORIGIN"), std::string::npos) << file << "\n" << paths;
    EXPECT_EQ(paths.find(KAVRO_BUILD_DIR), std::string::npos) << file << "\n" << paths;
  }
}

// The installed bridge carries a message of each package both ways' worth of types and answers
// a service call, every library opened from the prefix (or the ROS 2 installation).
TEST_F(InstallTest, InstalledBridgeRunsFromItsPrefix) {
  Process sim;
  ASSERT_TRUE(sim.Start({Path("bin/kavro_sim"), "--addr", "127.0.0.1", "--port", "0", "--scenario",
                         WriteTempFile("install.yaml", kScenario)}));
  const int listening = sim.WaitForLine("listening on 127.0.0.1:", 15s);
  ASSERT_GE(listening, 0) << sim.Output();
  const std::string line = sim.Lines()[listening];
  const std::string port = line.substr(line.rfind(':') + 1);

  Process bridge;
  ASSERT_TRUE(bridge.Start({Path("lib/kavro_bridge/kavro_bridge"), "--port", port}));
  ASSERT_GE(bridge.WaitForLine("[Add ServiceProvider] name = /sim/reset", 30s), 0)
      << bridge.Output();

  const std::string ros = Path("bin/kavro_ros");
  const RosResult chatter = RunToEnd(
      {ros, "echo", "/sim/chatter", "std_msgs/String", "--count", "1", "--timeout", "20"}, 30s);
  EXPECT_EQ(chatter.code, 0) << chatter.output;
  EXPECT_NE(chatter.output.find("data: installed"), std::string::npos) << chatter.output;

  const RosResult vehicle = RunToEnd(
      {ros, "echo", "/sim/vehicle", "kavro_msgs/VehicleState", "--count", "1", "--timeout", "20"},
      30s);
  EXPECT_EQ(vehicle.code, 0) << vehicle.output;
  EXPECT_NE(vehicle.output.find("vehicle_id: ego"), std::string::npos) << vehicle.output;
  EXPECT_NE(vehicle.output.find("speed: 3.5"), std::string::npos) << vehicle.output;

  const RosResult camera = RunToEnd(
      {ros, "echo", "/sim/camera", "sensor_msgs/Image", "--count", "1", "--timeout", "20"}, 30s);
  EXPECT_EQ(camera.code, 0) << camera.output;
  EXPECT_NE(camera.output.find("width: 64"), std::string::npos) << camera.output;
  EXPECT_NE(camera.output.find("<3072 bytes>"), std::string::npos) << camera.output;

  const RosResult reset =
      RunToEnd({ros, "call", "/sim/reset", "std_srvs/Trigger", "{}", "--timeout", "20"}, 30s);
  EXPECT_EQ(reset.code, 0) << reset.output;
  EXPECT_NE(reset.output.find("message: reset done"), std::string::npos) << reset.output;

  ASSERT_TRUE(bridge.Write("\n"));
  int status = 0;
  ASSERT_TRUE(bridge.WaitExit(20s, &status)) << bridge.Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bridge.Output();
  EXPECT_EQ(bridge.Count("Failed"), 0u) << bridge.Output();
  sim.Signal(SIGTERM);
  EXPECT_TRUE(sim.WaitExit(10s));
}

}  // namespace
}  // namespace kavro_e2e
