// The DDS dialect ROS_DISTRO selects: what a plain DDS participant sees of the layer's
// endpoints (USER_DATA) and announcements (ros_discovery_info) in Humble's and in Jazzy's, and
// a Jazzy peer's announcement read back as a node.
#include "dialect.hpp"

#include <dds/dds.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "kavro_test_msgs/srv/all_shapes.h"
#include "raw_type.hpp"
#include "rcl/error_handling.h"
#include "rcl/graph.h"
#include "rcl/rcl.h"
#include "rcl_test_support.hpp"
#include "std_msgs/msg/string.h"

using kavro_rcl::Dialect;
using kavro_rcl_test::wait_for;

namespace {

// The expected hashes are literals, not values asked of the layer, so a wrong hash there cannot
// agree with itself. This one is for std_msgs/msg/String, the type of both rt/dialect topics in
// the endpoint test.
const char kStringHash[] =
    "RIHS01_df668c740482bbd48fb39d76a70dfd4bd59db1288021743503259e948f6b1a18";
// A service has two type hashes, one for each direction. The request's is expected on both ends of
// an rq/ topic and the response's on both ends of an rr/ topic, whether the end belongs to the
// service or to the client.
const char kAllShapesRequestHash[] =
    "RIHS01_3905f107fc87c676aba77bf9c1e4a0e590cbb932a119b5bbf8914fef31bce922";
const char kAllShapesResponseHash[] =
    "RIHS01_3d6b344563cf338df2903c4103712e6f113385871ab9f7fd30e83abaca10e62a";
// /opt/ros/jazzy/share/rmw_dds_common/msg/ParticipantEntitiesInfo.json
const char kDiscoveryHash[] =
    "RIHS01_91a0593bacdcc50ea9bdcf849a938b128412cc1ea821245c663bcd26f83c295e";
// DDS matches a reader with a writer by topic name and type name, so a raw ros_discovery_info
// topic made under another type name would exchange nothing with the layer.
const char kDiscoveryType[] = "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_";

// Runs dialect_for_distro over a table of names and then checks the values that depend on the
// dialect: the size of a Gid in an announcement and the type hash of that announcement.
TEST(DialectTest, RosDistroChoosesTheDialect) {
  struct Row {
    const char* distro;
    Dialect dialect;
  };
  // A nullptr distro stands for an unset variable and must act like the empty string. Releases
  // before Jazzy map to Humble's dialect, Jazzy and later ones to Jazzy's, and "Jazzy" with a
  // capital gives the same result as "jazzy".
  const std::vector<Row> rows = {
      {nullptr, Dialect::kHumble},  {"", Dialect::kHumble},      {"foxy", Dialect::kHumble},
      {"humble", Dialect::kHumble}, {"iron", Dialect::kHumble},  {"jazzy", Dialect::kJazzy},
      {"Jazzy", Dialect::kJazzy},   {"kilted", Dialect::kJazzy}, {"rolling", Dialect::kJazzy},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(kavro_rcl::dialect_for_distro(row.distro), row.dialect)
        << (row.distro ? row.distro : "(unset)");
  }
  // 24 bytes are a 16-byte DDS GUID followed by 8 zero bytes; 16 bytes are the bare GUID.
  // announcement() below writes both forms from this size.
  EXPECT_EQ(kavro_rcl::discovery_gid_size(Dialect::kHumble), 24u);
  EXPECT_EQ(kavro_rcl::discovery_gid_size(Dialect::kJazzy), 16u);
  EXPECT_EQ(kavro_rcl::discovery_type_hash(Dialect::kJazzy), kDiscoveryHash);
  // Humble's dialect has no type hash, hence the empty string; its endpoints carry no typehash
  // entry in USER_DATA either.
  EXPECT_EQ(kavro_rcl::discovery_type_hash(Dialect::kHumble), "");
}

// ROS_DISTRO for the contexts a test initialises; restored afterwards.
class DistroEnv {
 public:
  // Must be constructed before the context whose dialect it is to choose. A nullptr distro removes
  // the variable instead of setting it.
  explicit DistroEnv(const char* distro) {
    const char* old = std::getenv("ROS_DISTRO");
    had_ = old != nullptr;
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once setenv or unsetenv changes the variable.
    if (had_) old_ = old;
    if (distro) {
      setenv("ROS_DISTRO", distro, 1);
    } else {
      unsetenv("ROS_DISTRO");
    }
  }
  ~DistroEnv() {
    if (had_) {
      setenv("ROS_DISTRO", old_.c_str(), 1);
    } else {
      unsetenv("ROS_DISTRO");
    }
  }

 private:
  // Tells a variable that was unset from one that was set to an empty string; old_ is empty in
  // both cases, but the destructor has to unset the first and set the second.
  bool had_ = false;
  std::string old_;
};

// A context with one node, and its orderly end.
struct NodeContext {
  rcl_context_t context = rcl_get_zero_initialized_context();
  rcl_node_t node = rcl_get_zero_initialized_node();
  explicit NodeContext(const char* name) {
    // The init options are needed for the rcl_init call alone. They are finalised straight after
    // it, and the context goes on working without them.
    rcl_init_options_t options = rcl_get_zero_initialized_init_options();
    EXPECT_EQ(rcl_init_options_init(&options, rcl_get_default_allocator()), RCL_RET_OK);
    EXPECT_EQ(rcl_init(0, nullptr, &options, &context), RCL_RET_OK) << rcl_get_error_string().str;
    EXPECT_EQ(rcl_init_options_fini(&options), RCL_RET_OK);
    rcl_node_options_t node_options = rcl_node_get_default_options();
    EXPECT_EQ(rcl_node_init(&node, name, "/dialect", &context, &node_options), RCL_RET_OK)
        << rcl_get_error_string().str;
  }
  // The order matters: the node goes before its context, and the context is shut down before it is
  // finalised, since rcl_context_fini refuses a context that is still valid.
  ~NodeContext() {
    EXPECT_EQ(rcl_node_fini(&node), RCL_RET_OK);
    EXPECT_EQ(rcl_shutdown(&context), RCL_RET_OK);
    EXPECT_EQ(rcl_context_fini(&context), RCL_RET_OK);
  }
  // Asks the context for its domain instead of reading the environment again, so an Observer joins
  // the same domain whatever chose it.
  size_t domain() {
    size_t d = 0;
    EXPECT_EQ(rcl_context_get_domain_id(&context, &d), RCL_RET_OK);
    return d;
  }
};

// A plain DDS participant in the same domain that watches endpoints appear.
struct Observer {
  dds_entity_t participant, publications, subscriptions;
  explicit Observer(size_t domain) {
    participant = dds_create_participant(static_cast<dds_domainid_t>(domain), nullptr, nullptr);
    // These readers are on Cyclone's built-in topics, where a sample describes a discovered
    // endpoint: its topic, GUID, participant and QoS. The observer therefore needs no type support
    // for the topics it watches.
    publications =
        dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
    subscriptions =
        dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, nullptr, nullptr);
  }
  // Deleting a participant also deletes the entities made under it, so the two built-in readers,
  // and any topic, reader or writer a test adds to it, need no delete of their own.
  ~Observer() { EXPECT_EQ(dds_delete(participant), DDS_RETCODE_OK); }

  // USER_DATA of the endpoints on `topic` whose participant is not the observer's own.
  std::vector<std::string> user_data(bool writers, const std::string& topic) {
    const dds_entity_t reader = writers ? publications : subscriptions;
    dds_guid_t own;
    dds_get_guid(participant, &own);
    // A null first pointer asks Cyclone to lend its own samples instead of copying into the
    // caller's memory. The loan has to be returned, which happens at the end when something was
    // read.
    void* samples[256] = {nullptr};
    dds_sample_info_t infos[256];
    // Reads instead of taking, so the samples stay in the reader. The function is polled and is
    // called once per table row; with a take, the first row would use up the endpoints the later
    // rows look for.
    const int n = dds_read(reader, samples, infos, 256, 256);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      const auto* e = static_cast<const dds_builtintopic_endpoint_t*>(samples[i]);
      // Endpoints of participants that have gone (an earlier test's) stay readable, not alive.
      if (!infos[i].valid_data || infos[i].instance_state != DDS_IST_ALIVE || !e->topic_name ||
          topic != e->topic_name || std::memcmp(e->participant_key.v, own.v, 16) == 0) {
        continue;
      }
      void* data = nullptr;
      size_t size = 0;
      std::string text;
      // dds_qget_userdata hands out an allocated copy, which is released with dds_free once its
      // bytes are in the string.
      if (dds_qget_userdata(e->qos, &data, &size) && data) {
        text.assign(static_cast<const char*>(data), size);
        dds_free(data);
      }
      // An endpoint without USER_DATA still adds an entry, an empty string. The caller can thus
      // tell "not discovered yet" (no entries) from "discovered, no USER_DATA" (one empty entry),
      // which is what Humble's topic endpoints must give.
      out.push_back(text);
    }
    if (n > 0) dds_return_loan(reader, samples, n);
    return out;
  }
};

// One expected endpoint, identified by its DDS-level topic name and its direction. A client writes
// requests and reads replies, a service does the reverse, so both rq/ and rr/ topics occur with
// either value of `writer`.
struct EndpointRow {
  bool writer;
  const char* topic;
  const char* humble;  // the USER_DATA expected in each dialect (regular expressions)
  std::string jazzy;
};

// Every kind of endpoint the layer makes, in both dialects: Humble's stay as they were, Jazzy's
// add the hash of the type on their topic (the request's or the response's for services).
TEST(DialectTest, EndpointUserDataFollowsTheDialect) {
  const std::string id = "[0-9a-f. ]+";
  // The service is called "shapes" and the client "call", so they do not meet on a topic and each
  // rq/ or rr/ name has a single endpoint of the wanted direction. The size check of 1 below
  // relies on that.
  const std::vector<EndpointRow> rows = {
      {true, "rt/dialect/out", "", std::string("typehash=") + kStringHash + ";"},
      {false, "rt/dialect/in", "", std::string("typehash=") + kStringHash + ";"},
      {false, "rq/dialect/shapesRequest", "serviceid=[0-9a-f. ]+;",
       "serviceid=" + id + ";typehash=" + kAllShapesRequestHash + ";"},
      {true, "rr/dialect/shapesReply", "serviceid=[0-9a-f. ]+;",
       "serviceid=" + id + ";typehash=" + kAllShapesResponseHash + ";"},
      {true, "rq/dialect/callRequest", "clientid=[0-9a-f. ]+;",
       "clientid=" + id + ";typehash=" + kAllShapesRequestHash + ";"},
      {false, "rr/dialect/callReply", "clientid=[0-9a-f. ]+;",
       "clientid=" + id + ";typehash=" + kAllShapesResponseHash + ";"},
      {true, "ros_discovery_info", "", std::string("typehash=") + kDiscoveryHash + ";"},
      {false, "ros_discovery_info", "", std::string("typehash=") + kDiscoveryHash + ";"},
  };
  for (const char* distro : {"humble", "jazzy"}) {
    SCOPED_TRACE(distro);
    const bool jazzy = std::strcmp(distro, "jazzy") == 0;
    // Declared before the context so that ROS_DISTRO is set when rcl_init runs. Locals are
    // destroyed in reverse, so the observer and the context are gone before the variable is
    // restored for the next round.
    DistroEnv env(distro);
    NodeContext ctx("endpoints");
    Observer observer(ctx.domain());
    const auto* string_ts = ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, String);
    const auto* shapes_ts = ROSIDL_GET_SRV_TYPE_SUPPORT(kavro_test_msgs, srv, AllShapes);
    rcl_publisher_t pub = rcl_get_zero_initialized_publisher();
    rcl_subscription_t sub = rcl_get_zero_initialized_subscription();
    rcl_service_t srv = rcl_get_zero_initialized_service();
    rcl_client_t client = rcl_get_zero_initialized_client();
    const rcl_publisher_options_t pub_options = rcl_publisher_get_default_options();
    const rcl_subscription_options_t sub_options = rcl_subscription_get_default_options();
    const rcl_service_options_t srv_options = rcl_service_get_default_options();
    const rcl_client_options_t client_options = rcl_client_get_default_options();
    ASSERT_EQ(rcl_publisher_init(&pub, &ctx.node, string_ts, "out", &pub_options), RCL_RET_OK);
    ASSERT_EQ(rcl_subscription_init(&sub, &ctx.node, string_ts, "in", &sub_options), RCL_RET_OK);
    ASSERT_EQ(rcl_service_init(&srv, &ctx.node, shapes_ts, "shapes", &srv_options), RCL_RET_OK);
    ASSERT_EQ(rcl_client_init(&client, &ctx.node, shapes_ts, "call", &client_options), RCL_RET_OK);
    for (const EndpointRow& row : rows) {
      SCOPED_TRACE(row.topic);
      std::vector<std::string> seen;
      // Discovery is asynchronous, so the row is polled until the endpoint shows up. The last
      // reading stays in `seen` for the checks that follow.
      EXPECT_TRUE(wait_for([&] {
        seen = observer.user_data(row.writer, row.topic);
        return !seen.empty();
      }));
      ASSERT_EQ(seen.size(), 1u);
      const std::string expected = jazzy ? row.jazzy : row.humble;
      // regex_match has to cover the whole text. An empty pattern accepts empty USER_DATA alone,
      // and a typehash entry after a Humble client id makes the row fail.
      EXPECT_TRUE(std::regex_match(seen[0], std::regex(expected)))
          << "USER_DATA '" << seen[0] << "', expected '" << expected << "'";
    }
    // Endpoints are finalised while their node still exists; the node itself goes later, in the
    // destructor of ctx.
    EXPECT_EQ(rcl_client_fini(&client, &ctx.node), RCL_RET_OK);
    EXPECT_EQ(rcl_service_fini(&srv, &ctx.node), RCL_RET_OK);
    EXPECT_EQ(rcl_subscription_fini(&sub, &ctx.node), RCL_RET_OK);
    EXPECT_EQ(rcl_publisher_fini(&pub, &ctx.node), RCL_RET_OK);
  }
}

// Little-endian XCDR1, written independently of the layer: one participant with one node.
std::vector<uint8_t> announcement(const dds_guid_t& participant, size_t gid_size,
                                  const std::string& ns, const std::string& name,
                                  const std::vector<dds_guid_t>& readers,
                                  const std::vector<dds_guid_t>& writers) {
  // The first four bytes are the encapsulation header. Alignment is counted from the byte after
  // it, which is why the padding below uses b.size() - 4.
  std::vector<uint8_t> b{0x00, 0x01, 0x00, 0x00};
  // Pads to a multiple of 4, then appends the value with its lowest byte first. After the string
  // "/dialect" (count 4 bytes, 8 characters, NUL: 13 bytes) the next number is preceded by 3 zero
  // bytes.
  auto u32 = [&b](uint32_t v) {
    while ((b.size() - 4) % 4) b.push_back(0);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto str = [&](const std::string& s) {
    // The count of a CDR string includes the terminating NUL, so "announcer" with 9 characters is
    // written with the count 10.
    u32(static_cast<uint32_t>(s.size() + 1));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  };
  // A Gid is a plain byte array and gets no padding in front. gid_size must be at least 16: the
  // subtraction gives 8 filler bytes for 24 and none for 16, but would wrap around below that.
  auto gid = [&](const dds_guid_t& g) {
    b.insert(b.end(), g.v, g.v + 16);
    b.insert(b.end(), gid_size - 16, 0);
  };
  gid(participant);
  u32(1);
  str(ns);
  str(name);
  // The reader list comes before the writer list in the message. Swapping them would still give a
  // well-formed sample, with the endpoints in the wrong roles.
  for (const auto* list : {&readers, &writers}) {
    u32(static_cast<uint32_t>(list->size()));
    for (const dds_guid_t& g : *list) gid(g);
  }
  while ((b.size() - 4) % 4) b.push_back(0);
  return b;
}

// Creates the raw topic on a given participant and passes its sertype out, which raw_serdata_new
// needs when a test writes a sample itself. A result that is not positive is a DDS error.
dds_entity_t discovery_topic(dds_entity_t participant, const ddsi_sertype** sertype) {
  return kavro_rcl::create_raw_topic(participant, "ros_discovery_info", kDiscoveryType, sertype);
}

// The caller owns the result and frees it with dds_delete_qos. Reliable and transient-local
// together let a reader that joins late still receive the newest announcement, which matters here
// because the test's reader is made after the node.
dds_qos_t* discovery_qos() {
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1);
  return qos;
}

// Each dialect announces its Gids in its own size, node and endpoints otherwise alike.
TEST(DialectTest, AnnouncementLayoutFollowsTheDialect) {
  for (const char* distro : {"humble", "jazzy"}) {
    SCOPED_TRACE(distro);
    // The wanted Gid size is fixed here by the test and not taken from discovery_gid_size, so the
    // announcement is checked against an independent number.
    const size_t gid_size = std::strcmp(distro, "jazzy") == 0 ? 16 : 24;
    DistroEnv env(distro);
    NodeContext ctx("announcer");
    Observer observer(ctx.domain());
    const ddsi_sertype* sertype = nullptr;
    const dds_entity_t topic = discovery_topic(observer.participant, &sertype);
    ASSERT_GT(topic, 0);
    dds_qos_t* qos = discovery_qos();
    const dds_entity_t reader = dds_create_reader(observer.participant, topic, qos, nullptr);
    dds_delete_qos(qos);
    ASSERT_GT(reader, 0);

    rcl_publisher_t pub = rcl_get_zero_initialized_publisher();
    const rcl_publisher_options_t options = rcl_publisher_get_default_options();
    ASSERT_EQ(
        rcl_publisher_init(&pub, &ctx.node, ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, String),
                           "announced", &options),
        RCL_RET_OK);
    // The GUIDs are not known in advance, so they are learned from the built-in publication topic:
    // the writer's own key and the key of the participant that owns it. Both go into the expected
    // bytes.
    dds_guid_t writer{}, owner{};
    ASSERT_TRUE(wait_for([&] {
      void* samples[64] = {nullptr};
      dds_sample_info_t infos[64];
      const int n = dds_read(observer.publications, samples, infos, 64, 64);
      bool found = false;
      for (int i = 0; i < n; ++i) {
        const auto* e = static_cast<const dds_builtintopic_endpoint_t*>(samples[i]);
        if (infos[i].valid_data && e->topic_name &&
            std::strcmp(e->topic_name, "rt/dialect/announced") == 0) {
          writer = e->key;
          owner = e->participant_key;
          found = true;
        }
      }
      if (n > 0) dds_return_loan(observer.publications, samples, n);
      return found;
    }));
    // The node has a publisher and no subscription, so its reader list is empty and its writer
    // list has one Gid. With the 4-byte header this comes to 96 bytes for Humble and 80 for Jazzy,
    // 8 less for each of the two Gids.
    const std::vector<uint8_t> expected =
        announcement(owner, gid_size, "/dialect", "announcer", {}, {writer});
    std::vector<uint8_t> last;
    // The layer announces again when its entities change, so earlier samples can describe the node
    // without its publisher. The loop takes all that has arrived and compares the newest; wait_for
    // repeats this until it matches.
    EXPECT_TRUE(wait_for([&] {
      ddsi_serdata* sd = nullptr;
      dds_sample_info_t info;
      while (dds_takecdr(reader, &sd, 1, &info, DDS_ANY_STATE) == 1) {
        if (info.valid_data) last = reinterpret_cast<kavro_rcl::RawSerdata*>(sd)->bytes;
        // dds_takecdr passes a reference to the caller. The bytes were copied into `last` before
        // it is given up here.
        ddsi_serdata_unref(sd);
      }
      return last == expected;
    })) << "last announcement has "
        << last.size() << " bytes, expected " << expected.size();
    EXPECT_EQ(rcl_publisher_fini(&pub, &ctx.node), RCL_RET_OK);
  }
}

// Meant for polling: a listing that fails clears the error and counts as "not listed", so the next
// try starts with no error set.
bool node_listed(rcl_node_t* node, const std::string& name, const std::string& ns) {
  rcutils_string_array_t names = rcutils_get_zero_initialized_string_array();
  rcutils_string_array_t namespaces = rcutils_get_zero_initialized_string_array();
  if (rcl_get_node_names(node, rcl_get_default_allocator(), &names, &namespaces) != RCL_RET_OK) {
    rcl_reset_error();
    return false;
  }
  bool found = false;
  // The two arrays run in parallel: entry i of `names` belongs to entry i of `namespaces`. Name
  // and namespace must match in the same entry, not anywhere in the arrays.
  for (size_t i = 0; i < names.size; ++i) {
    found = found || (name == names.data[i] && ns == namespaces.data[i]);
  }
  EXPECT_EQ(rcutils_string_array_fini(&names), RCUTILS_RET_OK);
  EXPECT_EQ(rcutils_string_array_fini(&namespaces), RCUTILS_RET_OK);
  return found;
}

// A peer announcing in Jazzy's layout (a plain participant standing in for a Jazzy process)
// is listed by a context in Jazzy's dialect.
TEST(DialectTest, JazzyAnnouncementsAreRead) {
  DistroEnv env("jazzy");
  NodeContext ctx("reader");
  Observer peer(ctx.domain());
  const ddsi_sertype* sertype = nullptr;
  const dds_entity_t topic = discovery_topic(peer.participant, &sertype);
  ASSERT_GT(topic, 0);
  dds_qos_t* qos = discovery_qos();
  const dds_entity_t writer = dds_create_writer(peer.participant, topic, qos, nullptr);
  dds_delete_qos(qos);
  ASSERT_GT(writer, 0);
  dds_guid_t guid;
  ASSERT_EQ(dds_get_guid(peer.participant, &guid), DDS_RETCODE_OK);
  // This endpoint GUID is the participant's with its last byte changed, not one read from a real
  // endpoint. The node has to be listed on the strength of the announcement.
  dds_guid_t endpoint = guid;
  endpoint.v[15] = 0x07;
  kavro_rcl::RawSerdata* d = kavro_rcl::raw_serdata_new(sertype);
  ASSERT_NE(d, nullptr);
  // Two readers and one writer with 16-byte Gids: read with 24-byte Gids, the node count and the
  // strings after the participant's Gid would be looked for 8 bytes too far on.
  d->bytes = announcement(guid, 16, "/jazzy", "peer_node", {endpoint, endpoint}, {endpoint});
  // The write takes over the reference to the sample, so d must not be used or released
  // afterwards.
  ASSERT_EQ(dds_writecdr(writer, &d->c), DDS_RETCODE_OK);
  EXPECT_TRUE(wait_for([&] { return node_listed(&ctx.node, "peer_node", "/jazzy"); }));
}

}  // namespace
