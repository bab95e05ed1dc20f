// Every interface package's libraries open by bare file name through an
// executable's run path alone, each in a fresh process with no
// LD_LIBRARY_PATH: the libraries find the packages they depend on through
// their own run path.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

extern char** environ;

namespace {

// Runs the probe on one library; its exit status, or -1 when it had to be killed.
int RunProbe(const std::string& library) {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  std::string probe = KAVRO_DLOPEN_PROBE;
  std::vector<char*> argv = {probe.data(), const_cast<char*>(library.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, probe.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0) {
    return -2;
  }
  return kavro_test::EndChild(pid, std::chrono::seconds(20));
}

TEST(InterfaceLibraries, EveryPackageOpensByBareNameWithoutLibraryPath) {
  std::vector<std::string> packages;
  std::stringstream list(KAVRO_INTERFACE_PACKAGES);
  for (std::string package; std::getline(list, package, ',');) {
    if (!package.empty()) packages.push_back(package);
  }
  ASSERT_GE(packages.size(), 2u) << "no package list from the build";
  for (const auto& package : packages) {
    for (const char* kind :
         {"rosidl_generator_c", "rosidl_typesupport_introspection_c", "rosidl_typesupport_c"}) {
      const std::string library = "lib" + package + "__" + kind + ".so";
      EXPECT_EQ(RunProbe(library), 0) << library;
    }
  }
}

TEST(InterfaceLibraries, ProbeFailsForAMissingLibrary) {
  // Guards the check above against a probe that succeeds whatever it is given.
  EXPECT_EQ(RunProbe("libkavro_missing_pkg__rosidl_generator_c.so"), 1);
}

}  // namespace
