# Test helpers.
#
# Every test runs with DDS kept on loopback and a DDS domain of its own, so
# tests that ctest runs in parallel never see each other's traffic.

# Domain ids run from a base drawn from the build folder's path, so test runs
# of two build folders at once (a sanitizer build beside the normal one) are
# unlikely to share domains either. They stay within 1..100: the ports of a
# domain above about 101 (7400 + 250 x id + ...) lie in the kernel's range of
# ephemeral ports (32768 and up), where any socket bound to port 0 (Fast DDS's
# sending sockets among them) may get one and then receive another domain's
# discovery traffic.
string(MD5 kavro_build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${kavro_build_hash}" 0 4 kavro_build_hash)
math(EXPR kavro_domain_base "0x${kavro_build_hash} % 100 + 1")
# KAVRO_DOMAIN_BASE (1..100) sets the first id instead, for builds that must keep apart for sure.
set(KAVRO_DOMAIN_BASE "" CACHE STRING "First DDS domain id of this build's tests (empty: from the build path)")
if(NOT KAVRO_DOMAIN_BASE STREQUAL "")
  if(NOT KAVRO_DOMAIN_BASE MATCHES "^[0-9]+$" OR KAVRO_DOMAIN_BASE LESS 1 OR KAVRO_DOMAIN_BASE GREATER 100)
    message(FATAL_ERROR "KAVRO_DOMAIN_BASE must be a number from 1 to 100, not '${KAVRO_DOMAIN_BASE}'")
  endif()
  set(kavro_domain_base ${KAVRO_DOMAIN_BASE})
endif()
set_property(GLOBAL PROPERTY KAVRO_DOMAIN_COUNT 0)

# kavro_next_domain(<out-var>): a domain id no other test of this build uses
# (ids stay within 1..100, below the ephemeral ports).
function(kavro_next_domain out)
  get_property(count GLOBAL PROPERTY KAVRO_DOMAIN_COUNT)
  if(count GREATER_EQUAL 100)
    message(FATAL_ERROR "kavro: ran out of DDS domain ids for tests")
  endif()
  math(EXPR next "${count} + 1")
  set_property(GLOBAL PROPERTY KAVRO_DOMAIN_COUNT ${next})
  math(EXPR d "(${kavro_domain_base} + ${count} - 1) % 100 + 1")
  set(${out} ${d} PARENT_SCOPE)
endfunction()

# Loopback for a ROS 2 installation's rmw_cyclonedds_cpp: a Cyclone DDS
# configuration on the lo interface, unicast to 127.0.0.1. That middleware
# refuses ROS_LOCALHOST_ONLY=1 beside a configuration that names an interface,
# so there the variable stays unset. The platform layer honours the same file.
set(KAVRO_CYCLONEDDS_URI "file://${PROJECT_SOURCE_DIR}/tests/ros2/cyclonedds-lo.xml" CACHE STRING
    "Cyclone DDS configuration (CYCLONEDDS_URI) of tests on a ROS 2 installation")
if(NOT "$ENV{CYCLONEDDS_URI}" STREQUAL "")
  set_property(CACHE KAVRO_CYCLONEDDS_URI PROPERTY VALUE "$ENV{CYCLONEDDS_URI}")
endif()

# Loopback for Fast DDS (rmw_fastrtps_cpp, rmw_fastrtps_dynamic_cpp, in either build's peers):
# a profile with UDP on 127.0.0.1 and shared memory, unicast discovery. Each middleware reads
# only its own file, so both are always set.
set(KAVRO_FASTDDS_PROFILE "${PROJECT_SOURCE_DIR}/tests/ros2/fastdds-lo.xml" CACHE FILEPATH
    "Fast DDS profile (FASTRTPS_DEFAULT_PROFILES_FILE) of tests with Fast DDS processes")

# The middlewares every suite that opens an rcl context runs on, the first under the suite's
# own name, each further one as <suite>__<middleware> with the label <middleware>, as ROS 2's
# own packages register a test per middleware: in a build on a ROS 2 installation each
# middleware it has; the platform layer is on Cyclone DDS alone.
set(kavro_test_middlewares rmw_cyclonedds_cpp)
if(KAVRO_HAVE_ROS2)
  get_filename_component(kavro_rmw_prefix "${rcl_DIR}/../../.." ABSOLUTE)
  foreach(rmw rmw_fastrtps_cpp rmw_fastrtps_dynamic_cpp)
    if(EXISTS "${kavro_rmw_prefix}/lib/lib${rmw}.so")
      list(APPEND kavro_test_middlewares ${rmw})
    endif()
  endforeach()
  message(STATUS "kavro: tests run on ${kavro_test_middlewares}")
endif()
# Suites that open no rcl context: they run once.
set(kavro_middleware_free_tests support_process_test codec_gzip_test codec_message_test
    codec_reader_reuse_test codec_service_test codec_parallel_inflate_test common_library_test
    introspection_core_test node_qos_rules_test node_decode_pool_test params_overrides_test
    protocol_sim_test link_client_test link_tls_probe_test tools_yaml_test
    types_registry_loading_test ros2_fastdds_profile_test)
# Suites about type support (every field kind through the middleware's own type support, the
# service type supports, types loaded by name): they also run on rmw_fastrtps_dynamic_cpp,
# which serialises through the introspection tables instead of generated code.
set(kavro_type_support_tests ros2_kinds_test interop_rcl_test tools_kavro_ros_test
    e2e_services_test)

# kavro_test_on_middlewares(<test-name>): the further middlewares' copies of a test, with the
# same command, timeout, labels and environment but a DDS domain of their own (middlewares
# meet on one domain). Deferred to the end of the folder, after its own set_property calls.
function(kavro_test_on_middlewares name)
  if(name IN_LIST kavro_middleware_free_tests)
    return()
  endif()
  list(GET kavro_test_middlewares 0 first)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "RMW_IMPLEMENTATION=${first}")
  set_property(TEST ${name} APPEND PROPERTY LABELS ${first})
  get_test_property(${name} ENVIRONMENT environment)
  get_test_property(${name} ENVIRONMENT_MODIFICATION modification)
  get_test_property(${name} TIMEOUT timeout)
  get_test_property(${name} LABELS labels)
  list(FILTER environment EXCLUDE REGEX "^(ROS_DOMAIN_ID|RMW_IMPLEMENTATION)=")
  list(FILTER labels EXCLUDE REGEX "^rmw_")
  set(further ${kavro_test_middlewares})
  list(REMOVE_AT further 0)
  foreach(rmw ${further})
    if(rmw STREQUAL "rmw_fastrtps_dynamic_cpp" AND NOT name IN_LIST kavro_type_support_tests)
      continue()
    endif()
    set(copy ${name}__${rmw})
    add_test(NAME ${copy} COMMAND ${name})
    kavro_next_domain(domain)
    set_tests_properties(${copy} PROPERTIES TIMEOUT ${timeout} LABELS "${labels};${rmw}"
      ENVIRONMENT "${environment};ROS_DOMAIN_ID=${domain};RMW_IMPLEMENTATION=${rmw}")
    if(modification)
      set_tests_properties(${copy} PROPERTIES ENVIRONMENT_MODIFICATION "${modification}")
    endif()
  endforeach()
endfunction()

# kavro_test_environment(<test-name>): sets the loopback-only DDS environment.
function(kavro_test_environment name)
  kavro_next_domain(domain)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "ROS_DOMAIN_ID=${domain}")
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION
    "FASTRTPS_DEFAULT_PROFILES_FILE=set:${KAVRO_FASTDDS_PROFILE}")
  if(KAVRO_HAVE_ROS2)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "ROS_LOCALHOST_ONLY=unset:" "CYCLONEDDS_URI=set:${KAVRO_CYCLONEDDS_URI}")
    # A deferred call's arguments are read when it runs: the name goes in as text now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL kavro_test_on_middlewares [[${name}]])")
  else()
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "ROS_LOCALHOST_ONLY=1")
    # The platform layer's dialect follows ROS_DISTRO; tests choose it themselves.
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION "ROS_DISTRO=unset:")
  endif()
endfunction()

add_custom_target(kavro_unit_tests)

# kavro_gtest(<name> SOURCES ... [LIBS ...] [TIMEOUT s] [LABELS ...] [UNIT])
# Builds one Google Test executable, linked with the shared test support (kavro_test_support),
# and registers it as one ctest test.
# UNIT marks a suite that tests code linked into the test process itself (a bridge or a ROS 2
# program started beside it would escape a sanitizer): it gets the label `unit`, and the target kavro_unit_tests
# builds every such suite, so a sanitizer build can build and run exactly these with
# `--target kavro_unit_tests` and `ctest -L unit`.
function(kavro_gtest name)
  cmake_parse_arguments(T "UNIT" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  kavro_target_flags(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kavro_test_support GTest::gtest GTest::gmock
                                        GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_UNIT)
    list(APPEND T_LABELS unit)
    add_dependencies(kavro_unit_tests ${name})
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  kavro_test_environment(${name})
  if(KAVRO_SANITIZE STREQUAL "thread")
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  elseif(KAVRO_SANITIZE STREQUAL "address")
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  endif()
endfunction()

# kavro_ros2_test(<name> SOURCES ... [LIBS ...] [TIMEOUT s] [SETUP setup.bash] [DISTRO d]
#                 [DEFINITIONS ...])
# A test that runs the bridge, the stand-in or kavro_ros beside real programs of a ROS 2
# installation (SETUP, by default KAVRO_ROS2_SETUP, given to the test as KAVRO_ROS2_SETUP). Everything meets on the loopback Cyclone DDS configuration
# with ROS_LOCALHOST_ONLY unset, the platform layer speaks the installation's dialect (DISTRO,
# by default that installation's), and Python and rcutils write their lines unbuffered so that
# the test sees them as they come.
function(kavro_ros2_test name)
  cmake_parse_arguments(T "" "TIMEOUT;SETUP;DISTRO" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  if(NOT T_SETUP)
    set(T_SETUP "${KAVRO_ROS2_SETUP}")
  endif()
  if(NOT T_DISTRO)
    set(T_DISTRO "${kavro_ros2_distro}")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 240)
  endif()
  kavro_gtest(${name} SOURCES ${T_SOURCES} LIBS kavro_e2e_process ${T_LIBS} TIMEOUT ${T_TIMEOUT}
              LABELS e2e ros2)
  target_compile_definitions(${name} PRIVATE KAVRO_ROS2_SETUP="${T_SETUP}" ${T_DEFINITIONS})
  add_dependencies(${name} kavro_bridge kavro_sim kavro_ros kavro_interfaces)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
    "PYTHONUNBUFFERED=1" "RCUTILS_LOGGING_BUFFERED_STREAM=0")
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION
    "ROS_LOCALHOST_ONLY=unset:" "CYCLONEDDS_URI=set:${KAVRO_CYCLONEDDS_URI}"
    "ROS_DISTRO=set:${T_DISTRO}")
endfunction()
