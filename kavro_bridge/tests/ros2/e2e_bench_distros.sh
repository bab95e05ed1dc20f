#!/usr/bin/env bash
# kavro_e2e_bench once per build: the platform layer, ROS 2 Humble and ROS 2
# Jazzy (colcon folders of scripts/test's ROS 2 stages). Each run's subscriber
# sits on its build's rcl, and the run measures two bridges on the same gRPC
# server and subscriber: its build's and a baseline bridge -
#   platform-layer bench: bridge = platform layer, baseline = Humble's build
#   Humble bench:         bridge = Humble's rcl,   baseline = platform layer
#   Jazzy bench:          bridge = Jazzy's rcl,    baseline = platform layer
# so each run's "this bridge against the baseline bridge" lines compare a ROS 2
# build with the platform layer on one machine state. All on the loopback
# Cyclone DDS file, ROS_LOCALHOST_ONLY unset, each run on a DDS domain of its
# own (Humble and Jazzy never share one). A ROS 2 folder that does not exist
# leaves its run out, with a line.
#
#   e2e_bench_distros.sh PLAIN_BUILD HUMBLE_DIR JAZZY_DIR [bench args...]
#   e.g. e2e_bench_distros.sh build build-ros2 build-ros2-jazzy --small 20000 --images 20
# KAVRO_BENCH_DOMAIN (default 201) is the first of the three domains.
set -euo pipefail
plain=$(cd "$1" && pwd)
humble_dir=$2
jazzy_dir=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
domain=${KAVRO_BENCH_DOMAIN:-201}

unset ROS_LOCALHOST_ONLY
export CYCLONEDDS_URI="file://$here/cyclonedds-lo.xml"

# The platform-layer bridge without an installation's environment (its
# LD_LIBRARY_PATH would take the installation's interface libraries).
cat >"$tmp/own_bridge" <<WRAP
#!/bin/bash
exec env -u LD_LIBRARY_PATH -u AMENT_PREFIX_PATH -u PYTHONPATH "$plain/bin/kavro_bridge" "\$@"
WRAP
chmod +x "$tmp/own_bridge"

# ros2_ready DISTRO DIR: the installation and the colcon folder both exist.
ros2_ready() {
  if [ ! -f "/opt/ros/$1/setup.bash" ]; then
    echo "== $1 run left out: /opt/ros/$1/setup.bash missing"
    return 1
  elif [ ! -f "$2/install/setup.bash" ] || [ ! -x "$2/build/kavro_bridge/bin/kavro_e2e_bench" ]; then
    echo "== $1 run left out: no colcon build in $2 (scripts/test's ROS 2 stage makes it)"
    return 1
  fi
}

# The bridge of a ROS 2 build from its install space, with its installation's environment.
# real_bridge DISTRO DIR OUT
real_bridge() {
  cat >"$3" <<WRAP
#!/bin/bash
set +u
source "/opt/ros/$1/setup.bash"
source "$2/install/setup.bash"
exec "$2/install/kavro_bridge/lib/kavro_bridge/kavro_bridge" "\$@"
WRAP
  chmod +x "$3"
}

# ros2_run NAME DISTRO DIR DOMAIN [bench args...]
ros2_run() {
  local name=$1 distro=$2 dir
  dir=$(cd "$3" && pwd)
  local run_domain=$4
  shift 4
  echo "== $name bench: bridge = ROS 2 $name's rcl, baseline = platform layer (domain $run_domain)"
  (
    set +u
    source "/opt/ros/$distro/setup.bash"
    source "$dir/install/setup.bash"
    set -u
    ROS_DOMAIN_ID=$run_domain timeout 900 "$dir/build/kavro_bridge/bin/kavro_e2e_bench" \
      --baseline-bridge "$tmp/own_bridge" "$@"
  )
}

if ros2_ready humble "$humble_dir"; then
  real_bridge humble "$(cd "$humble_dir" && pwd)" "$tmp/humble_bridge"
  echo "== platform-layer bench: bridge = platform layer, baseline = ROS 2 Humble's rcl (domain $domain)"
  ROS_DOMAIN_ID=$domain timeout 900 env -u LD_LIBRARY_PATH "$plain/bin/kavro_e2e_bench" \
    --baseline-bridge "$tmp/humble_bridge" "$@"
  ros2_run Humble humble "$humble_dir" $((domain + 1)) "$@"
else
  echo "== platform-layer bench: bridge = platform layer, no baseline bridge (domain $domain)"
  ROS_DOMAIN_ID=$domain timeout 900 env -u LD_LIBRARY_PATH "$plain/bin/kavro_e2e_bench" "$@"
fi
if ros2_ready jazzy "$jazzy_dir"; then
  ros2_run Jazzy jazzy "$jazzy_dir" $((domain + 2)) "$@"
fi
