// Observation of library loads: a loader that records every file name the
// registries ask for, and a check of what the process has mapped.
#pragma once

#include <string>
#include <vector>

namespace load_log {

// Records `file`, then opens it with dlopen. Pass it to a registry's constructor.
void* Open(const char* file, int flags);
// File names recorded since the last Clear(), in order.
std::vector<std::string> Opened();
void Clear();

// Whether a library of that file name is mapped into the process now.
bool IsLoaded(const std::string& file_name);

}  // namespace load_log
