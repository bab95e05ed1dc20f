"""Two vehicles on one graph: kavro_bridge.launch.py included twice, under /car1 and /car2."""

from launch import LaunchDescription
from launch.actions import DeclareLaunchArgument, GroupAction, IncludeLaunchDescription
from launch.launch_description_sources import PythonLaunchDescriptionSource
from launch.substitutions import LaunchConfiguration, PathJoinSubstitution
from launch_ros.substitutions import FindPackageShare


def generate_launch_description():
    bridge = PathJoinSubstitution(
        [FindPackageShare('kavro_bridge'), 'launch', 'kavro_bridge.launch.py'])
    vehicles = []
    for car in ('car1', 'car2'):
        # Scoped: one vehicle's launch arguments do not reach the other.
        vehicles.append(GroupAction([IncludeLaunchDescription(
            PythonLaunchDescriptionSource(bridge),
            launch_arguments={
                'addr': '127.0.0.1',
                'port': LaunchConfiguration(car + '_port'),
                'namespace': '/' + car,
                'relative_names': 'true',
            }.items())]))
    return LaunchDescription([
        DeclareLaunchArgument('car1_port'),
        DeclareLaunchArgument('car2_port'),
        *vehicles,
    ])
