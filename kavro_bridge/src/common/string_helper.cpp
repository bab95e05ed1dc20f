#include "string_helper.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace string_helper {

std::string format(const char* fmt, ...) {
  std::string result;
  char* buffer = nullptr;
  va_list args;
  va_start(args, fmt);
  const int n = vasprintf(&buffer, fmt, args);
  va_end(args);
  if (n == -1) {
    return result;
  }
  result = buffer;  // stops at the first NUL, as a C string does
  free(buffer);
  return result;
}

}  // namespace string_helper

void common_sleep(int32_t milliseconds) {
  if (milliseconds <= 0) {
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
