#pragma once

#include <cstdint>
#include <string>

namespace string_helper {

// printf-style formatting into a string of any length. Returns the empty
// string when formatting fails; the result ends at the first NUL produced.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace string_helper

// Blocks the calling thread for `milliseconds`; zero or less returns at once.
void common_sleep(int32_t milliseconds);
