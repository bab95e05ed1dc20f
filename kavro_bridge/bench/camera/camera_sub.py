# A plain rclpy subscriber of sensor_msgs/Image for kavro_camera_bench: one line per frame,
# "recv <header stamp ns> <receipt ns>" (system clock), "matched" once the topic has a publisher.
# Default QoS (reliable, keep last 10), as a ROS 2 program that just subscribes has.
#
#   python3 camera_sub.py TOPIC
import sys
import time

import rclpy
from rclpy.node import Node
from sensor_msgs.msg import Image


def main():
    topic = sys.argv[1]
    rclpy.init()
    node = Node('kavro_camera_sub')

    def receive(msg):
        stamp = msg.header.stamp.sec * 1000000000 + msg.header.stamp.nanosec
        print(f'recv {stamp} {time.time_ns()}', flush=True)

    node.create_subscription(Image, topic, receive, 10)
    print('ready', flush=True)
    matched = False
    try:
        while rclpy.ok():
            rclpy.spin_once(node, timeout_sec=0.1)
            if not matched and node.count_publishers(topic) > 0:
                matched = True
                print('matched', flush=True)
    except KeyboardInterrupt:
        pass
    node.destroy_node()
    rclpy.try_shutdown()


if __name__ == '__main__':
    main()
