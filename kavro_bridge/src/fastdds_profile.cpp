/*
 * Works out whether Fast DDS should load an installed XML profile and, if so, names it in the
 * process environment. UseByDefault collects the inputs, Applies decides from them alone, and the
 * file is checked last. Since setenv alters process-wide state, call it before other threads read
 * the environment.
 */
#include "fastdds_profile.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "console.h"

namespace fastdds_profile {

namespace {

// Searching backwards from position 0 makes this a prefix test, so rmw_fastrtps_cpp and
// rmw_fastrtps_dynamic_cpp both match.
bool IsFastDds(const std::string& rmw) { return rmw.rfind("rmw_fastrtps", 0) == 0; }

[[maybe_unused]] std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

[[maybe_unused]] bool Exists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

bool Applies(const Environment& env) {
  const std::string& rmw =
      env.rmw_implementation.empty() ? env.default_middleware : env.rmw_implementation;
  return IsFastDds(rmw) && !env.profiles_file_set && !env.working_dir_profile &&
         !env.localhost_only;
}

std::string InstalledProfile() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  // readlink adds no terminator, so the length must come from n.
  std::string path(exe, static_cast<size_t>(n));
  const size_t bin = path.rfind('/');
  if (bin == std::string::npos) return "";
  // For /opt/k/bin/app this leaves /opt/k/bin; the next cut leaves /opt/k.
  path.erase(bin);  // <prefix>/bin
  const size_t prefix = path.rfind('/');
  if (prefix == std::string::npos) return "";
  return path.substr(0, prefix) + "/share/kavro_bridge/fastdds-frames.xml";
}

void UseByDefault(const std::string& profile) {
#ifdef KAVRO_DEFAULT_RMW
  Environment env;
  env.rmw_implementation = Variable("RMW_IMPLEMENTATION");
  env.default_middleware = KAVRO_DEFAULT_RMW;
  // Presence alone counts: a variable set to an empty string still blocks the profile, whereas an
  // empty RMW_IMPLEMENTATION counts as unset.
  env.profiles_file_set = std::getenv("FASTRTPS_DEFAULT_PROFILES_FILE") != nullptr;
  env.working_dir_profile = Exists("DEFAULT_FASTRTPS_PROFILES.xml");
  env.localhost_only = Variable("ROS_LOCALHOST_ONLY") == "1";
  if (!Applies(env)) return;
  if (profile.empty() || !Exists(profile)) {
    console::PrintLine("Fast DDS: no profile given and the bridge's (" + profile +
                       ") is missing; camera frames cross in 64 KB pieces");
    return;
  }
  setenv("FASTRTPS_DEFAULT_PROFILES_FILE", profile.c_str(), 1);
  console::PrintLine("Fast DDS: no profile given; the bridge's for camera frames: " + profile);
#else
  (void)profile;
#endif
}

}  // namespace fastdds_profile
