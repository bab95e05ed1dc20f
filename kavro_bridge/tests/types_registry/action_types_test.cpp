// Types derived from actions and services: how every spelling of their names is split, and that
// both registries resolve them from the package's libraries under the generator's "action"
// folder. The resolving cases need example_interfaces and action_msgs where the libraries are
// found by bare name; without them they are skipped, naming the library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>
#include <rosidl_typesupport_introspection_c/service_introspection.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/message_types.h"
#include "load_log.h"
#include "srv_types/service_types.h"

namespace {

using type_loading::TypeKind;

// Checks names of action-derived types in two stages: a table drives SplitTypeName on its own,
// then MessageTypes and ServiceTypes resolve names against real packages. Both registry tests
// clear the shared load log, give a new registry load_log::Open as its opener, and compare the log
// with the expected files at the end, so the clear has to precede the first lookup. Each resolving
// row takes its record from the first spelling, requires the same pointer for every spelling,
// compares the record with the introspection data, and runs init and fini on zeroed memory of the
// recorded size.
struct SplitRow {
  const char* name;
  // Part of the input, since one name can be valid as one kind and refused as the other:
  // Fibonacci_SendGoal splits as a service but not as a message, while Fibonacci_SendGoal_Request
  // is a message.
  TypeKind kind;
  // Expected parts; a null package: refused.
  const char* package;
  // Null in refused rows, as is the type; the loop moves on before reading either.
  const char* folder;
  const char* type;
};

// Without a written folder, the kind and the type's ending decide it: as messages,
// example_interfaces/Fibonacci_Result gives action, std_srvs/SetBool_Response gives srv and
// std_msgs/String gives msg. A written folder has to agree with that choice, so
// example_interfaces/msg/Fibonacci_Goal is refused.
TEST(TypeNames, EverySpellingSplitsIntoThePartsOfTheSymbols) {
  const SplitRow rows[] = {
      // Plain types, as before.
      {"std_msgs/String", TypeKind::kMessage, "std_msgs", "msg", "String"},
      {"std_msgs/msg/String", TypeKind::kMessage, "std_msgs", "msg", "String"},
      {"std_srvs/SetBool", TypeKind::kService, "std_srvs", "srv", "SetBool"},
      {"std_srvs/srv/SetBool", TypeKind::kService, "std_srvs", "srv", "SetBool"},
      // The services of an action.
      {"example_interfaces/action/Fibonacci_SendGoal", TypeKind::kService, "example_interfaces",
       "action", "Fibonacci_SendGoal"},
      {"example_interfaces/Fibonacci_SendGoal", TypeKind::kService, "example_interfaces", "action",
       "Fibonacci_SendGoal"},
      {"example_interfaces/action/Fibonacci_GetResult", TypeKind::kService, "example_interfaces",
       "action", "Fibonacci_GetResult"},
      {"example_interfaces/Fibonacci_GetResult", TypeKind::kService, "example_interfaces", "action",
       "Fibonacci_GetResult"},
      {"action_msgs/srv/CancelGoal", TypeKind::kService, "action_msgs", "srv", "CancelGoal"},
      // The messages of an action.
      {"example_interfaces/action/Fibonacci_FeedbackMessage", TypeKind::kMessage,
       "example_interfaces", "action", "Fibonacci_FeedbackMessage"},
      {"example_interfaces/Fibonacci_FeedbackMessage", TypeKind::kMessage, "example_interfaces",
       "action", "Fibonacci_FeedbackMessage"},
      {"example_interfaces/action/Fibonacci_Goal", TypeKind::kMessage, "example_interfaces",
       "action", "Fibonacci_Goal"},
      {"example_interfaces/Fibonacci_Result", TypeKind::kMessage, "example_interfaces", "action",
       "Fibonacci_Result"},
      {"example_interfaces/Fibonacci_Feedback", TypeKind::kMessage, "example_interfaces", "action",
       "Fibonacci_Feedback"},
      {"example_interfaces/Fibonacci_SendGoal_Request", TypeKind::kMessage, "example_interfaces",
       "action", "Fibonacci_SendGoal_Request"},
      {"example_interfaces/action/Fibonacci_GetResult_Response", TypeKind::kMessage,
       "example_interfaces", "action", "Fibonacci_GetResult_Response"},
      {"action_msgs/msg/GoalStatusArray", TypeKind::kMessage, "action_msgs", "msg",
       "GoalStatusArray"},
      // The messages of a service.
      {"std_srvs/srv/SetBool_Request", TypeKind::kMessage, "std_srvs", "srv", "SetBool_Request"},
      {"std_srvs/SetBool_Response", TypeKind::kMessage, "std_srvs", "srv", "SetBool_Response"},
      // A written folder that is not the type's, or not one at all.
      {"example_interfaces/msg/Fibonacci_Goal", TypeKind::kMessage, nullptr, nullptr, nullptr},
      {"example_interfaces/srv/Fibonacci_SendGoal", TypeKind::kService, nullptr, nullptr, nullptr},
      {"example_interfaces/action/Fibonacci", TypeKind::kService, nullptr, nullptr, nullptr},
      {"example_interfaces/action/Fibonacci", TypeKind::kMessage, nullptr, nullptr, nullptr},
      {"std_msgs/action/String", TypeKind::kMessage, nullptr, nullptr, nullptr},
      {"example_interfaces/action/Fibonacci_Goal", TypeKind::kService, nullptr, nullptr, nullptr},
      {"example_interfaces/action/Fibonacci_SendGoal", TypeKind::kMessage, nullptr, nullptr,
       nullptr},
      {"example_interfaces/action/action/Fibonacci_Goal", TypeKind::kMessage, nullptr, nullptr,
       nullptr},
      {"example_interfaces/action/", TypeKind::kMessage, nullptr, nullptr, nullptr},
      {"example_interfaces/_Goal", TypeKind::kMessage, nullptr, nullptr, nullptr},
      {"Fibonacci_SendGoal", TypeKind::kService, nullptr, nullptr, nullptr},
  };
  for (const SplitRow& row : rows) {
    // All rows fail at the same source lines, so the trace is what tells which name broke.
    SCOPED_TRACE(row.name);
    type_loading::TypeName parts;
    const bool split = type_loading::SplitTypeName(row.name, row.kind, &parts);
    // Fatal on purpose: if a row expected to be refused were split, the comparisons below would
    // receive its null pointers.
    ASSERT_EQ(split, row.package != nullptr);
    if (!split) continue;
    EXPECT_EQ(parts.package, row.package);
    EXPECT_EQ(parts.folder, row.folder);
    EXPECT_EQ(parts.type, row.type);
  }
}

// Skips the calling test when `package`'s libraries are not where the registries look.
bool PackageInstalled(const std::string& package) {
  // No directory in the name, so dlopen goes through the loader's search path. Of the package's
  // three libraries this one stands for the rest.
  const std::string file = "lib" + package + "__rosidl_typesupport_c.so";
  void* handle = dlopen(file.c_str(), RTLD_LAZY);
  if (handle == nullptr) return false;
  // Gives back only the reference taken by this check. The open bypasses load_log, so it adds
  // nothing to the lists compared later.
  dlclose(handle);
  return true;
}

// A macro because GTEST_SKIP returns from the function it is expanded in; inside a helper function
// it would leave the helper and let the test body run on.
#define REQUIRE_PACKAGE(package)                                                          \
  if (!PackageInstalled(package)) {                                                       \
    GTEST_SKIP() << "lib" << package << "__rosidl_typesupport_c.so is not in this build"; \
  }

// The order counts: the result is compared element by element with the log, so it has to follow
// the order in which a registry opens a package's files.
std::vector<std::string> PackageLibs(const std::string& package) {
  return {"lib" + package + "__rosidl_typesupport_c.so",
          "lib" + package + "__rosidl_typesupport_introspection_c.so",
          "lib" + package + "__rosidl_generator_c.so"};
}

struct MessageSpellings {
  std::vector<std::string> names;  // all spell one type
  // Package and folder joined by two underscores, as the introspection data stores them:
  // example_interfaces and action give example_interfaces__action.
  const char* message_namespace;
  const char* message_name;
};

TEST(ActionTypes, MessagesResolveToOneRecordInEverySpelling) {
  REQUIRE_PACKAGE("example_interfaces");
  REQUIRE_PACKAGE("action_msgs");
  // Rows stay grouped by package, example_interfaces first, because the first lookup in a package
  // decides where its libraries land in the log.
  const MessageSpellings rows[] = {
      {{"example_interfaces/action/Fibonacci_FeedbackMessage",
        "example_interfaces/Fibonacci_FeedbackMessage"},
       "example_interfaces__action",
       "Fibonacci_FeedbackMessage"},
      {{"example_interfaces/action/Fibonacci_Goal", "example_interfaces/Fibonacci_Goal"},
       "example_interfaces__action",
       "Fibonacci_Goal"},
      {{"example_interfaces/action/Fibonacci_Result", "example_interfaces/Fibonacci_Result"},
       "example_interfaces__action",
       "Fibonacci_Result"},
      {{"example_interfaces/action/Fibonacci_Feedback", "example_interfaces/Fibonacci_Feedback"},
       "example_interfaces__action",
       "Fibonacci_Feedback"},
      {{"action_msgs/msg/GoalStatusArray", "action_msgs/GoalStatusArray"},
       "action_msgs__msg",
       "GoalStatusArray"},
  };
  load_log::Clear();
  MessageTypes registry(&load_log::Open);
  for (const MessageSpellings& row : rows) {
    SCOPED_TRACE(row.names[0]);
    const MessageType* record = registry.get(row.names[0]);
    ASSERT_NE(record, nullptr);
    // Compares pointers, not contents: a second record built for the short spelling would fail
    // even if its fields were equal. The first name is looked up again here too, which covers a
    // repeated lookup.
    for (const std::string& name : row.names) EXPECT_EQ(registry.get(name), record) << name;
    // The handle's data is an untyped pointer; this cast holds only for a handle of the C
    // introspection type support.
    const auto* members = static_cast<const rosidl_typesupport_introspection_c__MessageMembers*>(
        record->introspection->data);
    EXPECT_STREQ(members->message_namespace_, row.message_namespace);
    EXPECT_STREQ(members->message_name_, row.message_name);
    EXPECT_EQ(record->size, members->size_of_);
    // The trailing parentheses zero the bytes. The record's size is all that bounds what init may
    // write, hence the check against size_of_ just before.
    std::unique_ptr<uint8_t[]> block(new uint8_t[record->size]());
    ASSERT_TRUE(record->init(block.get()));
    // Has to run while the block is alive: the unique_ptr frees the bytes alone, not what init may
    // have allocated for the fields.
    record->fini(block.get());
  }
  // Each package's three libraries, opened once for all of its types.
  std::vector<std::string> expected = PackageLibs("example_interfaces");
  for (const std::string& file : PackageLibs("action_msgs")) expected.push_back(file);
  // Five types looked up three times each must leave six entries, three per package; a reopened
  // library or a changed order fails here.
  EXPECT_EQ(load_log::Opened(), expected);
}

struct ServiceSpellings {
  // Needs at least one entry, as the first serves as both trace text and reference lookup.
  std::vector<std::string> names;
  const char* service_namespace;
  const char* service_name;
  // Shows that the service's introspection data leads to its own request message, named after the
  // service with _Request added. The response is checked by size alone.
  const char* request_name;
};

TEST(ActionTypes, ServicesResolveToOneRecordInEverySpelling) {
  REQUIRE_PACKAGE("example_interfaces");
  REQUIRE_PACKAGE("action_msgs");
  const ServiceSpellings rows[] = {
      {{"example_interfaces/action/Fibonacci_SendGoal", "example_interfaces/Fibonacci_SendGoal"},
       "example_interfaces__action",
       "Fibonacci_SendGoal",
       "Fibonacci_SendGoal_Request"},
      {{"example_interfaces/action/Fibonacci_GetResult", "example_interfaces/Fibonacci_GetResult"},
       "example_interfaces__action",
       "Fibonacci_GetResult",
       "Fibonacci_GetResult_Request"},
      {{"action_msgs/srv/CancelGoal", "action_msgs/CancelGoal"},
       "action_msgs__srv",
       "CancelGoal",
       "CancelGoal_Request"},
  };
  // Drops entries left by tests that ran earlier in this process, which would otherwise count as
  // opens of this registry.
  load_log::Clear();
  ServiceTypes registry(&load_log::Open);
  for (const ServiceSpellings& row : rows) {
    SCOPED_TRACE(row.names[0]);
    const ServiceType* record = registry.get(row.names[0]);
    ASSERT_NE(record, nullptr);
    for (const std::string& name : row.names) EXPECT_EQ(registry.get(name), record) << name;
    const auto* members = static_cast<const rosidl_typesupport_introspection_c__ServiceMembers*>(
        record->introspection->data);
    EXPECT_STREQ(members->service_namespace_, row.service_namespace);
    EXPECT_STREQ(members->service_name_, row.service_name);
    // Request and response are described by message members of their own, reached through the
    // service's members.
    EXPECT_STREQ(members->request_members_->message_name_, row.request_name);
    EXPECT_EQ(record->request_size, members->request_members_->size_of_);
    EXPECT_EQ(record->response_size, members->response_members_->size_of_);
    // Two blocks, because each half has its own size and its own init and fini pair.
    std::unique_ptr<uint8_t[]> request(new uint8_t[record->request_size]());
    std::unique_ptr<uint8_t[]> response(new uint8_t[record->response_size]());
    ASSERT_TRUE(record->request_init(request.get()));
    ASSERT_TRUE(record->response_init(response.get()));
    record->request_fini(request.get());
    record->response_fini(response.get());
  }
  std::vector<std::string> expected = PackageLibs("example_interfaces");
  for (const std::string& file : PackageLibs("action_msgs")) expected.push_back(file);
  // Three services and nine lookups leave the same six files as the message test: a service record
  // draws on the same three libraries per package, in the same order.
  EXPECT_EQ(load_log::Opened(), expected);
}

}  // namespace
