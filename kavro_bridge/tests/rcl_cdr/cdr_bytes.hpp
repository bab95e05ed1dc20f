// Byte comparison helpers shared by the CDR tests.
#ifndef KAVRO_TESTS_RCL_CDR_CDR_BYTES_HPP_
#define KAVRO_TESTS_RCL_CDR_CDR_BYTES_HPP_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cdr_test {

// Passes when the two byte strings are equal; otherwise names the first offset where they
// differ (or the length mismatch) with a few bytes of each side from there.
inline ::testing::AssertionResult SameBytes(const std::vector<uint8_t>& expected,
                                            const std::vector<uint8_t>& actual) {
  const size_t n = expected.size() < actual.size() ? expected.size() : actual.size();
  size_t at = 0;
  while (at < n && expected[at] == actual[at]) ++at;
  if (at == n && expected.size() == actual.size()) return ::testing::AssertionSuccess();
  auto dump = [at](const std::vector<uint8_t>& v) {
    std::string s;
    char buf[4];
    for (size_t i = at; i < v.size() && i < at + 8; ++i) {
      std::snprintf(buf, sizeof buf, "%02x ", v[i]);
      s += buf;
    }
    return s.empty() ? std::string("(end)") : s;
  };
  return ::testing::AssertionFailure()
         << "first difference at byte " << at << " (sizes " << expected.size() << " expected, "
         << actual.size() << " actual): expected " << dump(expected) << "| actual " << dump(actual);
}

}  // namespace cdr_test

#endif  // KAVRO_TESTS_RCL_CDR_CDR_BYTES_HPP_
