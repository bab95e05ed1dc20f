// The platform layer's standard interface packages against the ROS 2 releases':
// for every type of every package, the member tables the own build generates
// (names, type ids, array and sequence shapes, bounds, offsets, nested types,
// default values after init) and its rosidl_typesupport_c getters equal those of
// the installed Humble's and Jazzy's libraries. Each side is read by
// kavro_member_tables_dump in a process of its own (the three builds' libraries
// have the same names), against that side's rosidl headers. A type an
// installation has and the own build lacks fails; a package or type the own
// build has and an installation lacks is named in the test's output. Where the
// releases define a type differently (the package's <release>/ folders), the
// own build follows KAVRO_INTERFACES_RELEASE: such a type must equal that
// release's and is only named for the other.
//
// And the action type supports of the own build: each is made of the action's
// own services and feedback message and action_msgs' cancel service and status.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <rosidl_runtime_c/action_type_support_struct.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>
#include <rosidl_typesupport_introspection_c/service_introspection.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> items;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, separator);) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

struct Dump {
  int status = -1;
  std::string output;
  std::map<std::string, std::string> types;  // "pkg/msg/Name" -> its lines
};

// Runs the dump tool on one package in a fresh process; `library_path` is the
// process's LD_LIBRARY_PATH ("": none).
Dump RunDump(const std::string& tool, const std::string& library_path, const fs::path& lib_dir,
             const fs::path& idl_dir, const std::string& package) {
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "LD_LIBRARY_PATH"};
  if (!library_path.empty()) argv.push_back("LD_LIBRARY_PATH=" + library_path);
  argv.insert(argv.end(), {tool, lib_dir.string(), idl_dir.string(), package});
  const kavro_test::RosResult run = kavro_test::RunToEnd(argv, 60s);
  Dump dump;
  dump.status = run.code;
  dump.output = run.output;
  std::string* current = nullptr;
  std::stringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("type ", 0) == 0) {
      current = &dump.types[line.substr(5)];
    } else if (current != nullptr) {
      *current += line + "\n";
    }
  }
  return dump;
}

fs::path OwnIdlDir(const std::string& package) {
  return fs::path(KAVRO_INTERFACES_BINARY_DIR) / package / "idl" / package;
}

// Types whose definition differs between releases: those of the packages'
// <release>/ folders (a service's request and response with it), and every
// type that nests one of them, as the own build's tables show.
std::vector<std::string> ReleaseSpecificTypes(const std::map<std::string, std::string>& own) {
  std::vector<std::string> types;
  for (const auto& type : Split(KAVRO_RELEASE_SPECIFIC_TYPES, ',')) {
    types.insert(types.end(), {type, type + "_Request", type + "_Response"});
  }
  for (bool grown = true; grown;) {
    grown = false;
    for (const auto& [type, lines] : own) {
      if (std::find(types.begin(), types.end(), type) != types.end()) continue;
      for (size_t i = 0; i < types.size(); ++i) {
        if (lines.find(" nested " + types[i] + " ") != std::string::npos) {
          types.push_back(type);
          grown = true;
          break;
        }
      }
    }
  }
  return types;
}

// Compares every standard package of the own build with the installation at `prefix`.
void CompareWithInstallation(const std::string& release, const fs::path& prefix,
                             const std::string& tool) {
  std::map<std::string, std::string> own;
  const std::vector<std::string> packages = Split(KAVRO_STANDARD_INTERFACE_PACKAGES, ',');
  for (const auto& package : packages) {
    const Dump dump =
        RunDump(KAVRO_MEMBER_TABLES_DUMP, "", KAVRO_OWN_LIBRARY_DIR, OwnIdlDir(package), package);
    ASSERT_EQ(dump.status, 0) << package << ": " << dump.output;
    ASSERT_FALSE(dump.types.empty()) << package << ": " << dump.output;
    own.insert(dump.types.begin(), dump.types.end());
  }
  const bool followed = release == KAVRO_INTERFACES_RELEASE;
  const std::vector<std::string> release_specific = ReleaseSpecificTypes(own);

  std::vector<std::string> not_installed, only_here, as_other_release;
  size_t compared = 0;
  for (const auto& package : packages) {
    SCOPED_TRACE(package);
    const fs::path share = prefix / "share" / package;
    if (!fs::exists(share)) {
      not_installed.push_back(package);
      continue;
    }
    const fs::path lib = prefix / "lib";
    const Dump theirs = RunDump(tool, lib.string(), lib, share, package);
    ASSERT_EQ(theirs.status, 0) << release << ": " << theirs.output;
    for (const auto& [type, lines] : theirs.types) {
      const auto mine = own.find(type);
      if (mine == own.end()) {
        ADD_FAILURE() << release << " has " << type << ", the own build does not";
        continue;
      }
      const bool specific = std::find(release_specific.begin(), release_specific.end(), type) !=
                            release_specific.end();
      if (!followed && specific) {
        if (mine->second != lines) as_other_release.push_back(type);
        continue;
      }
      EXPECT_EQ(mine->second, lines) << type << ": the own build (left) and " << release;
      ++compared;
    }
    const std::string prefix_of_package = package + "/";
    for (const auto& entry : own) {
      if (entry.first.rfind(prefix_of_package, 0) == 0 && theirs.types.count(entry.first) == 0) {
        only_here.push_back(entry.first);
      }
    }
  }
  auto joined = [](const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += " " + item;
    return text.empty() ? std::string(" none") : text;
  };
  std::printf(
      "%s: %zu types equal; packages not installed there:%s; types only in the own "
      "build:%s; types as %s defines them:%s\n",
      release.c_str(), compared, joined(not_installed).c_str(), joined(only_here).c_str(),
      KAVRO_INTERFACES_RELEASE, joined(as_other_release).c_str());
  std::fflush(stdout);
  // Both installations checked here have most of the packages.
  EXPECT_GE(compared, 200u);
}

TEST(StandardInterfaces, MemberTablesEqualHumbles) {
  if (std::string(KAVRO_HUMBLE_PREFIX).empty()) {
    GTEST_SKIP() << "no ROS 2 Humble installation was found when the build was configured";
  }
  CompareWithInstallation("humble", KAVRO_HUMBLE_PREFIX, KAVRO_MEMBER_TABLES_DUMP);
}

TEST(StandardInterfaces, MemberTablesEqualJazzys) {
  if (std::string(KAVRO_JAZZY_PREFIX).empty()) {
    GTEST_SKIP() << "no ROS 2 Jazzy installation was found when the build was configured";
  }
  CompareWithInstallation("jazzy", KAVRO_JAZZY_PREFIX, KAVRO_MEMBER_TABLES_DUMP_JAZZY);
}

// The comparison sees a difference: two types of the own build, one of them
// given the other's lines, are told apart.
TEST(StandardInterfaces, DumpTellsTypesApart) {
  const Dump own = RunDump(KAVRO_MEMBER_TABLES_DUMP, "", KAVRO_OWN_LIBRARY_DIR,
                           OwnIdlDir("nav_msgs"), "nav_msgs");
  ASSERT_EQ(own.status, 0) << own.output;
  ASSERT_EQ(own.types.count("nav_msgs/msg/Odometry"), 1u) << own.output;
  const std::string& odometry = own.types.at("nav_msgs/msg/Odometry");
  EXPECT_NE(odometry.find("  member child_frame_id type 16 string_bound 0 array 0"),
            std::string::npos)
      << odometry;
  EXPECT_NE(odometry.find("nested geometry_msgs/msg/PoseWithCovariance"), std::string::npos)
      << odometry;
  EXPECT_NE(odometry.find("  value pose.covariance.size = 36\n"), std::string::npos) << odometry;
  EXPECT_NE(odometry, own.types.at("nav_msgs/msg/OccupancyGrid"));
  // A package without libraries is a failed dump, not an empty one.
  const Dump none = RunDump(KAVRO_MEMBER_TABLES_DUMP, "", KAVRO_OWN_LIBRARY_DIR,
                            OwnIdlDir("nav_msgs"), "kavro_no_such_msgs");
  EXPECT_EQ(none.status, 3) << none.output;
}

// The own build's rosidl_typesupport_c getters hand out the introspection handles.
constexpr char kIntrospection[] = "rosidl_typesupport_introspection_c";

std::string ServiceName(const rosidl_service_type_support_t* support) {
  if (support == nullptr || std::strcmp(support->typesupport_identifier, kIntrospection) != 0) {
    return "(none)";
  }
  const auto* s =
      static_cast<const rosidl_typesupport_introspection_c__ServiceMembers*>(support->data);
  return std::string(s->service_namespace_) + "::" + s->service_name_;
}

std::string MessageName(const rosidl_message_type_support_t* support) {
  if (support == nullptr || std::strcmp(support->typesupport_identifier, kIntrospection) != 0) {
    return "(none)";
  }
  const auto* m =
      static_cast<const rosidl_typesupport_introspection_c__MessageMembers*>(support->data);
  return std::string(m->message_namespace_) + "::" + m->message_name_;
}

TEST(StandardInterfaces, ActionTypeSupportsAreMadeOfTheirParts) {
  struct Case {
    const char* package;
    const char* action;
  };
  for (const Case& c :
       {Case{"example_interfaces", "Fibonacci"}, Case{"tf2_msgs", "LookupTransform"}}) {
    SCOPED_TRACE(c.action);
    const std::string library = std::string("lib") + c.package + "__rosidl_typesupport_c.so";
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto getter = reinterpret_cast<const rosidl_action_type_support_t* (*)()>(
        dlsym(handle, (std::string("rosidl_typesupport_c__get_action_type_support_handle__") +
                       c.package + "__action__" + c.action)
                          .c_str()));
    ASSERT_NE(getter, nullptr);
    const rosidl_action_type_support_t* action = getter();
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(getter(), action);
    const std::string ns = std::string(c.package) + "__action::" + c.action;
    EXPECT_EQ(ServiceName(action->goal_service_type_support), ns + "_SendGoal");
    EXPECT_EQ(ServiceName(action->result_service_type_support), ns + "_GetResult");
    EXPECT_EQ(ServiceName(action->cancel_service_type_support), "action_msgs__srv::CancelGoal");
    EXPECT_EQ(MessageName(action->feedback_message_type_support), ns + "_FeedbackMessage");
    EXPECT_EQ(MessageName(action->status_message_type_support),
              "action_msgs__msg::GoalStatusArray");
    dlclose(handle);
  }
}

}  // namespace
