"""Round trips and one-way messages per second through the Python module,
against pyzmq over CURVE as the reference a user would otherwise pick.

    PYTHONPATH=build/p-rel/python python3.13 bench/python_bench.py [--seconds S] [--size BYTES]

Tamvix: a WsClient in this process calls sync_request in a loop against a
WsServer in another process whose Python request handler answers with the
request's bytes; then the client sends one-way payloads that a Python op
handler counts. pyzmq (the system interpreter's python3-zmq): the same two
loops, REQ/REP and PUSH/PULL over CURVE (also Curve25519 keys, an
authenticated encryption of every message), server in another process.
Both servers run without rate limits: the limits of a default Config would
cap the Tamvix loop at 100 messages a second. The two run in alternating
rounds; the medians and each path's rate as a multiple of its reference's
are printed. Without pyzmq it says so, measures Tamvix alone and exits 1.

Then the wait of another Python thread for the interpreter lock while a
server's network thread runs a flood of Python handlers, each busy for 20
or 50 us, sent one-way from another process: a thread of the server's
process sleeps 1 ms over and over, and how much later than that it wakes
is its wait, reported as p50, p99 and max. Once with the network thread
keeping the lock from one handler to the next through a burst, once with
each handler taking it for itself (TAMVIX_KEEP_LOCK=0 in the server's
environment, a switch for this comparison), and beside a plain Python
thread busy in the same loop, the wait CPython itself makes between threads.
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.abspath(__file__)
SYSTEM_PYTHON = "/usr/bin/python3"
REQUEST, ONE_WAY, COUNT = 1, 2, 3


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_on_free_port(server):
    """Runs a Tamvix server on a port that was free a moment ago; another
    program may take it in between, so a failed listen is tried again."""
    for _ in range(20):
        port = free_port()
        try:
            server.run(port)
            return port
        except RuntimeError as error:
            if not str(error).startswith("Failed to listen"):
                raise
    raise SystemExit("no free port found")


def timed_loop(seconds, step):
    """Runs step() for about that many seconds; returns (count, elapsed)."""
    count, start = 0, time.perf_counter()
    deadline = start + seconds
    while True:
        for _ in range(100):
            step()
        count += 100
        now = time.perf_counter()
        if now >= deadline:
            return count, now - start


def one_way_rate(seconds, send, handled_so_far):
    """Sends for about that many seconds, then waits until the server has
    handled them all: messages handled per second over the whole time."""
    before = handled_so_far()
    start = time.perf_counter()
    sent, _ = timed_loop(seconds, send)
    while handled_so_far() - before < sent:
        pass
    return sent, sent / (time.perf_counter() - start)


# ---- Tamvix ------------------------------------------------------------------

def unlimited_server():
    """A Tamvix server and its key pair, without the rate limits of a
    default Config, which would cap a loop at 100 messages a second."""
    import _tamvix as t
    t.Crypto.init()
    keys = t.Crypto.generate_sign_keypair()
    config = t.Config.with_defaults()
    config.rate_limit.enabled = False
    return keys, t.WsServer(keys, config)


def serve_tamvix():
    import _tamvix as t
    keys, server = unlimited_server()
    received = [0]

    def echo(hdl, reader):
        return t.PayloadBuilder(REQUEST).add_param(reader.read_bytes()).build()

    def count(hdl, payload):
        received[0] += 1

    server.register_anon_request_handler(REQUEST, echo)
    server.register_anon_op_handler(ONE_WAY, count)
    server.register_anon_request_handler(COUNT, lambda hdl, reader: t.PayloadBuilder(COUNT).add_param(
        received[0]).build())
    port = run_on_free_port(server)
    print(port, bytes(keys.public_key.data).hex(), flush=True)
    sys.stdin.read()
    server.stop()


def connect_tamvix(port, key_hex):
    """A Tamvix client connected to the server on the port, ready."""
    import _tamvix as t
    t.Crypto.init()
    pin = t.KeyPair()
    pin.public_key.data = list(bytes.fromhex(key_hex))
    client = t.WsClient(pin)
    ready = threading.Event()
    client.set_on_ready_callback(ready.set)
    client.connect(f"ws://127.0.0.1:{port}/")
    if not ready.wait(10):
        raise SystemExit("the Tamvix server did not answer")
    return client


def send_through(client, payload):
    """A full send queue (a busy machine may starve the network thread) is
    waited out, as an application that wants every message through would;
    pyzmq's PUSH blocks likewise at its high-water mark."""
    while True:
        try:
            return client.send(payload)
        except RuntimeError as error:
            if "send queue is full" not in str(error):
                raise
            time.sleep(0)


def bench_tamvix(seconds, size):
    import _tamvix as t
    server = subprocess.Popen([sys.executable, HERE, "--serve-tamvix"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        client = connect_tamvix(*server.stdout.readline().split())
        request = t.PayloadBuilder(REQUEST).add_param(b"x" * size).build()
        assert t.PayloadReader(client.sync_request(request)).read_bytes() == list(b"x" * size)
        timed_loop(0.3, lambda: client.sync_request(request))  # warm-up
        round_trips, elapsed = timed_loop(seconds, lambda: client.sync_request(request))

        one_way = t.PayloadBuilder(ONE_WAY).add_param(b"x" * size).build()
        count_request = t.PayloadBuilder(COUNT).build()
        # The server handles a connection's messages in order: once it
        # answers the count, it has handled every message sent before.
        sent, rate = one_way_rate(seconds, lambda: send_through(client, one_way),
                                  lambda: t.PayloadReader(client.sync_request(count_request)).read_uint())
        client.disconnect()
        return {"round_trips_per_s": round_trips / elapsed, "sent": sent, "one_way_per_s": rate}
    finally:
        server.stdin.close()
        server.wait(30)


# ---- Another thread's wait for the interpreter lock -------------------------

def flood_tamvix(port, key_hex, size):
    """Sends one-way payloads to the server as fast as it takes them, until
    standard input closes."""
    import _tamvix as t
    client = connect_tamvix(port, key_hex)
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    one_way = t.PayloadBuilder(ONE_WAY).add_param(b"x" * size).build()
    print("flooding", flush=True)
    while not stop.is_set():
        for _ in range(100):
            send_through(client, one_way)
    client.disconnect()


def lock_wait(seconds, handler_us):
    """In this process: a server whose op handler is busy for handler_us,
    flooded from another process, and this thread sleeping 1 ms at a time.
    Prints how late it woke (p50, p99, max, in ms) and the handlers run."""
    keys, server = unlimited_server()
    handled = [0]

    def busy(hdl, payload):
        handled[0] += 1
        spin(handler_us)

    server.register_anon_op_handler(ONE_WAY, busy)
    port = run_on_free_port(server)
    flooder = subprocess.Popen([sys.executable, HERE, "--flood", str(port), bytes(keys.public_key.data).hex(), "32"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if flooder.stdout.readline().strip() != "flooding":
            raise SystemExit("the flooding client did not start")
        while handled[0] < 1000:  # the flood has reached the handlers
            time.sleep(0.01)
        before = handled[0]
        waits = sleep_waits(seconds)
        during = handled[0] - before
    finally:
        flooder.stdin.close()
        flooder.wait(30)
    server.stop()
    print(json.dumps(dict(waits, handled_per_s=during / seconds)))


def spin(microseconds):
    """Keeps the interpreter busy for that long, as a handler that computes."""
    until = time.perf_counter() + microseconds / 1e6
    while time.perf_counter() < until:
        pass


def sleep_waits(seconds):
    """Sleeps 1 ms at a time for that many seconds: how much later than
    that this thread woke, p50, p99 and max, in ms."""
    waits = []
    deadline = time.perf_counter() + seconds
    while time.perf_counter() < deadline:
        start = time.perf_counter()
        time.sleep(0.001)
        waits.append((time.perf_counter() - start - 0.001) * 1000)
    waits.sort()
    return {"p50": waits[len(waits) // 2], "p99": waits[len(waits) * 99 // 100], "max": waits[-1]}


def plain_thread_waits(seconds, handler_us):
    """The same beside a plain Python thread that runs the handler's busy
    loop over and over: the wait CPython itself makes between two threads."""
    stop = threading.Event()
    handled = [0]

    def busy():
        while not stop.is_set():
            handled[0] += 1
            spin(handler_us)

    thread = threading.Thread(target=busy)
    thread.start()
    try:
        waits = sleep_waits(seconds)
    finally:
        stop.set()
        thread.join()
    return dict(waits, handled_per_s=handled[0] / seconds)


def bench_lock_wait(seconds, handler_us, keep):
    env = dict(os.environ, TAMVIX_KEEP_LOCK="1" if keep else "0")
    done = subprocess.run([sys.executable, HERE, "--lock-wait", str(seconds), str(handler_us)], env=env,
                          stdout=subprocess.PIPE, text=True, check=True)
    return json.loads(done.stdout)


# ---- pyzmq over CURVE (system interpreter) ----------------------------------

def serve_zmq():
    import zmq
    context = zmq.Context()
    public, secret = zmq.curve_keypair()

    def curve_server(kind):
        s = context.socket(kind)
        s.curve_secretkey, s.curve_publickey, s.curve_server = secret, public, True
        port = s.bind_to_random_port("tcp://127.0.0.1")
        return s, port

    rep, rep_port = curve_server(zmq.REP)
    pull, pull_port = curve_server(zmq.PULL)
    received = [0]

    # One thread per socket, each blocking in recv, as a REP server and a
    # PULL sink are usually written (zmq sockets stay on their thread).
    def answer():
        while True:
            message = rep.recv()
            rep.send(str(received[0]).encode() if message == b"count" else message)

    def sink():
        while True:
            pull.recv()
            received[0] += 1

    for loop in (answer, sink):
        threading.Thread(target=loop, daemon=True).start()
    print(rep_port, pull_port, public.decode(), flush=True)
    sys.stdin.read()
    os._exit(0)  # the threads block in recv; nothing is left to flush


def bench_zmq_client(seconds, size, rep_port, pull_port, server_key):
    import zmq
    context = zmq.Context()
    public, secret = zmq.curve_keypair()

    def curve_client(kind, port):
        s = context.socket(kind)
        s.curve_serverkey, s.curve_publickey, s.curve_secretkey = server_key.encode(), public, secret
        s.connect(f"tcp://127.0.0.1:{port}")
        return s

    req, push = curve_client(zmq.REQ, rep_port), curve_client(zmq.PUSH, pull_port)
    message = b"x" * size

    def round_trip():
        req.send(message)
        req.recv()

    def count():
        req.send(b"count")
        return int(req.recv())

    round_trip()
    timed_loop(0.3, round_trip)
    round_trips, elapsed = timed_loop(seconds, round_trip)
    sent, rate = one_way_rate(seconds, lambda: push.send(message), count)
    context.destroy(linger=0)
    print(json.dumps({"round_trips_per_s": round_trips / elapsed, "sent": sent, "one_way_per_s": rate}))


def have_pyzmq():
    return os.path.exists(SYSTEM_PYTHON) and subprocess.run(
        [SYSTEM_PYTHON, "-c", "import zmq"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def bench_zmq(seconds, size):
    server = subprocess.Popen([SYSTEM_PYTHON, HERE, "--serve-zmq"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        rep_port, pull_port, key = server.stdout.readline().split()
        client = subprocess.run([SYSTEM_PYTHON, HERE, "--zmq-client", str(seconds), str(size), rep_port, pull_port,
                                 key], stdout=subprocess.PIPE, text=True, check=True)
        return json.loads(client.stdout)
    finally:
        server.stdin.close()
        server.wait(30)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--serve-tamvix":
        return serve_tamvix()
    if len(sys.argv) > 1 and sys.argv[1] == "--serve-zmq":
        return serve_zmq()
    if len(sys.argv) > 1 and sys.argv[1] == "--zmq-client":
        seconds, size, rep_port, pull_port, key = sys.argv[2:]
        return bench_zmq_client(float(seconds), int(size), rep_port, pull_port, key)
    if len(sys.argv) > 1 and sys.argv[1] == "--flood":
        return flood_tamvix(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    if len(sys.argv) > 1 and sys.argv[1] == "--lock-wait":
        return lock_wait(float(sys.argv[2]), float(sys.argv[3]))

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="time of each measured loop")
    parser.add_argument("--size", type=int, default=32, help="bytes of each message's data")
    parser.add_argument("--rounds", type=int, default=5,
                        help="alternating rounds of both; the medians are reported (a busy machine varies a lot)")
    parser.add_argument("--lock-wait-only", action="store_true",
                        help="measure only another thread's wait for the interpreter lock")
    args = parser.parse_args()
    if args.lock_wait_only:
        print_lock_waits(args.seconds)
        return 0
    zmq_found = have_pyzmq()
    if not zmq_found:
        print(f"pyzmq, the reference, is missing: {SYSTEM_PYTHON} cannot import zmq"
              " (apt-get install python3-zmq); measuring Tamvix alone, with no ratio", flush=True)
    rounds = {"tamvix": [], "pyzmq": []}
    # The order flips every round, so that a machine that speeds up or
    # slows down over the run favours neither.
    for round_index in range(args.rounds):
        order = ("tamvix", "pyzmq") if round_index % 2 == 0 else ("pyzmq", "tamvix")
        for name in order:
            if name == "tamvix":
                rounds["tamvix"].append(bench_tamvix(args.seconds, args.size))
            elif zmq_found:
                rounds["pyzmq"].append(bench_zmq(args.seconds, args.size))

    def median(name, key):
        values = sorted(r[key] for r in rounds[name])
        return values[len(values) // 2], " ".join(f"{v:.0f}" for v in values)

    print(f"{args.size}-byte messages, {args.seconds:g} s per loop, {args.rounds} alternating rounds (median; all"
          " rounds in brackets), servers in their own processes")
    rows = [("tamvix", "sync_request", "round_trips_per_s", "round trips/s"),
            ("tamvix", "send", "one_way_per_s", "one-way messages/s handled"),
            ("pyzmq", "REQ/REP CURVE", "round_trips_per_s", "round trips/s"),
            ("pyzmq", "PUSH/PULL CURVE", "one_way_per_s", "one-way messages/s handled")]
    for name, what, key, unit in rows:
        if rounds[name]:
            value, values = median(name, key)
            print(f"{name:7} {what:16} {value:10.0f} {unit}  [{values}]")
    if zmq_found:
        for label, key, reference in (("sync_request", "round_trips_per_s", "REQ/REP CURVE"),
                                      ("one-way to a Python op handler", "one_way_per_s", "PUSH/PULL CURVE")):
            ratio = median("tamvix", key)[0] / median("pyzmq", key)[0]
            print(f"ratio {label}: {ratio:.2f}x the rate of pyzmq {reference}")
    print_lock_waits(args.seconds)
    if not zmq_found:
        print("no ratio: pyzmq is missing (apt-get install python3-zmq)")
        return 1
    return 0


def print_lock_waits(seconds):
    print(f"another thread's wait for the interpreter lock beyond a 1 ms sleep (ms), while a flood from another"
          f" process runs Python handlers, {seconds:g} s each; switch interval {sys.getswitchinterval() * 1000:g} ms")
    for handler_us in (20, 50):
        rows = [("lock kept in bursts", bench_lock_wait(seconds, handler_us, True)),
                ("lock taken per handler", bench_lock_wait(seconds, handler_us, False)),
                ("a plain Python thread", plain_thread_waits(seconds, handler_us))]
        for what, r in rows:
            print(f"{handler_us:3} us handlers, {what:22} p50 {r['p50']:6.2f}  p99 {r['p99']:6.2f}"
                  f"  max {r['max']:6.2f}  ({r['handled_per_s']:.0f} handlers/s)")


if __name__ == "__main__":
    sys.exit(main())
