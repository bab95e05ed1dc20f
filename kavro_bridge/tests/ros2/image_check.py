"""A real ROS 2 subscriber (rclpy) for the bridge's camera topic.

Takes one sensor_msgs/Image from TOPIC and checks it field by field against
the stand-in's frame: WIDTHxHEIGHT, ENCODING, step width*3 and every byte of
the data (the stand-in's fill: byte k is (k>>2) ^ (k>>11) ^ (k*7>>13), low 8
bits; it travels compressed and the bridge inflates it). Prints one line,
'image ok ...' or 'image bad: ...', and exits 0 or 1; 2 when nothing came
within TIMEOUT seconds.

usage: image_check.py TOPIC WIDTH HEIGHT ENCODING FRAME_ID TIMEOUT
"""
import sys
import time

import numpy as np
import rclpy
from rclpy.qos import QoSProfile, ReliabilityPolicy
from sensor_msgs.msg import Image


def expected_data(size):
    k = np.arange(size, dtype=np.uint64)
    return ((k >> 2) ^ (k >> 11) ^ ((k * 7) >> 13)).astype(np.uint8)


def check(msg, width, height, encoding, frame_id):
    problems = []
    for name, got, want in (('width', msg.width, width), ('height', msg.height, height),
                            ('encoding', msg.encoding, encoding),
                            ('step', msg.step, width * 3),
                            ('header.frame_id', msg.header.frame_id, frame_id),
                            ('is_bigendian', msg.is_bigendian, 0),
                            ('data size', len(msg.data), width * height * 3)):
        if got != want:
            problems.append(f'{name} {got!r}, expected {want!r}')
    if not problems:
        data = np.frombuffer(bytes(msg.data), dtype=np.uint8)
        wrong = np.nonzero(data != expected_data(data.size))[0]
        if wrong.size:
            k = int(wrong[0])
            problems.append(f'{wrong.size} bytes differ, first at {k}: {data[k]} '
                            f'instead of {expected_data(k + 1)[k]}')
    return problems


def main():
    topic, width, height, encoding, frame_id, timeout = sys.argv[1:7]
    width, height, timeout = int(width), int(height), float(timeout)
    rclpy.init()
    node = rclpy.create_node('kavro_image_check')
    received = []
    node.create_subscription(Image, topic, received.append,
                             QoSProfile(depth=2, reliability=ReliabilityPolicy.RELIABLE))
    deadline = time.monotonic() + timeout
    while not received and time.monotonic() < deadline:
        rclpy.spin_once(node, timeout_sec=0.5)
    node.destroy_node()
    rclpy.shutdown()
    if not received:
        print(f'image none: nothing on {topic} within {timeout:g} s', flush=True)
        return 2
    problems = check(received[0], width, height, encoding, frame_id)
    if problems:
        print('image bad: ' + '; '.join(problems), flush=True)
        return 1
    print(f'image ok {width}x{height} {encoding} {width * height * 3} bytes', flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
