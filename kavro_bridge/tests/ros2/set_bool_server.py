"""A real ROS 2 service server (rclpy) of std_srvs/SetBool.

Answers each call with success equal to the request's data and MESSAGE, prints
'ready' once the service exists and 'served data=<bool>' per call, and exits 0
after COUNT calls; 2 when they did not all come within TIMEOUT seconds.

usage: set_bool_server.py SERVICE MESSAGE COUNT TIMEOUT
"""
import sys
import time

import rclpy
from std_srvs.srv import SetBool


def main():
    service, message, count, timeout = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    rclpy.init()
    node = rclpy.create_node('set_bool_server')
    served = []

    def answer(request, response):
        response.success = request.data
        response.message = message
        served.append(request.data)
        print(f'served data={request.data}', flush=True)
        return response

    node.create_service(SetBool, service, answer)
    print('ready', flush=True)
    deadline = time.monotonic() + timeout
    while len(served) < count and time.monotonic() < deadline:
        rclpy.spin_once(node, timeout_sec=0.1)
    time.sleep(0.5)  # lets the last response leave before the node goes
    node.destroy_node()
    rclpy.shutdown()
    return 0 if len(served) >= count else 2


if __name__ == '__main__':
    sys.exit(main())
