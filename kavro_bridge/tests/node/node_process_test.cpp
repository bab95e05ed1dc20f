// The node against a ROS 2 peer in another process (node_peer), over DDS on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <rosidl_runtime_c/string_functions.h>
#include <signal.h>
#include <spawn.h>
#include <std_msgs/msg/string.h>
#include <std_srvs/srv/set_bool.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/serializer.h"
#include "node/node.h"
#include "peer.h"
#include "srv_types/service_codec.h"
#include "support/process.h"

// Runs a node inside the test process and a spawned child at the other end of the topic or
// service. The fixture feeds or drains the node's three queues directly, standing in for the rest
// of the bridge, and compares payloads with bytes produced by the same serializer. The child
// reports through its exit status and its standard output, which the tests read after it has
// exited. Loops with deadlines cover the time the two processes need to discover each other.
extern char** environ;

namespace {

using node_test::Clock;
using node_test::deadline_in;
using node_test::scoped;

// One child process with its standard output on a pipe; killed by PID if it outlives the test.
class Child {
 public:
  // Spawns args[0] with the rest as its arguments. It is taken as a path, since posix_spawn does
  // not search PATH, so args must not be empty. A failed pipe or spawn leaves pid_ at -1, which
  // started() reports.
  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go, or output() would never see end of file after
    // the child exits.
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    // A child already reaped by wait() is skipped, because its PID may by now belong to another
    // process.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // Reads the child's output until it closes it or the deadline passes.
  std::string output(Clock::time_point deadline) {
    std::string text;
    char buffer[512];
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = read(out_, buffer, sizeof buffer);
      // Zero means that every write end is closed; whatever was read so far is returned.
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  // The exit status once the child has ended by the deadline; -1 otherwise.
  int wait(Clock::time_point deadline) {
    int status = 0;
    if (!exited_ &&
        kavro_test::WaitChild(
            pid_, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
            &status)) {
      exited_ = true;
      // A child ended by a signal gives 128, so callers that loop while the status is negative
      // still stop.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    return exited_ ? status_ : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

class NodeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(context.ok()) << context.error();
    string_type = message_types.get("std_msgs/String");
    set_bool = service_types.get("std_srvs/SetBool");
    ASSERT_NE(string_type, nullptr);
    ASSERT_NE(set_bool, nullptr);
    node = std::make_unique<Node>(&allocator, context.get(), topics, requests, replies);
    node->Start();
  }
  // The node goes first, while the context, allocator and queues it was given still exist.
  void TearDown() override { node.reset(); }

  std::vector<uint8_t> string_bytes(const char* text) {
    node_test::MessageBlock message(string_type);
    rosidl_runtime_c__String__assign(&message.as<std_msgs__msg__String>()->data, text);
    std::vector<uint8_t> bytes;
    Serialize(message.get(), string_type->introspection, bytes);
    return bytes;
  }

  node_test::Context context;
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  SafeQueue<Message> topics, requests, replies;
  MessageTypes message_types;
  ServiceTypes service_types;
  const MessageType* string_type = nullptr;
  const ServiceType* set_bool = nullptr;
  std::unique_ptr<Node> node;
};

TEST_F(NodeProcessTest, MessageFromAnotherProcessReachesTopicQueue) {
  node->add_subscriber(scoped("/remote_in"), "std_msgs/String");
  Child peer({NODE_PEER_PATH, "pub", scoped("/remote_in"), "from another process", "400", "25"});
  ASSERT_TRUE(peer.started());
  Message element;
  auto deadline = deadline_in(10000);
  // An element still invalid at the deadline falls through to the comparisons below, which then
  // fail.
  while (!element.IsValid() && Clock::now() < deadline) {
    element = topics.TryPop(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(element.name, scoped("/remote_in"));
  EXPECT_EQ(element.data, string_bytes("from another process"));
}

TEST_F(NodeProcessTest, PublishReachesAnotherProcess) {
  node->add_publisher(scoped("/remote_out"), "std_msgs/String");
  Child peer({NODE_PEER_PATH, "echo", scoped("/remote_out"), "10000"});
  ASSERT_TRUE(peer.started());
  const std::vector<uint8_t> bytes = string_bytes("to another process");
  int status = -1;
  auto deadline = deadline_in(15000);
  // Publishing repeats because a message sent before the peer's subscription is discovered may be
  // lost. Each wait of up to 50 ms paces the loop, and the child's exit ends it.
  while (status < 0 && Clock::now() < deadline) {
    node->Publish(scoped("/remote_out"), node_test::wire(bytes));
    status = peer.wait(deadline_in(50));
  }
  EXPECT_EQ(status, 0);
  // The pipe keeps what the child wrote, so its output can still be read after it has been reaped.
  EXPECT_EQ(peer.output(deadline_in(1000)), "data: to another process\n");
}

TEST_F(NodeProcessTest, CallFromAnotherProcessIsAnsweredFromTheReply) {
  node->add_service_provider(scoped("/remote_srv"), "std_srvs/SetBool");
  Child peer({NODE_PEER_PATH, "call", scoped("/remote_srv"), "15000"});
  ASSERT_TRUE(peer.started());
  Message request;
  auto deadline = deadline_in(15000);
  while (!request.IsValid() && Clock::now() < deadline) {
    request = requests.TryPop(std::chrono::milliseconds(100));
  }
  // Fatal, because without a request there is no id to answer.
  ASSERT_EQ(request.name, scoped("/remote_srv"));

  node_test::ServiceBlock response(set_bool, false);
  response.as<std_srvs__srv__SetBool_Response>()->success = true;
  rosidl_runtime_c__String__assign(&response.as<std_srvs__srv__SetBool_Response>()->message,
                                   "answered across processes");
  std::vector<uint8_t> bytes;
  SerializeResponse(response.get(), set_bool->introspection, bytes);
  Message reply(scoped("/remote_srv"), bytes);
  // The id taken from the request ties this reply to the pending call; the name alone would not
  // tell two calls of one service apart.
  reply.id = request.id;
  replies.Push(std::move(reply));

  EXPECT_EQ(peer.wait(deadline_in(15000)), 0);
  EXPECT_EQ(peer.output(deadline_in(1000)), "success=1 message=answered across processes\n");
}

}  // namespace
