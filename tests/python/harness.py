"""Pieces shared by the endpoint tests: keys and configurations, a server on
a free loopback port, connected clients, named event queues that callbacks
fill and tests drain with a time limit, and a capture of the process's
standard error, where the native side writes its diagnostic lines."""

import collections
import contextlib
import os
import queue
import socket
import tempfile
import threading
import time

import _tamvix as t

# Every wait of the suite is bounded by this many seconds.
WAIT = 10.0


def config():
    """The endpoints' configuration for tests: the defaults, without the
    per-host rate limits (every test connects from 127.0.0.1, often in
    bursts), and with a short handshake timeout checked often."""
    c = t.Config.with_defaults()
    c.rate_limit.enabled = False
    c.timeouts.handshake_ms = 2000
    c.timeouts.check_interval_ms = 200
    return c


def pinned(server_keys):
    """The key pair a client is built from: the server's public key alone."""
    pin = t.KeyPair()
    pin.public_key = server_keys.public_key
    return pin


def payload(op_code, *params):
    builder = t.PayloadBuilder(op_code)
    for p in params:
        builder.add_param(p)
    return builder.build()


def strings(p):
    """Every parameter of a payload, read as text."""
    reader = t.PayloadReader(p)
    out = []
    while reader.has_more():
        out.append(reader.read_string())
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_on_free_port(server, attempts=20):
    """Runs the server on a port that was free a moment ago; another program
    may take it in between, so a failed listen is tried again elsewhere."""
    for _ in range(attempts):
        port = free_port()
        try:
            server.run(port)
            return port
        except RuntimeError as error:
            if not str(error).startswith("Failed to listen on port"):
                raise
    raise AssertionError("no free port found")


class Events:
    """Named queues. Callbacks on network threads put, tests take."""

    def __init__(self):
        self._lock = threading.Lock()
        self._queues = collections.defaultdict(queue.Queue)

    def _queue(self, name):
        with self._lock:
            return self._queues[name]

    def put(self, name, value=None):
        self._queue(name).put(value)

    def recorder(self, name):
        """A callable that records its arguments as one event."""
        return lambda *args: self.put(name, args)

    def get(self, name, timeout=WAIT):
        try:
            return self._queue(name).get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no '{name}' event within {timeout} s") from None

    def count(self, name):
        return self._queue(name).qsize()


def connect(port, server_keys, identity=None, cfg=None, before=None):
    """A client connected to the server on the port, with its handshake
    done. Its ready and disconnect callbacks feed the returned Events under
    'ready' and 'disconnect'; before(client, events), when given, registers
    more handlers before connecting."""
    events = Events()
    client = t.WsClient(pinned(server_keys), cfg or config())
    client.set_on_ready_callback(lambda: events.put("ready"))
    client.set_on_disconnect_callback(lambda: events.put("disconnect"))
    if identity is not None:
        client.set_client_identity(identity)
    if before is not None:
        before(client, events)
    client.connect(f"ws://127.0.0.1:{port}/")
    events.get("ready")
    return client, events


def server_thread_barrier(port, server_keys):
    """Returns once the server's network thread has handled everything it
    had been given before: a server runs its close callback before it drops
    the connection's session, so a test that needs the session gone waits
    for a later connection's handshake, which that thread serves after."""
    client, _ = connect(port, server_keys)
    client.disconnect()


def failure_in_background(call, events, name):
    """Runs call() on a thread of its own, for calls that wait until they
    fail: the text of the RuntimeError it raises is put on events under
    name. Returns the started thread."""
    def run():
        try:
            call()
        except RuntimeError as error:
            events.put(name, str(error))

    thread = threading.Thread(target=run)
    thread.start()
    return thread


def native_threads():
    """The number of threads of this process, native ones included."""
    return len(os.listdir("/proc/self/task"))


def wait_until(predicate, timeout=WAIT, what="condition"):
    """For states that announce themselves with no event (a native thread
    ending, a line reaching standard error): poll with a deadline."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not reached within {timeout} s")
        time.sleep(0.01)


class StandardError:
    """What the process wrote to its standard error (file descriptor 2)
    while the capture was on: native diagnostic lines land there."""

    def __init__(self, path):
        self._path = path
        self._final = None  # the whole text, once the capture is over

    def text(self):
        if self._final is not None:
            return self._final
        with open(self._path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def lines(self):
        return self.text().splitlines()

    def wait_for(self, fragment, timeout=WAIT):
        """The first line holding the fragment; waits while capturing."""
        wait_until(lambda: fragment in self.text(), timeout, f"a line with {fragment!r}")
        return next(line for line in self.lines() if fragment in line)


@contextlib.contextmanager
def captured_stderr():
    import sys
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.NamedTemporaryFile(prefix="tamvix-stderr-", delete=False) as f:
        path = f.name
    captured = StandardError(path)
    try:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND)
        os.dup2(fd, 2)
        os.close(fd)
        yield captured
    finally:
        sys.stderr.flush()
        os.dup2(saved, 2)
        os.close(saved)
        captured._final = captured.text()
        os.unlink(path)
        # Shown again, so that a failing test still has the lines in its log.
        os.write(2, captured._final.encode())
