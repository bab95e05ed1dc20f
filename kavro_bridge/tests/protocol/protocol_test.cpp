// The bridge protocol against the simulator stand-in, over a real loopback
// gRPC connection: every field of every method arrives intact, and gRPC's
// default receive limit stays in force on the client side.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kavro_sim_msgs.grpc.pb.h"
#include "payload_codec.h"
#include "scenario.h"
#include "sim_server.h"

namespace pb = kavro_sim_msgs;
using namespace std::chrono_literals;

namespace {

// The string is sized before it is filled, since byte 0 would end a C string. Byte i has the value
// i, the same pattern the tests expect of `fill_bytes: 256`, and the bytes from 0x80 on show that
// payloads are not treated as text.
std::string AllByteValues() {
  std::string s(256, '\0');
  for (int i = 0; i < 256; ++i) s[i] = static_cast<char>(i);
  return s;
}

// Records hold their payload as uint8_t, so the strings that were sent are converted for the
// comparison; 0xff stays 255 even where char is signed.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class ProtocolTest : public ::testing::Test {
 protected:
  // Starts the stand-in on a free loopback port with the scenario text.
  void StartSim(const std::string& yaml) {
    codec_ = kavro_sim::MakePayloadCodec();
    kavro_sim::Scenario scenario;
    std::string error;
    ASSERT_TRUE(kavro_sim::ParseScenario(yaml, "test", *codec_, &scenario, &error)) << error;
    sim_ = std::make_unique<kavro_sim::SimServer>(std::move(scenario), codec_.get(), nullptr);
    // Port 0 lets the system choose a free port, so port() is asked for only after Start.
    ASSERT_TRUE(sim_->Start("127.0.0.1", 0, &error)) << error;
    // Creating a channel does not connect yet; the first call does.
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(sim_->port()),
                                   grpc::InsecureChannelCredentials());
    stub_ = pb::KavroBridgeService::NewStub(channel_);
  }

  static void SetDeadline(grpc::ClientContext* context) {
    // The limit makes a call that gets no answer fail after 10 s instead of blocking the test run.
    context->set_deadline(std::chrono::system_clock::now() + 10s);
  }

  // Makes one unary call with its own context, because a ClientContext cannot be used for a second
  // call. The status is returned and not asserted, so that tests can expect failures too.
  grpc::Status Call(const std::string& name, const std::string& msg, pb::ServiceMessage* reply) {
    grpc::ClientContext context;
    SetDeadline(&context);
    pb::ServiceMessage request;
    request.set_service_name(name);
    request.set_msg(msg);
    return stub_->ServiceCall(&context, request, reply);
  }

  void TearDown() override {
    // The client side lets go of its connection before the server stops. sim_ is null when the
    // scenario did not parse, hence the check.
    stub_.reset();
    channel_.reset();
    if (sim_) sim_->Stop();
  }

  // The server borrows the codec as a raw pointer. Members are destroyed in reverse order, so the
  // codec must stay declared before sim_ to outlive it.
  std::unique_ptr<kavro_sim::PayloadCodec> codec_;
  std::unique_ptr<kavro_sim::SimServer> sim_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::KavroBridgeService::Stub> stub_;
};

TEST_F(ProtocolTest, ConnectCallCarriesEveryEntryInOrderAndStopsAfterAnsweredPolls) {
  StartSim(R"(
connect:
  answer_polls: 2
  publishers:
    - {topic: /sim/a, type: std_msgs/String}
    - {topic: "/sim/ümlaut", type: sensor_msgs/Image}
  subscribers:
    - {topic: /sim/cmd, type: geometry_msgs/Twist}
  services:
    - {name: /sim/reset, type: std_srvs/Trigger}
    - {name: /sim/set, type: std_srvs/SetBool}
)");
  for (int poll = 1; poll <= 3; ++poll) {
    SCOPED_TRACE("poll " + std::to_string(poll));
    grpc::ClientContext context;
    SetDeadline(&context);
    pb::ConnectRequest request;
    request.set_address("not implemented yet");
    pb::ConnectResponse response;
    ASSERT_TRUE(stub_->ConnectCall(&context, request, &response).ok());
    // answer_polls is 2, so the third poll gets empty lists. That is still a successful call, and
    // it still counts in polls() below.
    if (poll == 3) {
      EXPECT_EQ(response.publisher_info_size(), 0);
      EXPECT_EQ(response.subscriber_info_size(), 0);
      EXPECT_EQ(response.service_info_size(), 0);
      continue;
    }
    // The sizes are asserted, not just expected, because the indexed accessors below must not be
    // called past the end.
    ASSERT_EQ(response.publisher_info_size(), 2);
    EXPECT_EQ(response.publisher_info(0).topic(), "/sim/a");
    EXPECT_EQ(response.publisher_info(0).type(), "std_msgs/String");
    // The name has a character of two bytes in UTF-8, which must survive both the YAML and the
    // protobuf string field.
    EXPECT_EQ(response.publisher_info(1).topic(), "/sim/ümlaut");
    EXPECT_EQ(response.publisher_info(1).type(), "sensor_msgs/Image");
    ASSERT_EQ(response.subscriber_info_size(), 1);
    EXPECT_EQ(response.subscriber_info(0).topic(), "/sim/cmd");
    EXPECT_EQ(response.subscriber_info(0).type(), "geometry_msgs/Twist");
    ASSERT_EQ(response.service_info_size(), 2);
    EXPECT_EQ(response.service_info(0).service_name(), "/sim/reset");
    EXPECT_EQ(response.service_info(0).type(), "std_srvs/Trigger");
    EXPECT_EQ(response.service_info(1).service_name(), "/sim/set");
    EXPECT_EQ(response.service_info(1).type(), "std_srvs/SetBool");
  }
  EXPECT_EQ(sim_->polls(), 3);
}

TEST_F(ProtocolTest, TopicStreamCarriesEmptyAndEveryByteValueBothWays) {
  StartSim(R"(
stream:
  - {topic: /sim/empty, bytes_hex: ""}
  - {topic: /sim/all, fill_bytes: 256}
  - {topic: /sim/tick, bytes_hex: "01 02 03", count: 3, rate: 200, delay_ms: 20}
)");
  grpc::ClientContext context;
  // The deadline covers the whole life of the stream, not each message.
  SetDeadline(&context);
  auto stream = stub_->TopicCall(&context);

  // Bridge to simulator: the empty first message, every byte value, a name only.
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"", ""}, {"/ros/all", AllByteValues()}, {"/ros/no_payload", ""}};
  // One message object is reused. Both fields are set each time, so nothing of the previous
  // message remains in the empty ones.
  pb::TopicMessage out;
  for (const auto& [topic, msg] : sent) {
    out.set_topic(topic);
    out.set_msg(msg);
    ASSERT_TRUE(stream->Write(out));
  }
  // Write returns before the simulator has handled the message, so the records are compared only
  // once all three are there. A stream keeps its order, which allows comparing by index.
  ASSERT_TRUE(sim_->WaitForRecords(sent.size(), 10s));
  const auto records = sim_->Records();
  ASSERT_EQ(records.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(records[i].kind, kavro_sim::Record::kTopic);
    EXPECT_EQ(records[i].name, sent[i].first) << "message " << i;
    EXPECT_EQ(records[i].bytes, Bytes(sent[i].second)) << "message " << i;
  }

  // Simulator to bridge, in the scripted order.
  const std::vector<std::pair<std::string, std::string>> expected = {{"/sim/empty", ""},
                                                                     {"/sim/all", AllByteValues()},
                                                                     {"/sim/tick", "\x01\x02\x03"},
                                                                     {"/sim/tick", "\x01\x02\x03"},
                                                                     {"/sim/tick", "\x01\x02\x03"}};
  pb::TopicMessage in;
  // The tick entry has count 3 and arrives as three separate messages, so five reads are due: 1 +
  // 1 + 3.
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(stream->Read(&in)) << "message " << i;
    EXPECT_EQ(in.topic(), expected[i].first) << "message " << i;
    EXPECT_EQ(in.msg(), expected[i].second) << "message " << i;
  }
  // Cancelling ends the call from the client's side, so the last Read returns false instead of
  // waiting for another message.
  context.TryCancel();
  EXPECT_FALSE(stream->Read(&in));
}

TEST_F(ProtocolTest, ServiceCallCarriesRequestAndReplyOrAFailureStatus) {
  StartSim(R"(
replies:
  - {name: /sim/all, fill_bytes: 256}
  - {name: /sim/empty, bytes_hex: ""}
  - {name: /sim/broken, fail: "actuator offline"}
)");
  pb::ServiceMessage reply;
  ASSERT_TRUE(Call("/sim/all", AllByteValues(), &reply).ok());
  EXPECT_EQ(reply.service_name(), "/sim/all");
  EXPECT_EQ(reply.msg(), AllByteValues());

  // Cleared so that the values of the previous reply cannot satisfy the checks that follow.
  reply.Clear();
  ASSERT_TRUE(Call("/sim/empty", "", &reply).ok());
  EXPECT_EQ(reply.service_name(), "/sim/empty");
  EXPECT_EQ(reply.msg(), "");

  reply.Clear();
  grpc::Status status = Call("/sim/broken", "x", &reply);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.error_message(), "actuator offline");
  // The reply was cleared before the call, so an empty name shows that a failed call delivers no
  // message, only its status.
  EXPECT_EQ(reply.service_name(), "");

  // A name without a scripted reply gets a code of its own, apart from the failure a scenario asks
  // for.
  status = Call("/sim/unknown", "", &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);

  // Four calls were made and four records are awaited: requests are recorded even when the call
  // fails or the name is unknown.
  ASSERT_TRUE(sim_->WaitForRecords(4, 10s));
  const auto records = sim_->Records();
  EXPECT_EQ(records[0].name, "/sim/all");
  EXPECT_EQ(records[0].bytes, Bytes(AllByteValues()));
  EXPECT_EQ(records[1].name, "/sim/empty");
  EXPECT_TRUE(records[1].bytes.empty());
  EXPECT_EQ(records[2].bytes, Bytes("x"));
}

// The client keeps gRPC's default receive limit (4 MiB): a reply just under it
// arrives, one over it fails the call, and an oversized stream message ends the read.
TEST_F(ProtocolTest, RepliesOverTheDefaultReceiveLimitFail) {
  // 4 MiB are 4194304 bytes. The smaller payload is 1000 bytes below that, which leaves room for
  // the name and the field headers that count towards the message size; the larger one is 5 MiB.
  StartSim(R"(
replies:
  - {name: /sim/under, fill_bytes: 4193304}
  - {name: /sim/over, fill_bytes: 5242880}
stream:
  - {topic: /sim/over, fill_bytes: 5242880}
)");
  pb::ServiceMessage reply;
  ASSERT_TRUE(Call("/sim/under", "", &reply).ok());
  EXPECT_EQ(reply.msg().size(), 4193304u);
  // The last byte follows the fill pattern, 4193303 % 256 = 23, so the payload is intact to its
  // end and not just of the right length.
  EXPECT_EQ(static_cast<uint8_t>(reply.msg()[4193303]), 4193303 % 256);

  const grpc::Status status = Call("/sim/over", "", &reply);
  // gRPC does not limit sent messages by default, so it is the receiving client that rejects the
  // reply.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();

  grpc::ClientContext context;
  SetDeadline(&context);
  auto stream = stub_->TopicCall(&context);
  pb::TopicMessage in;
  // Read tells only that no message came; the reason is in the status that Finish returns.
  EXPECT_FALSE(stream->Read(&in));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

// One input that must be refused, and a part of the error text that must name the problem.
struct BadScenario {
  const char* text;
  const char* problem;
};

TEST(ScenarioTest, MalformedScenariosNameTheOriginAndTheProblem) {
  // The messages give the path to the faulty key, with list positions counted from 0, as in
  // connect.publishers[0]. The first text already fails as YAML. An empty bytes_hex counts as a
  // payload: the cases with a wrong rate or count get past the payload check and fail on that key.
  const BadScenario cases[] = {
      {"connect: [1,\n", "end of sequence flow not found"},
      {"connect:\n  publisher: []\n", "connect: unknown key 'publisher'"},
      {"connect:\n  publishers: [{topic: /a}]\n", "connect.publishers[0]: missing 'type'"},
      {"connect:\n  services: {name: /s}\n", "connect.services: expected a list"},
      {"connect:\n  answer_polls: -1\n", "connect.answer_polls: must be at least 0"},
      {"stream:\n  - {topic: /a}\n", "stream[0]: missing the payload"},
      {"stream:\n  - {topic: /a, bytes_hex: '0g'}\n", "stream[0].bytes_hex: not a hex digit"},
      {"stream:\n  - {topic: /a, bytes_hex: '012'}\n", "odd number of hex digits"},
      {"stream:\n  - {topic: /a, bytes_hex: '', fill_bytes: 2}\n", "give only one of"},
      {"stream:\n  - {topic: /a, bytes_hex: '', rate: 0}\n", "stream[0].rate: expected a positive"},
      {"stream:\n  - {topic: /a, bytes_hex: '', count: many}\n",
       "stream[0].count: expected a whole"},
      {"stream:\n  - {topic: /a, value: {data: x}}\n", "stream[0]: missing 'type'"},
      {"replies:\n  - {name: /s}\n", "replies[0]: missing the payload"},
      {"replies:\n  - {name: /s, fail: x}\n  - {name: /s, fail: y}\n", "a second reply for /s"},
      {"- 1\n- 2\n", "scenario: expected a mapping"},
  };
  auto codec = kavro_sim::MakePayloadCodec();
  for (const auto& c : cases) {
    // Scenario and error are new for each case, so a message left by one case cannot satisfy the
    // next.
    kavro_sim::Scenario scenario;
    std::string error;
    EXPECT_FALSE(kavro_sim::ParseScenario(c.text, "bad.yaml", *codec, &scenario, &error)) << c.text;
    EXPECT_NE(error.find("scenario bad.yaml: "), std::string::npos) << error;
    EXPECT_NE(error.find(c.problem), std::string::npos) << "input:\n"
                                                        << c.text << "error: " << error;
  }
}

// The executable turns a bad scenario into one error line and a failing exit.
TEST(ScenarioTest, StandInExitsNonZeroOnABadScenarioFile) {
  const std::string path = ::testing::TempDir() + "kavro_bad_scenario.yaml";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("connect:\n  publishers: 7\n", f);
  std::fclose(f);
  const std::string command =
      std::string("timeout 20 ") + KAVRO_SIM_BIN + " --port 0 --scenario " + path + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p)) output += buffer;
  // pclose waits for the command and returns a wait status, not an exit code, hence the macros
  // below. The output was read to its end before, so the command cannot hang on a full pipe.
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  EXPECT_NE(output.find(path), std::string::npos) << output;
  EXPECT_NE(output.find("connect.publishers: expected a list"), std::string::npos) << output;
  // The scenario must be refused before the server reports that it listens.
  EXPECT_EQ(output.find("listening"), std::string::npos) << output;
  std::remove(path.c_str());
}

}  // namespace
