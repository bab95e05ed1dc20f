"""The ROS 2 side of a whole driving session of several vehicles (rclpy): what a vehicle's
autonomy stack does with a bridge under its namespace.

usage: session_peer.py SPEC_JSON

SPEC: {"vehicles": ["car1", ...], "down": {"/odom": [type, count, cycle], ...},
       "cmd_seconds": s, "timeout": s}

For each vehicle V (number v, from its name):
- before anything else, publishes one transient-local mission command "mission V" on /V/mission
  (reliable, keep last 1) and prints 'ready' once all are out;
- subscribes every downlink topic /V/<topic> (keep last 100, reliable) and checks each message:
  whose vehicle it is, its index, and every field the stand-in's scenario gave it (see
  expected() below, the same rules as the scenario the test writes);
- once the bridge's subscription on /V/cmd_vel matched it, publishes geometry_msgs/Twist on it,
  best effort, 20 Hz for cmd_seconds (linear.x = v, linear.y = index, angular.z = 0.5);
- a node with use_sim_time, its /clock remapped to /V/clock, samples its clock.
It ends when every downlink topic has its count (or at timeout) and prints, per topic,
'topic NAME delivered=M duplicates=D ordered=0|1 exact=E other_vehicle=X', per vehicle
'published /V/cmd_vel N' and 'simtime V samples=S min=A max=B', then 'done'. Exit 0.
"""
import json
import sys
import time

from geometry_msgs.msg import Twist, Vector3
import rclpy
from rclpy.executors import SingleThreadedExecutor
from rclpy.parameter import Parameter
from rclpy.qos import DurabilityPolicy, HistoryPolicy, QoSProfile, ReliabilityPolicy


def vehicle_number(name):
    return int(''.join(c for c in name if c.isdigit()))


def cloud_bytes(size):
    return bytes(((k >> 2) ^ (k >> 11) ^ ((k * 7) >> 13)) & 0xFF for k in range(size))


def stamp_of(header):
    return header.stamp.sec, header.stamp.nanosec


# What the stand-in of vehicle v sends as message `index` of a topic: (vehicle, index) taken from
# the message, and whether every field is what the scenario gave (the test's Scenario() writes
# the same values).
def checker(topic, cloud):
    def clock(m):
        v, rest = divmod(m.clock.sec, 1000)
        index = rest * 100 + m.clock.nanosec // 10000000
        return v, index, m.clock.nanosec % 10000000 == 0

    def odom(m):
        v = m.header.stamp.sec // 1000
        n = m.header.stamp.nanosec
        p = m.pose.pose
        ok = (m.header.frame_id == 'odom' and m.child_frame_id == 'base_link' and
              p.position.x == v and p.position.y == n * 0.5 and p.position.z == 0.25 and
              p.orientation.w == 1.0 and m.twist.twist.linear.x == 2.5)
        return v, n, ok

    def imu(m):
        v = m.header.stamp.sec // 1000
        n = m.header.stamp.nanosec
        ok = (m.header.frame_id == 'imu_link' and m.orientation.w == 1.0 and
              m.angular_velocity.z == n * 0.125 and m.linear_acceleration.z == 9.8)
        return v, n, ok

    def tf(m):
        t = m.transforms[0] if len(m.transforms) == 1 else None
        if t is None:
            return 0, -1, False
        v = t.header.stamp.sec // 1000
        n = t.header.stamp.nanosec
        ok = (t.header.frame_id == 'odom' and t.child_frame_id == 'base_link' and
              t.transform.translation.x == n * 0.25 and t.transform.rotation.w == 1.0)
        return v, n, ok

    def gnss(m):
        v = m.header.stamp.sec // 1000
        n = m.header.stamp.nanosec
        ok = (m.header.frame_id == 'gnss' and m.latitude == 48.0 + n / 1024 and
              m.longitude == 11.5 and m.altitude == 520.25 and m.status.service == 1)
        return v, n, ok

    def camera_info(m):
        v = m.header.stamp.sec // 1000
        n = m.header.stamp.nanosec
        ok = (m.header.frame_id == 'camera' and m.width == 1920 and m.height == 1080 and
              m.distortion_model == 'plumb_bob' and list(m.k) == [
                  1000.0, 0.0, 960.0, 0.0, 1000.0, 540.0, 0.0, 0.0, 1.0])
        return v, n, ok

    def image(m):
        v = m.header.stamp.sec // 1000
        n = m.header.stamp.nanosec
        ok = (m.header.frame_id == 'camera' and m.width == 1920 and m.height == 1080 and
              m.encoding == 'rgb8' and m.step == 5760 and len(m.data) == 1080 * 5760)
        return v, n, ok

    def points(m):
        v = m.header.stamp.sec // 1000
        n = m.header.stamp.nanosec
        ok = (m.header.frame_id == 'lidar' and m.height == 1 and m.width == 32768 and
              m.point_step == 32 and m.row_step == 1048576 and len(m.fields) == 4 and
              [f.name for f in m.fields] == ['x', 'y', 'z', 'intensity'] and
              bytes(m.data) == cloud)
        return v, n, ok

    return {'/clock': clock, '/odom': odom, '/imu': imu, '/tf': tf, '/gnss': gnss,
            '/camera/camera_info': camera_info, '/camera/image': image,
            '/lidar/points': points}[topic]


def message_class(type_name):
    package, _, name = type_name.partition('/')
    module = __import__(package + '.msg', fromlist=[name])
    return getattr(module, name)


class Commands:
    """The /V/cmd_vel publisher of one vehicle: 20 Hz for `seconds` once the bridge matched."""

    def __init__(self, node, vehicle, qos, seconds):
        self.pub = node.create_publisher(Twist, f'/{vehicle}/cmd_vel', qos)
        self.name = f'/{vehicle}/cmd_vel'
        self.v = vehicle_number(vehicle)
        self.seconds = seconds
        self.sent = 0
        self.next_at = None  # when the next command is due; None until matched
        self.end_at = None

    def run(self, now):
        if self.next_at is None:
            if self.pub.get_subscription_count() > 0:
                self.next_at, self.end_at = now, now + self.seconds
            return
        if self.next_at <= now < self.end_at:
            self.pub.publish(Twist(linear=Vector3(x=float(self.v), y=float(self.sent)),
                                   angular=Vector3(z=0.5)))
            self.sent += 1
            self.next_at += 1.0 / 20

    def done(self, now):
        return self.end_at is not None and now >= self.end_at


class Topic:
    def __init__(self, name, own, count, cycle, check):
        self.name, self.own, self.count, self.cycle, self.check = name, own, count, cycle, check
        self.indices = []
        self.exact = 0
        self.other = 0

    def take(self, message):
        v, index, ok = self.check(message)
        if v != self.own:
            self.other += 1
            return
        self.indices.append(index)
        self.exact += 1 if ok else 0

    def report(self):
        s = self.indices
        if self.cycle:  # the stand-in sends `cycle` distinct messages in turn
            duplicates = sum(1 for a, b in zip(s, s[1:]) if a == b)
            ordered = all(x == i % self.cycle for i, x in enumerate(s))
        else:
            duplicates = len(s) - len(set(s))
            ordered = all(a < b for a, b in zip(s, s[1:]))
        return (f'topic {self.name} delivered={len(s)} duplicates={duplicates} '
                f'ordered={int(ordered)} exact={self.exact} other_vehicle={self.other}')


def main():
    plan = json.loads(sys.argv[1])
    rclpy.init()
    node = rclpy.create_node('session_peer')
    latched = QoSProfile(history=HistoryPolicy.KEEP_LAST, depth=1,
                         reliability=ReliabilityPolicy.RELIABLE,
                         durability=DurabilityPolicy.TRANSIENT_LOCAL)
    sensor = QoSProfile(history=HistoryPolicy.KEEP_LAST, depth=100,
                        reliability=ReliabilityPolicy.RELIABLE)
    best_effort = QoSProfile(history=HistoryPolicy.KEEP_LAST, depth=10,
                             reliability=ReliabilityPolicy.BEST_EFFORT)
    String = message_class('std_msgs/String')
    need_cloud = any(t == '/lidar/points' for t in plan['down'])
    cloud = cloud_bytes(1048576) if need_cloud else b''

    keep = []  # publishers and subscriptions live as long as the node
    topics = []
    commands = {}
    timed = {}
    for vehicle in plan['vehicles']:
        v = vehicle_number(vehicle)
        mission = node.create_publisher(String, f'/{vehicle}/mission', latched)
        mission.publish(String(data=f'mission {vehicle}'))
        keep.append(mission)
        for name, (type_name, count, cycle) in plan['down'].items():
            topic = Topic(f'/{vehicle}{name}', v, count, cycle, checker(name, cloud))
            topics.append(topic)
            keep.append(node.create_subscription(message_class(type_name), topic.name,
                                                 topic.take, sensor))
        commands[vehicle] = Commands(node, vehicle, best_effort, plan['cmd_seconds'])
        if '/clock' in plan['down']:
            timed[vehicle] = [rclpy.create_node(
                f'sim_timed_{vehicle}', cli_args=['--ros-args', '-r', f'/clock:=/{vehicle}/clock'],
                parameter_overrides=[Parameter('use_sim_time', Parameter.Type.BOOL, True)]), []]
    print('ready', flush=True)

    executor = SingleThreadedExecutor()
    executor.add_node(node)
    for timed_node, _ in timed.values():
        executor.add_node(timed_node)
    deadline = time.monotonic() + plan['timeout']
    while time.monotonic() < deadline:
        executor.spin_once(timeout_sec=0.005)
        now = time.monotonic()
        for command in commands.values():
            command.run(now)
        for timed_node, samples in timed.values():
            t = timed_node.get_clock().now().nanoseconds
            if t > 0 and (not samples or samples[-1] != t):
                samples.append(t)
        commands_done = all(c.done(now) for c in commands.values())
        if commands_done and all(len(t.indices) + t.other >= t.count for t in topics):
            break
    for topic in topics:
        print(topic.report(), flush=True)
    for command in commands.values():
        print(f'published {command.name} {command.sent}', flush=True)
    for vehicle, (_, samples) in timed.items():
        low = min(samples) / 1e9 if samples else 0
        high = max(samples) / 1e9 if samples else 0
        print(f'simtime {vehicle} samples={len(samples)} min={low:.2f} max={high:.2f}', flush=True)
    print('done', flush=True)
    time.sleep(0.5)  # lets the last commands leave before the node goes
    executor.shutdown()
    for timed_node, _ in timed.values():
        timed_node.destroy_node()
    node.destroy_node()
    rclpy.shutdown()
    return 0


if __name__ == '__main__':
    sys.exit(main())
