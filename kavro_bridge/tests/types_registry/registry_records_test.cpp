// What the registries' records hold: sizes and functions of the generated
// structures, each field wired to the right getter or function, and the
// table of the simulator's own service names.
#include <builtin_interfaces/msg/time.h>
#include <geometry_msgs/msg/pose_with_covariance_stamped.h>
#include <gtest/gtest.h>
#include <kavro_msgs/msg/vehicle_state.h>
#include <kavro_msgs/srv/kavro_tl_info_srv.h>
#include <kavro_msgs/srv/kavro_vehicle_spec_srv.h>
#include <kavro_test_msgs/msg/defaults.h>
#include <kavro_test_msgs/msg/nested.h>
#include <kavro_test_msgs/srv/image_query.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>
#include <rosidl_typesupport_introspection_c/service_introspection.h>
#include <sensor_msgs/msg/image.h>
#include <std_msgs/msg/empty.h>
#include <std_msgs/msg/string.h>
#include <std_srvs/srv/empty.h>
#include <std_srvs/srv/set_bool.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "codec/message_types.h"
#include "srv_types/service_types.h"

namespace {

constexpr const char* kIntrospection = "rosidl_typesupport_introspection_c";

// A zeroed block of `size` bytes, as the node prepares one.
struct Block {
  // A field that init leaves alone reads as 0 here, so a nonzero value found afterwards must come
  // from init.
  explicit Block(uint64_t size) : bytes(std::calloc(1, size)) {}
  // Frees only the block. Memory that init attached to the fields goes back through fini, so fini
  // has to run before the block leaves scope. Marker takes the block by reference, which leaves a
  // single object to free the pointer.
  ~Block() { std::free(bytes); }
  void* bytes;
};

// The handle's data pointer is untyped, so the cast holds only for a handle of the introspection
// type support. That is why the test compares the identifier first.
const rosidl_typesupport_introspection_c__MessageMembers* Members(
    const rosidl_message_type_support_t* handle) {
  return static_cast<const rosidl_typesupport_introspection_c__MessageMembers*>(handle->data);
}

// One expected record. The size is taken with sizeof from the generated header, so it does not
// depend on what the registry reports.
struct MessageRow {
  const char* name;
  size_t size;
  const char* message_namespace;
  const char* message_name;
};

TEST(MessageTypesRecords, MatchGeneratedStructures) {
  const MessageRow rows[] = {
      {"std_msgs/String", sizeof(std_msgs__msg__String), "std_msgs__msg", "String"},
      {"std_msgs/Empty", sizeof(std_msgs__msg__Empty), "std_msgs__msg", "Empty"},
      {"builtin_interfaces/Time", sizeof(builtin_interfaces__msg__Time), "builtin_interfaces__msg",
       "Time"},
      {"geometry_msgs/PoseWithCovarianceStamped",
       sizeof(geometry_msgs__msg__PoseWithCovarianceStamped), "geometry_msgs__msg",
       "PoseWithCovarianceStamped"},
      {"sensor_msgs/Image", sizeof(sensor_msgs__msg__Image), "sensor_msgs__msg", "Image"},
      {"kavro_msgs/VehicleState", sizeof(kavro_msgs__msg__VehicleState), "kavro_msgs__msg",
       "VehicleState"},
      {"kavro_test_msgs/Nested", sizeof(kavro_test_msgs__msg__Nested), "kavro_test_msgs__msg",
       "Nested"},
  };
  MessageTypes registry;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const MessageType* type = registry.get(row.name);
    // These checks are ASSERTs because the lines below dereference the pointers, and a null would
    // crash the run instead of naming the row. A failed ASSERT leaves the whole test, so later
    // rows are not tried.
    ASSERT_NE(type, nullptr);
    ASSERT_NE(type->type_support, nullptr);
    ASSERT_NE(type->introspection, nullptr);
    EXPECT_STREQ(type->introspection->typesupport_identifier, kIntrospection);
    // The generated tables join package and folder with two underscores: std_msgs/String is
    // expected as namespace std_msgs__msg and name String.
    EXPECT_STREQ(Members(type->introspection)->message_namespace_, row.message_namespace);
    EXPECT_STREQ(Members(type->introspection)->message_name_, row.message_name);
    EXPECT_EQ(type->size, row.size);
    Block block(type->size);
    ASSERT_TRUE(type->init(block.bytes));
    type->fini(block.bytes);
  }
}

// Starts from zeroed memory, so 42, 1.5, hello, 3.0 and true can only have been written by init.
TEST(MessageTypesRecords, InitAppliesTheTypesDefaults) {
  MessageTypes registry;
  const MessageType* type = registry.get("kavro_test_msgs/Defaults");
  ASSERT_NE(type, nullptr);
  Block block(type->size);
  ASSERT_TRUE(type->init(block.bytes));
  const auto* message = static_cast<const kavro_test_msgs__msg__Defaults*>(block.bytes);
  EXPECT_EQ(message->answer, 42);
  EXPECT_EQ(message->gain, 1.5);
  EXPECT_STREQ(message->greeting.data, "hello");
  EXPECT_EQ(message->weights[2], 3.0);
  EXPECT_TRUE(message->enabled);
  // Comes last because the string behind greeting.data is released with the message.
  type->fini(block.bytes);
}

struct ServiceRow {
  const char* name;
  size_t request_size;
  size_t response_size;
  const char* service_name;
};

TEST(ServiceTypesRecords, MatchGeneratedStructures) {
  const ServiceRow rows[] = {
      {"std_srvs/SetBool", sizeof(std_srvs__srv__SetBool_Request),
       sizeof(std_srvs__srv__SetBool_Response), "SetBool"},
      {"std_srvs/Empty", sizeof(std_srvs__srv__Empty_Request),
       sizeof(std_srvs__srv__Empty_Response), "Empty"},
      {"kavro_test_msgs/ImageQuery", sizeof(kavro_test_msgs__srv__ImageQuery_Request),
       sizeof(kavro_test_msgs__srv__ImageQuery_Response), "ImageQuery"},
      {"kavro_msgs/KavroTLInfoSrv", sizeof(kavro_msgs__srv__KavroTLInfoSrv_Request),
       sizeof(kavro_msgs__srv__KavroTLInfoSrv_Response), "KavroTLInfoSrv"},
      {"kavro_msgs/KavroVehicleSpecSrv", sizeof(kavro_msgs__srv__KavroVehicleSpecSrv_Request),
       sizeof(kavro_msgs__srv__KavroVehicleSpecSrv_Response), "KavroVehicleSpecSrv"},
  };
  ServiceTypes registry;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ServiceType* type = registry.get(row.name);
    ASSERT_NE(type, nullptr);
    ASSERT_NE(type->type_support, nullptr);
    ASSERT_NE(type->introspection, nullptr);
    EXPECT_STREQ(type->introspection->typesupport_identifier, kIntrospection);
    // A service handle's data is a ServiceMembers table, not MessageMembers, so the Members helper
    // does not fit here.
    const auto* members = static_cast<const rosidl_typesupport_introspection_c__ServiceMembers*>(
        type->introspection->data);
    EXPECT_STREQ(members->service_name_, row.service_name);
    EXPECT_EQ(type->request_size, row.request_size);
    EXPECT_EQ(type->response_size, row.response_size);
    // Each half gets its own block and its own init and fini, and the halves are torn down in
    // reverse order.
    Block request(type->request_size);
    Block response(type->response_size);
    ASSERT_TRUE(type->request_init(request.bytes));
    ASSERT_TRUE(type->response_init(response.bytes));
    type->response_fini(response.bytes);
    type->request_fini(request.bytes);
  }
}

// The fake package's functions leave a marker in the first word and its two
// getters return different handles, so a field filled from the wrong symbol
// shows up here.
uint32_t Marker(const Block& block) {
  uint32_t value;
  // Copying the bytes out avoids reading the untyped block through a uint32_t pointer. The block
  // must hold at least four bytes; the tests use 24 and 64.
  std::memcpy(&value, block.bytes, sizeof(value));
  return value;
}

TEST(MessageTypesRecords, FieldsComeFromTheirOwnSymbols) {
  MessageTypes registry;
  const MessageType* type = registry.get("kavro_fake_pkg/Whole");
  ASSERT_NE(type, nullptr);
  // The two getters are told apart by identifier: swapped fields would put the introspection name
  // here.
  EXPECT_STREQ(type->type_support->typesupport_identifier, "rosidl_typesupport_c");
  EXPECT_STREQ(type->introspection->typesupport_identifier, kIntrospection);
  EXPECT_EQ(type->size, 24u);
  Block block(type->size);
  ASSERT_TRUE(type->init(block.bytes));
  // The markers differ, 0x11 after init and 0x111 after fini, so a pointer to the wrong function
  // gives the wrong word. The block can still be read after fini because Block, not fini, frees
  // it.
  EXPECT_EQ(Marker(block), 0x11u);
  type->fini(block.bytes);
  EXPECT_EQ(Marker(block), 0x111u);
}

TEST(ServiceTypesRecords, FieldsComeFromTheirOwnSymbols) {
  ServiceTypes registry;
  const ServiceType* type = registry.get("kavro_fake_pkg/Complete");
  ASSERT_NE(type, nullptr);
  EXPECT_STREQ(type->type_support->typesupport_identifier, "rosidl_typesupport_c");
  EXPECT_STREQ(type->introspection->typesupport_identifier, kIntrospection);
  EXPECT_EQ(type->request_size, 16u);
  EXPECT_EQ(type->response_size, 40u);
  // One block of 64 bytes serves both halves, as the larger needs 40. Each call overwrites the
  // marker before it, giving 0x21, 0x121, 0x22 and 0x122 in turn, so a mix-up between request and
  // response shows as well as one between init and fini.
  Block block(64);
  ASSERT_TRUE(type->request_init(block.bytes));
  EXPECT_EQ(Marker(block), 0x21u);
  type->request_fini(block.bytes);
  EXPECT_EQ(Marker(block), 0x121u);
  ASSERT_TRUE(type->response_init(block.bytes));
  EXPECT_EQ(Marker(block), 0x22u);
  type->response_fini(block.bytes);
  EXPECT_EQ(Marker(block), 0x122u);
}

TEST(ServiceTypeTable, LooksUpExactBareNames) {
  // The last four rows pin down exact matching: a package prefix, other letter case, a trailing
  // space and an empty name each give NO_TYPE.
  const struct {
    const char* name;
    ServiceTypeTable::ServiceTypes type;
  } rows[] = {
      {"KavroEventCmdSrv", ServiceTypeTable::EVENT_CMD},
      {"KavroScenarioLoadSrv", ServiceTypeTable::SCENARIO_LOAD},
      {"KavroSimProcSrv", ServiceTypeTable::SIM_PROC},
      {"KavroTLInfoSrv", ServiceTypeTable::TL_INFO},
      {"KavroVehicleSpecSrv", ServiceTypeTable::VEHICLE_SPEC},
      {"kavro_msgs/KavroTLInfoSrv", ServiceTypeTable::NO_TYPE},
      {"kavrotlinfosrv", ServiceTypeTable::NO_TYPE},
      {"KavroTLInfoSrv ", ServiceTypeTable::NO_TYPE},
      {"", ServiceTypeTable::NO_TYPE},
  };
  const ServiceTypeTable table;
  for (const auto& row : rows) {
    EXPECT_EQ(table.GetType(row.name), row.type) << "\"" << row.name << "\"";
    EXPECT_EQ(table.HasType(row.name), row.type != ServiceTypeTable::NO_TYPE)
        << "\"" << row.name << "\"";
  }
  // Fixes the numeric values too: TL_INFO is 3 and NO_TYPE is 5. Renumbering the enumerators would
  // leave the rows above passing but fail here.
  EXPECT_EQ(static_cast<int32_t>(table.GetType("KavroTLInfoSrv")), 3);
  EXPECT_EQ(static_cast<int32_t>(table.GetType("nothing")), 5);
}

}  // namespace
