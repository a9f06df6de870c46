"""A server whose Python op handler a client in another process floods with
one-way messages, and what the server's other Python threads meet
meanwhile; run by test_flood.py, each as a process of its own:

    flood_script.py SCENARIO

  ticker   a thread of the server's process sleeps a millisecond twenty
           times while the flood goes on; prints ["ticked", SECONDS,
           FLOODING], FLOODING telling whether the handler was still being
           called when the last tick ended
  idle     the client sends a fixed number of messages and stops; the main
           thread waits for the handler's last call and prints ["woke",
           SECONDS], the time from that call to the main thread running
  fork     the main thread forks while the handler runs; the child makes
           endpoints of its own and ends with status 5, the parent prints
           ["child", 5] and then ["flooding", True] once the handler is
           still called after the fork
  exit     the program exits with status 7 while the handler runs
  senders  a server and a client in this process: one thread floods the
           server with one-way sends while another makes requests, each
           of whose handlers sends a message to the client's op handler,
           which sends one back from the client's network thread; prints
           ["sent", REQUESTS, REPLIES, FLOODED]: the requests answered,
           whether every request had its reply, and whether the server
           handled every flooded message

    flood_script.py client PORT KEY [COUNT]

  the flooding client: sends COUNT messages (0: without end) until its
  standard input closes, then disconnects"""

import json
import os
import subprocess
import sys
import threading
import time
import warnings

import _tamvix as t

from harness import WAIT, config, connect, payload, run_on_free_port  # noqa: E402

warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
FLOOD, ECHO, PUSH, REPLY = 70, 71, 72, 73
HERE = os.path.abspath(__file__)


def say(*items):
    print(json.dumps(list(items)), flush=True)


def flood_client(port, key_hex, count):
    pin = t.KeyPair()
    pin.public_key.data = list(bytes.fromhex(key_hex))
    client = t.WsClient(pin, config())
    ready = threading.Event()
    client.set_on_ready_callback(ready.set)
    client.connect(f"ws://127.0.0.1:{port}/")
    if not ready.wait(WAIT):
        sys.exit(3)
    closed = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), closed.set()), daemon=True).start()
    message = payload(FLOOD, b"x" * 32)
    sent, deadline = 0, time.monotonic() + 60
    while not closed.is_set() and time.monotonic() < deadline and (count == 0 or sent < count):
        try:
            client.send(message)
            sent += 1
        except RuntimeError as error:  # a full send queue is waited out
            if "send queue is full" not in str(error):
                raise
            time.sleep(0.001)
    closed.wait(60)  # nothing more is sent until the server's program says so
    client.disconnect()


class Flood:
    """The server, its handler's count, and the flooding client."""

    def __init__(self, count=0):
        self.keys = t.Crypto.generate_sign_keypair()
        self.server = t.WsServer(self.keys, config())
        self.calls = 0
        self.last_call = None
        self.done = threading.Event()
        self.count = count

        def on_flood(hdl, p):
            self.calls += 1
            if self.calls == self.count:
                self.last_call = time.monotonic()
                self.done.set()

        self.server.register_anon_op_handler(FLOOD, on_flood)
        self.server.register_anon_request_handler(ECHO, lambda hdl, reader: payload(ECHO))
        self.port = run_on_free_port(self.server)
        self.client = subprocess.Popen(
            [sys.executable, HERE, "client", str(self.port), bytes(self.keys.public_key.data).hex(), str(count)],
            stdin=subprocess.PIPE)

    def under_way(self, calls=1000):
        deadline = time.monotonic() + WAIT
        while self.calls < calls:
            assert time.monotonic() < deadline, "the flood did not come"
            time.sleep(0.001)

    def flooding(self):
        """Whether the handler is still being called."""
        before = self.calls
        deadline = time.monotonic() + 0.5
        while self.calls == before and time.monotonic() < deadline:
            time.sleep(0.001)
        return self.calls != before

    def end(self):
        self.client.stdin.close()
        self.client.wait(WAIT)
        self.server.stop()


def ticker():
    flood = Flood()
    flood.under_way()
    ticked = threading.Event()
    seconds = []

    def tick():
        started = time.monotonic()
        for _ in range(20):
            time.sleep(0.001)
        seconds.append(time.monotonic() - started)
        ticked.set()

    threading.Thread(target=tick).start()
    ticked.wait(WAIT)
    say("ticked", seconds[0], flood.flooding())
    flood.end()


def idle():
    flood = Flood(count=20000)
    flood.done.wait(WAIT * 2)
    woke = time.monotonic()
    say("woke", woke - flood.last_call)
    flood.end()


def fork():
    flood = Flood()
    flood.under_way()
    pid = os.fork()
    if pid == 0:
        server = t.WsServer(flood.keys, config())
        server.register_anon_request_handler(ECHO, lambda hdl, reader: payload(ECHO))
        port = run_on_free_port(server)
        client, _ = connect(port, flood.keys)
        answered = client.sync_request(payload(ECHO)).op_code == ECHO
        client.disconnect()
        server.stop()
        os._exit(5 if answered else 4)
    _, status = os.waitpid(pid, 0)
    say("child", os.waitstatus_to_exitcode(status))
    say("flooding", flood.flooding())
    flood.end()


def exit_while_flooded():
    flood = Flood()
    flood.under_way()
    flood.client.stdin.close()  # the client ends once the server has gone
    sys.exit(7)


def senders(requests=200):
    """A send holds the interpreter lock through its native call: the other
    senders and every handler of the process must still get their turns."""
    keys = t.Crypto.generate_sign_keypair()
    server = t.WsServer(keys, config())
    handled = {FLOOD: 0, REPLY: 0}

    def count(hdl, p):
        handled[p.op_code] += 1

    def echo(hdl, reader):
        server.send(hdl, payload(PUSH))
        return payload(ECHO)

    server.register_anon_op_handler(FLOOD, count)
    server.register_anon_op_handler(REPLY, count)
    server.register_anon_request_handler(ECHO, echo)
    client, _ = connect(run_on_free_port(server), keys,
                        before=lambda c, e: c.register_op_handler(PUSH, lambda p: c.send(payload(REPLY))))
    stop = threading.Event()
    flooded, flood_requests = [0], [0]

    # In bursts of a thousand, each followed by a request: the queue never
    # fills, so the client's handler, which cannot wait for room, always
    # finds some.
    def flood():
        message = payload(FLOOD, b"x" * 32)
        while not stop.is_set():
            for _ in range(1000):
                client.send(message)
                flooded[0] += 1
            client.sync_request(payload(ECHO))
            flood_requests[0] += 1

    flooder = threading.Thread(target=flood)
    flooder.start()
    answered = sum(client.sync_request(payload(ECHO)).op_code == ECHO for _ in range(requests))
    stop.set()
    flooder.join(WAIT)
    # Handled in order: once this is answered, everything sent before it was.
    client.sync_request(payload(ECHO))
    # Every request, the last one and the flooding thread's included, has
    # its reply from the client's handler, the last ones maybe still on
    # their way.
    expected, deadline = answered + 1 + flood_requests[0], time.monotonic() + WAIT
    while handled[REPLY] < expected and time.monotonic() < deadline:
        time.sleep(0.001)
    replies = handled[REPLY] == expected
    say("sent", answered, replies, flooded[0] > 0 and handled[FLOOD] == flooded[0])
    client.disconnect()
    server.stop()


if __name__ == "__main__":
    t.Crypto.init()
    scenario = sys.argv[1]
    if scenario == "client":
        try:
            flood_client(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 0)
        except RuntimeError:  # the server went first
            sys.exit(0)
    else:
        {"ticker": ticker, "idle": idle, "fork": fork, "exit": exit_while_flooded, "senders": senders}[scenario]()
