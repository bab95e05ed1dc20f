// How the two registries load libraries: what each name makes them open, what
// they keep, and what they retry. One typed suite runs every case against
// MessageTypes and ServiceTypes; loads are observed through the registries'
// loader seam and the process's list of mapped libraries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/message_types.h"
#include "load_log.h"
#include "srv_types/service_types.h"

namespace {

struct MessageCase {
  using Registry = MessageTypes;
  static constexpr const char* kPackage = "std_msgs";
  static constexpr const char* kFirst = "std_msgs/String";
  static constexpr const char* kSecond = "std_msgs/Header";
  static constexpr const char* kOtherPackage = "geometry_msgs/Pose";
  static constexpr const char* kBare = "String";
  static constexpr const char* kFolderForm = "std_msgs/msg/String";
  static constexpr const char* kOtherKind = "std_msgs/srv/String";
  static constexpr const char* kUnknownType = "std_msgs/NoSuchType";
  static constexpr const char* kLacksFini = "kavro_fake_pkg/NoFini";
  static constexpr const char* kFakeComplete = "kavro_fake_pkg/Whole";
};

struct ServiceCase {
  using Registry = ServiceTypes;
  static constexpr const char* kPackage = "std_srvs";
  static constexpr const char* kFirst = "std_srvs/SetBool";
  static constexpr const char* kSecond = "std_srvs/Trigger";
  static constexpr const char* kOtherPackage = "kavro_msgs/KavroTLInfoSrv";
  static constexpr const char* kBare = "SetBool";
  static constexpr const char* kFolderForm = "std_srvs/srv/SetBool";
  static constexpr const char* kOtherKind = "std_srvs/msg/SetBool";
  static constexpr const char* kUnknownType = "std_srvs/NoSuchService";
  static constexpr const char* kLacksFini = "kavro_fake_pkg/Partial";  // no _Response__fini
  static constexpr const char* kFakeComplete = "kavro_fake_pkg/Complete";
};

std::string TypesupportLib(const std::string& package) {
  return "lib" + package + "__rosidl_typesupport_c.so";
}

// The three libraries of a package, in the order the registries open them.
std::vector<std::string> PackageLibs(const std::string& package) {
  return {TypesupportLib(package), "lib" + package + "__rosidl_typesupport_introspection_c.so",
          "lib" + package + "__rosidl_generator_c.so"};
}

using Files = std::vector<std::string>;

template <typename Case>
class RegistryLoadingTest : public ::testing::Test {
 protected:
  using Registry = typename Case::Registry;
  void SetUp() override { load_log::Clear(); }
  std::unique_ptr<Registry> registry = std::make_unique<Registry>(&load_log::Open);
};

using Cases = ::testing::Types<MessageCase, ServiceCase>;
TYPED_TEST_SUITE(RegistryLoadingTest, Cases);

TYPED_TEST(RegistryLoadingTest, ResolvesOnceAndHandsOutTheSameRecord) {
  const auto* first = this->registry->get(TypeParam::kFirst);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(load_log::Opened(), PackageLibs(TypeParam::kPackage));

  load_log::Clear();
  EXPECT_EQ(this->registry->get(TypeParam::kFirst), first);
  EXPECT_EQ(load_log::Opened(), Files{});
}

TYPED_TEST(RegistryLoadingTest, SecondTypeOfAPackageOpensNoLibrary) {
  const auto* first = this->registry->get(TypeParam::kFirst);
  ASSERT_NE(first, nullptr);
  load_log::Clear();

  const auto* second = this->registry->get(TypeParam::kSecond);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_NE(second->introspection, first->introspection);
  EXPECT_EQ(load_log::Opened(), Files{});
}

TYPED_TEST(RegistryLoadingTest, NamesRejectedBeforeAnyLoad) {
  // No "/", or a package part that is not a letter followed by letters,
  // digits and underscores: it would become part of a library file name. The
  // type part, which becomes part of symbol names, is held to the same rule.
  const std::string names[] = {
      TypeParam::kBare, "", "/String", "../std_msgs/String", "./x/String", "std-msgs/String",
      "1std_msgs/String", "_std_msgs/String", "std msgs/String", "std_msgs.so/String",
      "st\xc3\xa4_msgs/String", "/tmp/evil/String",
      // Only the registry's own middle word is a spelling of a type.
      TypeParam::kOtherKind, "std_msgs/action/String", "std_msgs/msg/msg/String",
      "std_srvs/srv/srv/SetBool", "std_msgs/msg/", "std_msgs/", "std_msgs/Str/ing",
      "std_msgs/Str-ing"};
  for (const auto& name : names) {
    EXPECT_EQ(this->registry->get(name), nullptr) << "name \"" << name << "\"";
    EXPECT_EQ(load_log::Opened(), Files{}) << "name \"" << name << "\"";
  }
}

// "pkg/Type" and "pkg/<msg|srv>/Type" are one type: one record, its libraries opened once,
// whichever spelling comes first.
TYPED_TEST(RegistryLoadingTest, BothSpellingsResolveToOneRecord) {
  const std::vector<std::vector<std::string>> orders = {
      {TypeParam::kFirst, TypeParam::kFolderForm, TypeParam::kFirst},
      {TypeParam::kFolderForm, TypeParam::kFirst, TypeParam::kFolderForm}};
  for (const auto& order : orders) {
    SCOPED_TRACE(order[0] + " first");
    load_log::Clear();
    auto registry = std::make_unique<typename TypeParam::Registry>(&load_log::Open);
    const auto* record = registry->get(order[0]);
    ASSERT_NE(record, nullptr);
    for (const auto& name : order) EXPECT_EQ(registry->get(name), record) << name;
    EXPECT_EQ(load_log::Opened(), PackageLibs(TypeParam::kPackage));
  }
}

TYPED_TEST(RegistryLoadingTest, AFailedTypeKeepsItsLibraryUntilDestruction) {
  const std::string typesupport = TypesupportLib(TypeParam::kPackage);
  ASSERT_FALSE(load_log::IsLoaded(typesupport)) << "an earlier test left it loaded";

  EXPECT_EQ(this->registry->get(TypeParam::kUnknownType), nullptr);
  EXPECT_EQ(load_log::Opened(), Files{typesupport});
  EXPECT_TRUE(load_log::IsLoaded(typesupport));

  // Kept in the registry: resolving a real type of the package does not open it again.
  ASSERT_NE(this->registry->get(TypeParam::kFirst), nullptr);
  Files expected = PackageLibs(TypeParam::kPackage);
  EXPECT_EQ(load_log::Opened(), expected);

  this->registry.reset();
  for (const auto& file : expected) EXPECT_FALSE(load_log::IsLoaded(file)) << file;
}

TYPED_TEST(RegistryLoadingTest, FailuresAreNotRemembered) {
  const std::string missing = TypesupportLib("kavro_missing_pkg");
  EXPECT_EQ(this->registry->get("kavro_missing_pkg/Thing"), nullptr);
  EXPECT_EQ(this->registry->get("kavro_missing_pkg/Thing"), nullptr);
  EXPECT_EQ(load_log::Opened(), (Files{missing, missing}));

  // A symbol missing from a loaded library: the library stays, the type does not.
  load_log::Clear();
  EXPECT_EQ(this->registry->get(TypeParam::kUnknownType), nullptr);
  EXPECT_EQ(this->registry->get(TypeParam::kUnknownType), nullptr);
  EXPECT_EQ(load_log::Opened(), Files{TypesupportLib(TypeParam::kPackage)});
}

TYPED_TEST(RegistryLoadingTest, MissingGeneratedFunctionFailsWithAllLibrariesKept) {
  const Files fake = PackageLibs("kavro_fake_pkg");
  EXPECT_EQ(this->registry->get(TypeParam::kLacksFini), nullptr);
  EXPECT_EQ(load_log::Opened(), fake);
  for (const auto& file : fake) EXPECT_TRUE(load_log::IsLoaded(file)) << file;

  // The package is otherwise sound: a type with all its functions resolves
  // from the libraries already held.
  EXPECT_NE(this->registry->get(TypeParam::kFakeComplete), nullptr);
  EXPECT_EQ(load_log::Opened(), fake);
}

TYPED_TEST(RegistryLoadingTest, ConcurrentCallsResolveEachTypeOnce) {
  const std::vector<std::string> names = {TypeParam::kFirst, TypeParam::kSecond,
                                          TypeParam::kOtherPackage};
  constexpr int kThreads = 8;
  using Record = decltype(this->registry->get(""));
  std::vector<std::vector<Record>> results(kThreads, std::vector<Record>(names.size()));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (size_t i = 0; i < names.size(); ++i) {
        const size_t k = (i + t) % names.size();  // threads start on different names
        results[t][k] = this->registry->get(names[k]);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (size_t k = 0; k < names.size(); ++k) {
    ASSERT_NE(results[0][k], nullptr) << names[k];
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(results[t][k], results[0][k]) << names[k];
  }
  const Files opened = load_log::Opened();
  const std::set<std::string> distinct(opened.begin(), opened.end());
  EXPECT_EQ(opened.size(), distinct.size()) << "a library was opened twice";
  EXPECT_EQ(distinct.size(), 6u);
}

}  // namespace
