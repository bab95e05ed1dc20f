// The build option KAVRO_INTERFACE_PATHS as a user gives it: interface packages
// in folders outside the source tree (written by the test), the bridge's
// project configured on them in a build folder of its own. Packages at any
// depth are found, generated after the packages they depend on (package.xml
// or a field type), and built; a folder the build cannot use stops the
// configuration with a line that says why.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e_util.h"

namespace {

using namespace std::chrono_literals;
using kavro_test::RunToEnd;
using Outcome = kavro_test::RosResult;
namespace fs = std::filesystem;

// `text` with every run of spaces and line ends made one space: CMake wraps its error lines.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (!space) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  return out;
}

// A package folder: package.xml naming `name` with `depends`, and files (relative path, text).
void WritePackage(const fs::path& dir, const std::string& name,
                  const std::vector<std::string>& depends,
                  const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(dir);
  std::ofstream xml(dir / "package.xml");
  xml << "<?xml version=\"1.0\"?>\n<package format=\"3\">\n  <name>" << name
      << "</name>\n  <version>0.0.1</version>\n  <description>test</description>\n"
         "  <maintainer email=\"kavro@example.com\">kavro</maintainer>\n"
         "  <license>Apache-2.0</license>\n"
         "  <buildtool_depend>rosidl_default_generators</buildtool_depend>\n";
  for (const auto& d : depends) xml << "  <depend>" << d << "</depend>\n";
  xml << "  <member_of_group>rosidl_interface_packages</member_of_group>\n</package>\n";
  for (const auto& [path, text] : files) {
    fs::create_directories((dir / path).parent_path());
    std::ofstream(dir / path) << text;
  }
}

class InterfacePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("kavro_interface_paths_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  Outcome Configure(const std::string& paths) {
    return RunToEnd({KAVRO_CMAKE, "-S", KAVRO_PROJECT_SOURCE_DIR, "-B", (root_ / "build").string(),
                     "-G", "Ninja", "-DKAVRO_BUILD_TESTS=OFF", "-DKAVRO_BUILD_BENCH=OFF",
                     "-DKAVRO_INTERFACE_PATHS=" + paths},
                    120s);
  }

  fs::path root_;
};

TEST_F(InterfacePathsTest, PackagesOfSeveralFoldersBuildInDependencyOrder) {
  const fs::path a = root_ / "a", b = root_ / "b";
  // kavro_opt_msgs sorts first and sits deeper, yet needs kavro_opt_units (package.xml);
  // kavro_opt_more, in the second folder, names neither in its package.xml.
  WritePackage(a / "units", "kavro_opt_units", {"builtin_interfaces"},
               {{"msg/Level.msg", "builtin_interfaces/Time stamp\nfloat32 value 0.5\n"}});
  WritePackage(
      a / "x" / "y" / "kavro_opt_msgs", "kavro_opt_msgs", {"kavro_opt_units"},
      {{"msg/Report.msg", "kavro_opt_units/Level[] levels\ngeometry_msgs/Point where\n"},
       {"action/Climb.action", "float64 height\n---\nbool done\n---\nkavro_opt_units/Level at\n"}});
  WritePackage(b / "kavro_opt_more", "kavro_opt_more", {},
               {{"srv/Ask.srv", "kavro_opt_msgs/Report report\n---\nstring answer\n"}});
  const Outcome configured = Configure(a.string() + ";" + b.string());
  ASSERT_EQ(configured.code, 0) << configured.output;
  const size_t units = configured.output.find("interface package kavro_opt_units from");
  const size_t msgs = configured.output.find("interface package kavro_opt_msgs from");
  const size_t more = configured.output.find("interface package kavro_opt_more from");
  ASSERT_NE(units, std::string::npos) << configured.output;
  ASSERT_NE(msgs, std::string::npos) << configured.output;
  ASSERT_NE(more, std::string::npos) << configured.output;
  EXPECT_LT(units, msgs);
  EXPECT_LT(msgs, more);
  EXPECT_NE(configured.output.find("kavro_opt_more from " + (b / "kavro_opt_more").string() +
                                   " (depends on: kavro_opt_msgs)"),
            std::string::npos)
      << configured.output;

  const Outcome built =
      RunToEnd({KAVRO_CMAKE, "--build", (root_ / "build").string(), "--target",
                "kavro_opt_more__rosidl_typesupport_c", "kavro_opt_msgs__rosidl_typesupport_c"},
               280s);
  ASSERT_EQ(built.code, 0) << built.output;
  for (const char* library : {"libkavro_opt_units__rosidl_typesupport_introspection_c.so",
                              "libkavro_opt_msgs__rosidl_typesupport_c.so",
                              "libkavro_opt_more__rosidl_typesupport_c.so"}) {
    EXPECT_TRUE(fs::exists(root_ / "build" / "lib" / library)) << library;
  }
}

TEST_F(InterfacePathsTest, AFolderTheBuildCannotUseStopsTheConfiguration) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> packages;  // name, depends
    const char* file;        // each package's one definition
    const char* definition;  // its text
    const char* expected;
  };
  const Case cases[] = {
      {"unknown package",
       {{"kavro_opt_a", {}}},
       "msg/Item.msg",
       "nowhere_msgs/Thing thing\n",
       "uses types of nowhere_msgs, which this build does not carry"},
      {"circle",
       {{"kavro_opt_a", {"kavro_opt_b"}}, {"kavro_opt_b", {"kavro_opt_a"}}},
       "msg/Item.msg",
       "int32 x\n",
       "depend on each other in a circle"},
      {"bad name",
       {{"Kavro-Opt", {}}},
       "msg/Item.msg",
       "int32 x\n",
       "names the package 'Kavro-Opt'"},
      {"standard name",
       {{"std_msgs", {}}},
       "msg/Item.msg",
       "int32 x\n",
       "the interface package std_msgs in "},
      {"bad interface name",
       {{"kavro_opt_a", {}}},
       "srv/set-mode.srv",
       "int32 x\n---\n",
       "an interface's name is a letter in upper case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / c.name;
    for (const auto& [name, depends] : c.packages) {
      WritePackage(folder / name, name, depends, {{c.file, c.definition}});
    }
    const Outcome configured = Configure(folder.string());
    EXPECT_NE(configured.code, 0) << configured.output;
    EXPECT_NE(OneLine(configured.output).find(c.expected), std::string::npos) << configured.output;
    fs::remove_all(root_ / "build");
  }
  const Outcome missing = Configure((root_ / "no_such_folder").string());
  EXPECT_NE(missing.code, 0) << missing.output;
  EXPECT_NE(OneLine(missing.output).find("no_such_folder does not exist"), std::string::npos)
      << missing.output;
}

}  // namespace
