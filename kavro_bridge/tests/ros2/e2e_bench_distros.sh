#!/usr/bin/env bash
# kavro_e2e_bench once per build, each run measuring both bridges on the same
# gRPC server and ROS 2 subscriber: the platform-layer build's bench (its
# subscriber on the platform layer) with the ROS 2 build's bridge as the
# baseline, then the ROS 2 build's bench (its subscriber on the installation's
# rcl) with the platform-layer bridge as the baseline. Both on the loopback
# Cyclone DDS file, ROS_LOCALHOST_ONLY unset; each run's "this bridge against
# the baseline bridge" ratios are own/real in the first run and real/own in the
# second.
#
#   e2e_bench_both.sh PLAIN_BUILD ROS2_BUILD_BASE ROS2_INSTALL [bench args...]
#   e.g. e2e_bench_both.sh build build-ros2/build build-ros2/install --small 20000 --images 20
set -euo pipefail
plain=$(cd "$1" && pwd)
ros_build=$(cd "$2" && pwd)
ros_install=$(cd "$3" && pwd)
shift 3
ros2_setup=${KAVRO_ROS2_SETUP:-/opt/ros/humble/setup.bash}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The platform-layer bridge without the installation's environment (its
# LD_LIBRARY_PATH would take the installation's interface libraries).
cat >"$tmp/own_bridge" <<WRAP
#!/bin/bash
exec env -u LD_LIBRARY_PATH -u AMENT_PREFIX_PATH -u PYTHONPATH "$plain/bin/kavro_bridge" "\$@"
WRAP
# The ROS 2 build's bridge from its install space, with the installation's environment.
cat >"$tmp/real_bridge" <<WRAP
#!/bin/bash
set +u
source "$ros2_setup"
source "$ros_install/setup.bash"
exec "$ros_install/kavro_bridge/lib/kavro_bridge/kavro_bridge" "\$@"
WRAP
chmod +x "$tmp/own_bridge" "$tmp/real_bridge"

unset ROS_LOCALHOST_ONLY
export CYCLONEDDS_URI="file://$here/cyclonedds-lo.xml"
domain=$((201 + RANDOM % 29))

echo "== platform-layer bench: bridge = platform layer, baseline = ROS 2 Humble's rcl"
ROS_DOMAIN_ID=$domain timeout 900 env -u LD_LIBRARY_PATH "$plain/bin/kavro_e2e_bench" \
  --baseline-bridge "$tmp/real_bridge" "$@"

echo "== ROS 2 bench: bridge = ROS 2 Humble's rcl, baseline = platform layer"
(
  set +u
  source "$ros2_setup"
  source "$ros_install/setup.bash"
  set -u
  ROS_DOMAIN_ID=$((domain + 1)) timeout 900 "$ros_build/kavro_bridge/bin/kavro_e2e_bench" \
    --baseline-bridge "$tmp/own_bridge" "$@"
)
