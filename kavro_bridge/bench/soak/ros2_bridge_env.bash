# The environment of a colcon-built bridge on a ROS 2 installation, for kavro_soak's
# --bridge-setup: KAVRO_ROS2_SETUP names the installation's setup.bash (default Humble's),
# KAVRO_ROS2_INSTALL the colcon install space. DDS stays on loopback: rmw_cyclonedds_cpp takes
# the loopback configuration file and refuses ROS_LOCALHOST_ONLY beside it.
source "${KAVRO_ROS2_SETUP:-/opt/ros/humble/setup.bash}"
source "${KAVRO_ROS2_INSTALL:?KAVRO_ROS2_INSTALL names the colcon install space}/setup.bash"
export RMW_IMPLEMENTATION=rmw_cyclonedds_cpp
export CYCLONEDDS_URI="file://$(dirname "${BASH_SOURCE[0]}")/../../tests/ros2/cyclonedds-lo.xml"
unset ROS_LOCALHOST_ONLY
