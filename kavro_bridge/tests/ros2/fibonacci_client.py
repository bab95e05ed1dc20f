"""An rclpy ActionClient of example_interfaces/action/Fibonacci, as a test peer.

fibonacci_client.py ACTION ORDER result|cancel

Waits for the server (ActionClient.wait_for_server), sends one goal and prints one line per
event: "server ready", "accepted", "feedback [0, 1, ...]", with `cancel` "cancel return_code=N
canceling=N" after the first feedback, then "result status=N sequence=[...]" and, once the status
topic has shown the goal's end to the client, "handle status=N"; with `result` then
"cancel after the end return_code=N canceling=N". Exits 0 after the last line, 1 when something
does not come within its time.
"""
import sys
import time

import rclpy
from example_interfaces.action import Fibonacci
from rclpy.action import ActionClient


def spin_until(node, done, seconds):
    end = time.monotonic() + seconds
    while not done() and time.monotonic() < end:
        rclpy.spin_once(node, timeout_sec=0.1)
    return done()


def main():
    name, order, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rclpy.init()
    node = rclpy.create_node("fibonacci_client")
    client = ActionClient(node, Fibonacci, name)
    if not client.wait_for_server(timeout_sec=30.0):
        print("no server", flush=True)
        return 1
    print("server ready", flush=True)

    feedback = []

    def on_feedback(message):
        feedback.append(list(message.feedback.sequence))
        print("feedback %s" % list(message.feedback.sequence), flush=True)

    goal = Fibonacci.Goal()
    goal.order = order
    sent = client.send_goal_async(goal, feedback_callback=on_feedback)
    if not spin_until(node, sent.done, 15.0) or not sent.result().accepted:
        print("goal not accepted", flush=True)
        return 1
    handle = sent.result()
    print("accepted", flush=True)

    if mode == "cancel":
        if not spin_until(node, lambda: len(feedback) > 0, 15.0):
            print("no feedback before the cancel", flush=True)
            return 1
        canceled = handle.cancel_goal_async()
        if not spin_until(node, canceled.done, 15.0):
            print("no cancel response", flush=True)
            return 1
        answer = canceled.result()
        print("cancel return_code=%d canceling=%d" % (answer.return_code,
                                                      len(answer.goals_canceling)), flush=True)

    result = handle.get_result_async()
    if not spin_until(node, result.done, 60.0):
        print("no result", flush=True)
        return 1
    print("result status=%d sequence=%s" % (result.result().status,
                                            list(result.result().result.sequence)), flush=True)
    terminal = (4, 5, 6)  # SUCCEEDED, CANCELED, ABORTED
    if not spin_until(node, lambda: handle.status in terminal, 15.0):
        print("handle status=%d (the status topic did not show the end)" % handle.status,
              flush=True)
        return 1
    print("handle status=%d" % handle.status, flush=True)
    if mode == "result":
        # A goal that has ended cannot be canceled: the server says so.
        late = handle.cancel_goal_async()
        if not spin_until(node, late.done, 15.0):
            print("no response to the late cancel", flush=True)
            return 1
        print("cancel after the end return_code=%d canceling=%d" % (
            late.result().return_code, len(late.result().goals_canceling)), flush=True)
    node.destroy_node()
    rclpy.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
