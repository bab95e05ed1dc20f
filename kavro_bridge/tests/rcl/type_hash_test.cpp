// RIHS01 type hashes from the introspection tables, against the hashes Jazzy's generated code
// carries for the same definitions. The standard types' hashes are those of
// /opt/ros/jazzy/share/<pkg>/<msg|srv>/<Name>.json (checked against that installation when it is
// present); the test package's are what Jazzy's rosidl_generator_type_description gives for
// this package's .idl files.
#include "type_hash.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "geometry_msgs/msg/twist.h"
#include "kavro_test_msgs/msg/bounded_sequences.h"
#include "kavro_test_msgs/msg/camera_frame.h"
#include "kavro_test_msgs/msg/defaults.h"
#include "kavro_test_msgs/msg/empty.h"
#include "kavro_test_msgs/msg/fixed_arrays.h"
#include "kavro_test_msgs/msg/nested.h"
#include "kavro_test_msgs/msg/octet3.h"
#include "kavro_test_msgs/msg/primitives.h"
#include "kavro_test_msgs/msg/strings.h"
#include "kavro_test_msgs/msg/unbounded_sequences.h"
#include "kavro_test_msgs/msg/unsupported_char.h"
#include "kavro_test_msgs/msg/unsupported_w_char.h"
#include "kavro_test_msgs/msg/unsupported_w_string.h"
#include "kavro_test_msgs/srv/all_shapes.h"
#include "kavro_test_msgs/srv/image_query.h"
#include "kavro_test_msgs/srv/no_fields.h"
#include "rosidl_typesupport_introspection_c/field_types.h"
#include "rosidl_typesupport_introspection_c/identifier.h"
#include "sensor_msgs/msg/image.h"
#include "std_msgs/msg/string.h"
#include "std_srvs/srv/set_bool.h"
#include "std_srvs/srv/trigger.h"

namespace {

using Members = rosidl_typesupport_introspection_c__MessageMembers;
using ServiceMembers = rosidl_typesupport_introspection_c__ServiceMembers;

// The generated type support may be a dispatcher, so the introspection variant is looked up by its
// identifier, and its data pointer is the member table. Null means the type has no such variant;
// callers assert on that before using the result.
const Members* members_of(const rosidl_message_type_support_t* ts) {
  const rosidl_message_type_support_t* h =
      get_message_typesupport_handle(ts, rosidl_typesupport_introspection_c__identifier);
  return h ? static_cast<const Members*>(h->data) : nullptr;
}

// Same lookup for a service. Its table points on to separate member tables for request and
// response, which can be hashed like any other message.
const ServiceMembers* members_of(const rosidl_service_type_support_t* ts) {
  const rosidl_service_type_support_t* h =
      get_service_typesupport_handle(ts, rosidl_typesupport_introspection_c__identifier);
  return h ? static_cast<const ServiceMembers*>(h->data) : nullptr;
}

// A refusal is recorded with its error text but does not stop the test; the returned string then
// goes into the caller's comparison, which names the type.
std::string message_hash(const Members* members) {
  std::string hash, error;
  EXPECT_TRUE(kavro_rcl::message_type_hash(members, &hash, &error)) << error;
  return hash;
}

std::string service_hash(const ServiceMembers* members) {
  std::string hash, error;
  EXPECT_TRUE(kavro_rcl::service_type_hash(members, &hash, &error)) << error;
  return hash;
}

TEST(Sha256Test, StandardVectorsAndPaddingBoundaries) {
  struct Row {
    std::string input;
    const char* digest;
  };
  // Padding adds one byte and an 8-byte length, and the sum is rounded up to 64-byte blocks. 55 +
  // 9 = 64 fits one block, 56 + 9 = 65 takes two, and 64 bytes of input leave a second block of
  // padding alone. The 1000-byte row runs through 16 blocks, so the state must carry over from
  // block to block.
  const std::vector<Row> rows = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // The last length whose padding fits one block, the first that needs two, a full block.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const Row& row : rows) {
    // Prints the length instead of the input, since the rows of repeated letters differ only in
    // that.
    EXPECT_EQ(kavro_rcl::sha256_hex(row.input), row.digest) << row.input.size() << " bytes";
  }
}

// The exact text hashed: one difference in spacing or key order changes every hash.
TEST(TypeHashTest, HashableTextIsJazzysJson) {
  // After the name, each field row holds type_id, capacity, string_capacity and the nested type
  // name, in the order the expected JSON below writes them.
  kavro_rcl::IndividualTypeDescription twist = {
      "geometry_msgs/msg/Twist",
      {{"linear", 1, 0, 0, "geometry_msgs/msg/Vector3"},
       {"angular", 1, 0, 0, "geometry_msgs/msg/Vector3"}}};
  kavro_rcl::IndividualTypeDescription vector3 = {
      "geometry_msgs/msg/Vector3", {{"x", 11, 0, 0, ""}, {"y", 11, 0, 0, ""}, {"z", 11, 0, 0, ""}}};
  // vector3 is handed over twice, as the two Twist fields that use it would do, but the expected
  // text lists it once: repeated references must be dropped.
  const std::string text = kavro_rcl::hashable_type_description(twist, {vector3, vector3});
  // Adjacent raw literals join into one line without breaks. The spaces after colons and commas
  // are part of the hashed bytes, so reformatting the text inside the quotes changes the
  // expectation.
  const std::string expected =
      R"({"type_description": {"type_name": "geometry_msgs/msg/Twist", "fields": [)"
      R"({"name": "linear", "type": {"type_id": 1, "capacity": 0, "string_capacity": 0, )"
      R"("nested_type_name": "geometry_msgs/msg/Vector3"}}, )"
      R"({"name": "angular", "type": {"type_id": 1, "capacity": 0, "string_capacity": 0, )"
      R"("nested_type_name": "geometry_msgs/msg/Vector3"}}]}, )"
      R"("referenced_type_descriptions": [{"type_name": "geometry_msgs/msg/Vector3", "fields": [)"
      R"({"name": "x", "type": {"type_id": 11, "capacity": 0, "string_capacity": 0, )"
      R"("nested_type_name": ""}}, )"
      R"({"name": "y", "type": {"type_id": 11, "capacity": 0, "string_capacity": 0, )"
      R"("nested_type_name": ""}}, )"
      R"({"name": "z", "type": {"type_id": 11, "capacity": 0, "string_capacity": 0, )"
      R"("nested_type_name": ""}}]}]})";
  // Finds the first position where the texts differ, because one changed space is hard to see in
  // two long lines. If one text is a prefix of the other, this is the shorter length.
  size_t at = 0;
  while (at < text.size() && at < expected.size() && text[at] == expected[at]) ++at;
  EXPECT_EQ(text, expected) << "first difference at offset " << at;
  // Equal to the Twist entry in message_rows, so a description written by hand and one built from
  // the introspection tables must lead to the same hash.
  EXPECT_EQ(kavro_rcl::rihs01(twist, {vector3}),
            "RIHS01_9c45bf16fe0983d80e3cfe750d6835843d265a9a6c46bd2e609fcddde6fb8d2a");
}

struct MessageRow {
  const char* type;
  // A function rather than a pointer, so the type support is fetched when a test asks for it and
  // not while the table is built.
  std::function<const rosidl_message_type_support_t*()> ts;
  const char* hash;
};

// Expands to two initialisers, the first two fields of a row. KAVRO_MSG(std_msgs, String) gives
// "std_msgs/msg/String", joined from three literals, and a lambda returning that type's support.
// The hash follows as the third.
#define KAVRO_MSG(Pkg, Name) \
#Pkg "/msg/" #Name, []() { return ROSIDL_GET_MSG_TYPE_SUPPORT(Pkg, msg, Name); }

// Built at the first call and shared by the test of the computed hashes and the one that compares
// the constants with an installation. A new standard type here also changes the count that second
// test expects.
const std::vector<MessageRow>& message_rows() {
  static const std::vector<MessageRow> rows = {
      {KAVRO_MSG(std_msgs, String),
       "RIHS01_df668c740482bbd48fb39d76a70dfd4bd59db1288021743503259e948f6b1a18"},
      {KAVRO_MSG(sensor_msgs, Image),
       "RIHS01_d31d41a9a4c4bc8eae9be757b0beed306564f7526c88ea6a4588fb9582527d47"},
      {KAVRO_MSG(geometry_msgs, Twist),
       "RIHS01_9c45bf16fe0983d80e3cfe750d6835843d265a9a6c46bd2e609fcddde6fb8d2a"},
      {KAVRO_MSG(kavro_test_msgs, Primitives),
       "RIHS01_db98ba5c410b84093daba1b936d7a6158bff7ef8ef7cda3e6529c37bf3bcd8be"},
      {KAVRO_MSG(kavro_test_msgs, Strings),
       "RIHS01_9e178db1bc117d85f684038c83bc297312158519cdedd47ab697f81a05738a43"},
      {KAVRO_MSG(kavro_test_msgs, BoundedSequences),
       "RIHS01_8c1df884d1469237b15307c36289f157a29db612caada30ec9ed79eb236e184e"},
      {KAVRO_MSG(kavro_test_msgs, UnboundedSequences),
       "RIHS01_1b79c3cfe607ddef366f39f1156ef5fe16c62a362830f4ae5f0a0d09992a5842"},
      {KAVRO_MSG(kavro_test_msgs, FixedArrays),
       "RIHS01_9bad203df70eadc56d20010ad0e051ca69f8590caee00fab5489ce3fb0a764e9"},
      {KAVRO_MSG(kavro_test_msgs, Nested),
       "RIHS01_0897221a7346a588ed91f7a94a9b22d2e58f9b22162b3ad0cc53e03e958a596b"},
      {KAVRO_MSG(kavro_test_msgs, CameraFrame),
       "RIHS01_832c484dda1172c2386e439b2f42e6a97727ee8137bbe1681cbfe15e058782d5"},
      {KAVRO_MSG(kavro_test_msgs, Defaults),  // default values do not count
       "RIHS01_084cb4229f21e68af506feb786fa20d1c9f2b071bb4cf67fb4cf199019edaf70"},
      {KAVRO_MSG(kavro_test_msgs, Empty),  // the placeholder member counts
       "RIHS01_8f4a8a02fd9cc8b0b895cb91998d1d33ee1dd0f284beb41fc73b49357b0b8713"},
      {KAVRO_MSG(kavro_test_msgs, Octet3),
       "RIHS01_aa497f63ddb9b06f71ab4083a8d235d5e5ddf413b350a0cd9f8e2a5a58e13a6e"},
      // Kinds the bridge's byte format lacks still have a hash.
      {KAVRO_MSG(kavro_test_msgs, UnsupportedChar),
       "RIHS01_4979947885d4e4398be9b1976b9b39d938dee36369fb51ef81c61aecbff05e5e"},
      {KAVRO_MSG(kavro_test_msgs, UnsupportedWChar),
       "RIHS01_e9e8e348d0d28c17855d7be4f3a1a99e7984e62addfa9019ac287a1d8381fcc6"},
      {KAVRO_MSG(kavro_test_msgs, UnsupportedWString),
       "RIHS01_923801299bca68af2db85110fb7a61aaee50ac2c46c97b836576d9feea17a4e8"},
  };
  return rows;
}

TEST(TypeHashTest, MessageHashesMatchJazzys) {
  for (const MessageRow& row : message_rows()) {
    const Members* members = members_of(row.ts());
    // Stops here because a null table would otherwise be passed on to the hash function.
    ASSERT_NE(members, nullptr) << row.type;
    EXPECT_EQ(message_hash(members), row.hash) << row.type;
  }
}

// Like MessageRow, but with three hashes: the service as a whole, then its request and its
// response as messages.
struct ServiceRow {
  const char* type;
  std::function<const rosidl_service_type_support_t*()> ts;
  const char *service, *request, *response;
};

// The service form of KAVRO_MSG: it fills type and ts, and the three hashes follow in the order
// service, request, response.
#define KAVRO_SRV(Pkg, Name) \
#Pkg "/srv/" #Name, []() { return ROSIDL_GET_SRV_TYPE_SUPPORT(Pkg, srv, Name); }

const std::vector<ServiceRow>& service_rows() {
  static const std::vector<ServiceRow> rows = {
      {KAVRO_SRV(std_srvs, SetBool),
       "RIHS01_abe9e4bb6b41b40e6789712c00ec8871923e089af3f667a79992a428cff2da0a",
       "RIHS01_c62fbb99d94e1b25e8ef9e109f9581956bb1b3361a45a4e5810c36a90d29932e",
       "RIHS01_d0814e7f7b4880ab77e9c57426c7aa1562ab69f11eef8e2e968812f9cbd0b059"},
      {KAVRO_SRV(std_srvs, Trigger),
       "RIHS01_eeff2cd6fa5ad9d27cdf4dec64818317839b62f212a91e6b5304b634b2062c5f",
       "RIHS01_d010825374ce8918e72bfd826c82603e60f45419e932ea976f807b74a863a199",
       "RIHS01_2d946c21e2fc3f1e9ca6986a8191d85fcc70097a8bb7771a053564bc47009cdf"},
      {KAVRO_SRV(kavro_test_msgs, AllShapes),
       "RIHS01_2be221ad44ac6657df81de7691bbbf46762bfd0fa8546cf8222a01cfe3978c9a",
       "RIHS01_3905f107fc87c676aba77bf9c1e4a0e590cbb932a119b5bbf8914fef31bce922",
       "RIHS01_3d6b344563cf338df2903c4103712e6f113385871ab9f7fd30e83abaca10e62a"},
      {KAVRO_SRV(kavro_test_msgs, ImageQuery),  // nested types shared by request and response
       "RIHS01_26a6358dc09d075e68e89f897e248a04907cd1b5e8146690a1726c593d6a5abf",
       "RIHS01_9ae26358ed7d92e72a5384469be79c70da14af1781c52d2ff27c1f4a7bdfcb29",
       "RIHS01_eea5bcad7fb8e6da16663a22d54b5d5ed1e499e9b0f1ce4c57835ce54f58f5c6"},
      {KAVRO_SRV(kavro_test_msgs, NoFields),
       "RIHS01_c9dd617e132f8ae59bee714797fe5ec131ed76de90541cfeb7c1f91bb1620be5",
       "RIHS01_b45bb048d1b4bf9cbf259b15636cbc8354bfb63f0afab1d90c772a6c7374dd56",
       "RIHS01_cf089bce42a359d3cb8b97165d7518bf55cbfc06ec52c179f5a0c5b415c6a2b0"},
  };
  return rows;
}

// A service's own hash covers its request, response and event; its endpoints announce the
// request's and the response's message hashes.
TEST(TypeHashTest, ServiceHashesMatchJazzys) {
  for (const ServiceRow& row : service_rows()) {
    const ServiceMembers* members = members_of(row.ts());
    ASSERT_NE(members, nullptr) << row.type;
    // The service hash is computed from the service table, the other two from the message tables
    // it points to. A failure in just one of them shows which path is wrong.
    EXPECT_EQ(service_hash(members), row.service) << row.type;
    EXPECT_EQ(message_hash(members->request_members_), row.request) << row.type;
    EXPECT_EQ(message_hash(members->response_members_), row.response) << row.type;
  }
}

// The hash_string recorded for `type` ("pkg/msg/Name") in a Jazzy installation's JSON file of
// `file_type`; "" when not found.
std::string installed_hash(const std::string& file_type, const std::string& type) {
  // The type name doubles as the relative path: "std_msgs/msg/String" becomes
  // std_msgs/msg/String.json under the share directory. If the file cannot be opened the text
  // stays empty, no key is found and the result is "".
  std::ifstream in("/opt/ros/jazzy/share/" + file_type + ".json");
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  // The type_hashes list pairs each "type_name" with the "hash_string" that follows it.
  const std::string key = "\"type_name\": \"" + type + "\",";
  // The same "type_name" text can also occur where no hash follows. Such a hit is passed over, and
  // the search resumes one character later.
  for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
    // Skips the line break and indentation between the two keys, so the match does not depend on
    // how deep the JSON is indented.
    size_t next = s.find_first_not_of(" \n", at + key.size());
    const std::string hash_key = "\"hash_string\": \"";
    // The npos test must come first, since compare throws when its start lies beyond the end of
    // the string.
    if (next != std::string::npos && s.compare(next, hash_key.size(), hash_key) == 0) {
      // The hash has a fixed length: 7 characters for "RIHS01_" and 64 hex digits for 32 bytes.
      return s.substr(next + hash_key.size(), 7 + 64);
    }
  }
  return "";
}

TEST(TypeHashTest, StandardTypeConstantsAreJazzysInstalledOnes) {
  // Reports a skip instead of a pass, so a run without the installation shows that the constants
  // were not compared.
  if (!std::ifstream("/opt/ros/jazzy/share/std_msgs/msg/String.json")) {
    GTEST_SKIP() << "no Jazzy installation at /opt/ros/jazzy; constants not re-checked";
  }
  // Counts the rows that were really compared, so a filter that skips everything cannot pass
  // unnoticed.
  int checked = 0;
  for (const MessageRow& row : message_rows()) {
    const std::string type = row.type;
    // rfind with position 0 can match only at the start, which makes this a prefix test. The test
    // package's types are left out, as they are not part of the installation.
    if (type.rfind("kavro_test_msgs/", 0) == 0) continue;
    EXPECT_EQ(installed_hash(type, type), row.hash) << type;
    ++checked;
  }
  for (const ServiceRow& row : service_rows()) {
    const std::string type = row.type;
    if (type.rfind("kavro_test_msgs/", 0) == 0) continue;
    EXPECT_EQ(installed_hash(type, type), row.service) << type;
    // Request and response have no file of their own here; their hashes are looked up in the
    // service's JSON under the type name with the suffix added.
    EXPECT_EQ(installed_hash(type, type + "_Request"), row.request) << type;
    EXPECT_EQ(installed_hash(type, type + "_Response"), row.response) << type;
    ++checked;
  }
  // String, Image and Twist from the messages, SetBool and Trigger from the services. A service
  // counts once although three hashes are compared.
  EXPECT_EQ(checked, 5);
}

// Tables a type support could hand over that have no description: refused with the field named.
TEST(TypeHashTest, FieldsWithoutATypeAreRefused) {
  // Built by hand and zeroed, so the fields not set below are 0 or null. The tables point at these
  // locals, which outlive both calls.
  rosidl_typesupport_introspection_c__MessageMember member = {};
  member.name_ = "mystery";
  Members members = {};
  // The double underscore is the separator in the generated C names; the errors below are expected
  // to show it as a slash, giving pkg/msg/Odd.
  members.message_namespace_ = "pkg__msg";
  members.message_name_ = "Odd";
  members.member_count_ = 1;
  members.members_ = &member;
  std::string hash, error;

  member.type_id_ = 0;  // no such kind
  EXPECT_FALSE(kavro_rcl::message_type_hash(&members, &hash, &error));
  EXPECT_NE(error.find("pkg/msg/Odd.mystery"), std::string::npos) << error;

  // The kind now says nested message, but members_ is still null from the zeroing. This has to be
  // noticed before the nested table is followed.
  member.type_id_ = rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE;  // and no tables
  // Both refusals name the same field, so old text left in `error` would let the second check pass
  // on the first call's message.
  error.clear();
  EXPECT_FALSE(kavro_rcl::message_type_hash(&members, &hash, &error));
  EXPECT_NE(error.find("pkg/msg/Odd.mystery"), std::string::npos) << error;
  // Neither refused call may leave a partial hash behind; `hash` has been empty since it was
  // declared.
  EXPECT_TRUE(hash.empty());
}

}  // namespace
