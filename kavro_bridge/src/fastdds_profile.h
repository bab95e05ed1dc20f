// The bridge's Fast DDS profile for camera frames, taken where the user gives none.
//
// On Fast DDS a writer's samples go to readers on the same host through its participant's
// shared-memory segment, 512 KB by default: less than one 1080p frame (6 MB). With the bridge's
// profile (config/fastdds-frames.xml, a 64 MB segment) 1080p frames at 30/s reach a C++ reader
// in 21.5 ms p50 (27 ms p99) instead of 31 ms (149 ms), lossless to 120/s (docs/transport.md,
// kavro_camera_bench). A reader needs nothing for it. The choice
// is made before rcl starts, as Fast DDS reads its profile then, and only where it changes
// nothing the user chose: the middleware is Fast DDS (RMW_IMPLEMENTATION, or the installation's
// default where it is unset), no profile is given (FASTRTPS_DEFAULT_PROFILES_FILE unset, no
// DEFAULT_FASTRTPS_PROFILES.xml in the working directory) and ROS_LOCALHOST_ONLY is not "1"
// (there the middleware sets its transports itself).
#pragma once

#include <string>

namespace fastdds_profile {

struct Environment {
  std::string rmw_implementation;    // RMW_IMPLEMENTATION, "" when unset
  std::string default_middleware;    // the installation's default middleware
  bool profiles_file_set = false;    // FASTRTPS_DEFAULT_PROFILES_FILE is set
  bool working_dir_profile = false;  // ./DEFAULT_FASTRTPS_PROFILES.xml exists
  bool localhost_only = false;       // ROS_LOCALHOST_ONLY=1
};

// Whether the bridge's profile is taken in `env`.
bool Applies(const Environment& env);

// Reads the process's environment; where the profile applies and `profile` (the installed
// file) exists, sets FASTRTPS_DEFAULT_PROFILES_FILE to it and prints one line saying so.
// Before rcl is initialised. Does nothing in a build without Fast DDS.
void UseByDefault(const std::string& profile);

// The installed profile beside the running program: <prefix>/share/kavro_bridge/ for the
// program in <prefix>/bin.
std::string InstalledProfile();

}  // namespace fastdds_profile
