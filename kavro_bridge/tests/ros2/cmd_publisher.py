"""A real ROS 2 publisher (rclpy) of std_msgs/String commands, and the graph as it sees it.

usage: cmd_publisher.py TOPIC RELIABILITY DURABILITY PREFIX COUNT EARLY TIMEOUT [OTHER ...]

Publishes PREFIX0 .. PREFIX<COUNT-1> on TOPIC, keep last 10 with RELIABILITY
(reliable, best_effort) and DURABILITY (volatile, transient_local). It waits for
a subscription to match, publishes the first EARLY commands at once and the
others 0.2 s apart, then waits until the graph shows a subscription of the
node kavro_bridge on TOPIC with the publisher's reliability and durability
(a subscription that followed it). Then it prints, for TOPIC and every OTHER
topic, one line per subscription: 'graph TOPIC NODE RELIABILITY DURABILITY'
(NODE fully qualified), and 'done'. Exit 0; 2 when a wait passed TIMEOUT seconds.
"""
import sys
import time

import rclpy
from rclpy.qos import DurabilityPolicy, HistoryPolicy, QoSProfile, ReliabilityPolicy
from std_msgs.msg import String


def policy_name(policy):
    return policy.name.lower()


def bridge_follows(node, topic, qos):
    for info in node.get_subscriptions_info_by_topic(topic):
        if (info.node_name == 'kavro_bridge' and info.qos_profile.reliability == qos.reliability
                and info.qos_profile.durability == qos.durability):
            return True
    return False


def main():
    topic, reliability, durability, prefix = sys.argv[1:5]
    count, early, timeout = int(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7])
    others = sys.argv[8:]
    qos = QoSProfile(history=HistoryPolicy.KEEP_LAST, depth=10,
                     reliability=ReliabilityPolicy[reliability.upper()],
                     durability=DurabilityPolicy[durability.upper()])
    rclpy.init()
    node = rclpy.create_node('cmd_publisher')
    pub = node.create_publisher(String, topic, qos)
    deadline = time.monotonic() + timeout
    while pub.get_subscription_count() < 1:
        if time.monotonic() > deadline:
            print('no subscription matched', flush=True)
            return 2
        time.sleep(0.05)
    print('matched', flush=True)
    for k in range(count):
        if k >= early:
            time.sleep(0.2)
        pub.publish(String(data=f'{prefix}{k}'))
        print(f'published {prefix}{k}', flush=True)
    while not bridge_follows(node, topic, qos):
        if time.monotonic() > deadline:
            print('the bridge did not follow the publisher', flush=True)
            return 2
        time.sleep(0.1)
    for name in [topic] + others:
        for info in node.get_subscriptions_info_by_topic(name):
            ns = info.node_namespace.rstrip('/')
            print(f'graph {name} {ns}/{info.node_name} {policy_name(info.qos_profile.reliability)} '
                  f'{policy_name(info.qos_profile.durability)}', flush=True)
    print('done', flush=True)
    time.sleep(1.0)  # lets the last commands and resends leave before the node goes
    node.destroy_node()
    rclpy.shutdown()
    return 0


if __name__ == '__main__':
    sys.exit(main())
