"""One KAVRO bridge: the node kavro_bridge, linked to one simulator.

Launch arguments (an empty value leaves the setting to the parameters file, else to the
bridge's default):
  addr            simulator address (bridge default 127.0.0.1)
  port            simulator port (bridge default 7789)
  namespace       the node's namespace, e.g. /car1 (default: none)
  relative_names  true: the simulator's absolute names resolve under the namespace
  params_file     a ROS 2 parameters file for the node (addr, port, relative_names, QoS ...)

Include it once per vehicle, each with its own namespace and simulator port.
"""

from launch import LaunchDescription
from launch.actions import DeclareLaunchArgument, OpaqueFunction
from launch.substitutions import LaunchConfiguration
from launch_ros.actions import Node


def _bridge(context):
    def value(name):
        return LaunchConfiguration(name).perform(context).strip()

    # The options win over any parameter, so they are given only when asked for.
    arguments = []
    if value('addr'):
        arguments += ['--addr', value('addr')]
    if value('port'):
        arguments += ['--port', value('port')]
    parameters = []
    if value('params_file'):
        parameters.append(value('params_file'))
    if value('relative_names'):
        parameters.append({'relative_names': value('relative_names').lower() == 'true'})
    return [
        Node(
            package='kavro_bridge',
            executable='kavro_bridge',
            name='kavro_bridge',
            namespace=value('namespace'),
            arguments=arguments,
            parameters=parameters,
            output='screen',
            emulate_tty=True,
        )
    ]


def generate_launch_description():
    return LaunchDescription([
        DeclareLaunchArgument('addr', default_value='',
                              description='simulator address (empty: 127.0.0.1)'),
        DeclareLaunchArgument('port', default_value='',
                              description='simulator port (empty: 7789)'),
        DeclareLaunchArgument('namespace', default_value='',
                              description='namespace of the bridge node, e.g. /car1'),
        DeclareLaunchArgument('relative_names', default_value='',
                              description='true: the simulator\'s names resolve under the '
                                          'namespace (empty: the parameters file, else false)'),
        DeclareLaunchArgument('params_file', default_value='',
                              description='ROS 2 parameters file for the node (empty: none)'),
        OpaqueFunction(function=_bridge),
    ])
