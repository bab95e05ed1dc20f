// The bridge process: banner and options, the ROS 2 context and the three
// queues, the node and the simulator link, then the operator's Enter.
#include <rcl/context.h>
#include <rcl/init.h>
#include <rcl/init_options.h>
#include <rcutils/allocator.h>
#include <rcutils/cmdline_parser.h>
#include <rcutils/logging.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "build_revision.h"
#include "grpc_client.h"
#include "message.h"
#include "node/node.h"
#include "safe_queue.h"
#include "string_helper.h"

namespace {

void PrintLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int LogLevel(char first) {
  switch (first) {
    case 'D':
      return RCUTILS_LOG_SEVERITY_DEBUG;
    case 'I':
      return RCUTILS_LOG_SEVERITY_INFO;
    case 'W':
      return RCUTILS_LOG_SEVERITY_WARN;
    case 'E':
      return RCUTILS_LOG_SEVERITY_ERROR;
    case 'F':
      return RCUTILS_LOG_SEVERITY_FATAL;
    default:
      return RCUTILS_LOG_SEVERITY_WARN;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Camera frames pass through several buffers of a few MB each (inflated pixels, the message
  // structure, its DDS sample). Keep such blocks in the heap once freed instead of mapping
  // and unmapping fresh pages for every frame.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);

  PrintLine(std::string("KAVRO Bridge : ") + KAVRO_BUILD_REVISION);
  PrintLine("it`s me");

  char** begin = argv;
  char** end = argv + argc;
  if (const char* log = rcutils_cli_get_option(begin, end, "--log")) {
    rcutils_logging_set_default_logger_level(LogLevel(log[0]));
  }
  int32_t port = 7789;
  if (const char* value = rcutils_cli_get_option(begin, end, "--port")) {
    port = static_cast<int32_t>(std::strtoul(value, nullptr, 10));
  }
  std::string address;
  if (const char* value = rcutils_cli_get_option(begin, end, "--addr")) {
    address = value;
  } else {
    address = "127.0.0.1";
    PrintLine("default address : 127.0.0.1");
    PrintLine("To specify remote address, Pass argument \"--addr remote_address\"");
  }

  // The context lives until the process ends and is never finalised; held in
  // static storage so that it stays reachable to the end (leak checkers agree).
  static rcl_context_t context;
  context = rcl_get_zero_initialized_context();
  rcl_init_options_t init_options = rcl_get_zero_initialized_init_options();
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  if (rcl_init_options_init(&init_options, allocator) != RCL_RET_OK) return 1;
  if (rcl_init(0, nullptr, &init_options, &context) != RCL_RET_OK) return 1;

  std::vector<SafeQueue<Message>*> queues;
  for (int i = 0; i < 3; ++i) queues.push_back(new SafeQueue<Message>());

  {
    Node node(&allocator, &context, queues);
    const std::string target = string_helper::format("%s:%d", address.c_str(), port);
    std::shared_ptr<GRpcClient> client =
        std::make_shared<GRpcClient>(static_cast<RosSide&>(node), target, queues);
    client->Run();

    // One prompt before every character read, until a newline. At end of
    // input the bridge keeps running, silently, until it is interrupted.
    while (true) {
      PrintLine("Press a key to exit...");
      const int c = std::getchar();
      if (c == '\n') break;
      if (c == EOF) {
        while (true) pause();
      }
    }

    const rcl_ret_t options_fini = rcl_init_options_fini(&init_options);
    (void)options_fini;  // nothing to do about a failure at teardown
    client.reset();  // supervisor and pumps joined, link dropped
  }                  // then the node: workers joined, endpoints finalised, libraries closed

  for (auto* queue : queues) delete queue;
  queues.clear();
  return 0;
}
