# kavro_ros2_kinds_test: byte members between the bridge and the installation's CLI; included by
# CMakeLists.txt once the installation and the test programs are known.
kavro_gtest(kavro_ros2_kinds_test SOURCES ros2_kinds_test.cpp
            LIBS kavro_e2e_process yaml-cpp TIMEOUT 180 LABELS e2e ros2)
target_compile_definitions(kavro_ros2_kinds_test PRIVATE KAVRO_ROS2_SETUP="${KAVRO_ROS2_SETUP}")
add_dependencies(kavro_ros2_kinds_test kavro_bridge kavro_sim kavro_interfaces)
set_property(TEST kavro_ros2_kinds_test APPEND PROPERTY ENVIRONMENT
  "PYTHONUNBUFFERED=1" "RCUTILS_LOGGING_BUFFERED_STREAM=0")
set_property(TEST kavro_ros2_kinds_test APPEND PROPERTY ENVIRONMENT_MODIFICATION
  "ROS_LOCALHOST_ONLY=unset:" "CYCLONEDDS_URI=set:${KAVRO_CYCLONEDDS_URI}")
