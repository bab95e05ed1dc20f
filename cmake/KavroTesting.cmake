# Test helpers.
#
# Every test runs with DDS kept on loopback and a DDS domain of its own, so
# tests that ctest runs in parallel never see each other's traffic.

set_property(GLOBAL PROPERTY KAVRO_NEXT_DOMAIN 11)

# kavro_next_domain(<out-var>): a domain id no other test of this build uses.
function(kavro_next_domain out)
  get_property(d GLOBAL PROPERTY KAVRO_NEXT_DOMAIN)
  math(EXPR n "${d} + 1")
  if(n GREATER 220)
    message(FATAL_ERROR "kavro: ran out of DDS domain ids for tests")
  endif()
  set_property(GLOBAL PROPERTY KAVRO_NEXT_DOMAIN ${n})
  set(${out} ${d} PARENT_SCOPE)
endfunction()

# kavro_test_environment(<test-name>): sets the loopback-only DDS environment.
function(kavro_test_environment name)
  kavro_next_domain(domain)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
    "ROS_LOCALHOST_ONLY=1" "ROS_DOMAIN_ID=${domain}")
endfunction()

# kavro_gtest(<name> SOURCES ... [LIBS ...] [TIMEOUT s] [LABELS ...])
# Builds one Google Test executable and registers it as one ctest test.
function(kavro_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  kavro_target_flags(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  kavro_test_environment(${name})
endfunction()
