# The bridge built on the platform layer's rcl, in Jazzy's DDS dialect (ROS_DISTRO=jazzy),
# against real programs of a ROS 2 Jazzy installation. On a ROS 2 installation's rcl the
# bridge speaks that installation's dialect, so the test belongs to the platform layer's build.
set(KAVRO_JAZZY_SETUP /opt/ros/jazzy/setup.bash CACHE FILEPATH
    "setup.bash of the ROS 2 Jazzy installation the Jazzy interop test talks to")
if(KAVRO_HAVE_ROS2)
  return()
endif()
if(NOT EXISTS "${KAVRO_JAZZY_SETUP}")
  message(STATUS "kavro: no ROS 2 Jazzy at ${KAVRO_JAZZY_SETUP}; Jazzy interop test skipped")
  return()
endif()

get_filename_component(kavro_jazzy_prefix "${KAVRO_JAZZY_SETUP}" DIRECTORY)

# Jazzy's rmw_cyclonedds_cpp refuses ROS_LOCALHOST_ONLY beside a configuration naming an
# interface: everyone meets on the loopback configuration instead.
kavro_ros2_test(ros2_jazzy_interop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/jazzy_interop_test.cpp
  LIBS yaml-cpp SETUP "${KAVRO_JAZZY_SETUP}" DISTRO jazzy
  DEFINITIONS KAVRO_JAZZY_SETUP="${KAVRO_JAZZY_SETUP}" KAVRO_JAZZY_PREFIX="${kavro_jazzy_prefix}"
              KAVRO_SET_BOOL_SERVER="${CMAKE_CURRENT_LIST_DIR}/set_bool_server.py")
