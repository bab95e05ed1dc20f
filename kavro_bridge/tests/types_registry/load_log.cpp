/*
 * Keeps one process-wide, mutex-guarded list of the file names passed to the loader, and
 * separately asks the dynamic linker what is mapped.
 */
#include "load_log.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <mutex>

namespace load_log {
namespace {

std::mutex log_mutex;
std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}

}  // namespace

void* Open(const char* file, int flags) {
  {
    // The lock ends with this block, so library constructors run by dlopen do not execute under
    // it. Recording first also lists opens that fail.
    std::lock_guard<std::mutex> lock(log_mutex);
    Log().emplace_back(file);
  }
  return dlopen(file, flags);
}

std::vector<std::string> Opened() {
  std::lock_guard<std::mutex> lock(log_mutex);
  return Log();
}

void Clear() {
  std::lock_guard<std::mutex> lock(log_mutex);
  Log().clear();
}

bool IsLoaded(const std::string& file_name) {
  struct Search {
    const std::string* name;
    bool found;
  } search{&file_name, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        const char* path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        // Compares only the part after the last slash: /opt/lib/libx.so matches libx.so.
        const char* base = std::strrchr(path, '/');
        base = base != nullptr ? base + 1 : path;
        if (*s->name == base) s->found = true;
        return s->found ? 1 : 0;
      },
      &search);
  return search.found;
}

}  // namespace load_log
