"""Clients in this process, the server in a child process (server_process.py):
what the two exchange when nothing but loopback is shared."""

import json
import os
import subprocess
import sys
import threading
import unittest

import _tamvix as t
from harness import WAIT, Events, connect, failure_in_background, payload, strings, wait_until

HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server_process.py")


def setUpModule():
    t.Crypto.init()


class ServerProcess:
    """The child and what it reports: events by their first item, and its
    standard error line by line."""

    def __init__(self):
        flags = ["-X", "dev"] if sys.flags.dev_mode else []
        self.process = subprocess.Popen([sys.executable, *flags, HELPER], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.events = Events()
        self.stderr = []
        self._readers = [threading.Thread(target=self._read_events, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self._readers:
            reader.start()
        try:
            self.port, key_hex = self.events.get("port")
        except BaseException:
            self.close()
            raise
        self.keys = t.KeyPair()
        self.keys.public_key.data = list(bytes.fromhex(key_hex))

    def _read_events(self):
        for line in self.process.stdout:
            event = json.loads(line)
            self.events.put(event[0], event[1:])

    def _read_stderr(self):
        for line in self.process.stderr:
            self.stderr.append(line.rstrip("\n"))

    def command(self, *items):
        self.process.stdin.write(json.dumps(list(items)) + "\n")
        self.process.stdin.flush()

    def close(self):
        """Ends the child; returns its exit status."""
        self.process.stdin.close()
        try:
            status = self.process.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        for reader in self._readers:
            reader.join(WAIT)
        self.process.stdout.close()
        self.process.stderr.close()
        return status


class ChildServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.child = ServerProcess()

    @classmethod
    def tearDownClass(cls):
        status = cls.child.close()
        if status != 0:
            raise AssertionError(f"server process exited with {status}:\n" + "\n".join(cls.child.stderr))

    def client(self, identity=None, before=None):
        client, events = connect(self.child.port, self.child.keys, identity, before=before)
        self.child.events.get("open")

        def close():
            client.disconnect()
            self.child.events.get("close")

        self.addCleanup(close)
        return client, events

    def test_anonymous_session(self):
        got = Events()
        client, _ = self.client(before=lambda c, e: c.register_op_handler(4, lambda p: got.put("p", strings(p))))
        self.assertEqual(strings(client.sync_request(payload(1, "hello"))), ["HELLO", ""])
        client.send(payload(3, "there and back"))
        self.assertEqual(self.child.events.get("op"), ["anon", 3, ["there and back"]])
        self.assertEqual(got.get("p"), ["there and back"])
        client.send(payload(60, "to the default"))
        self.assertEqual(self.child.events.get("op"), ["anon", 60, ["to the default"]])

    def test_authenticated_session(self):
        identity = t.Crypto.generate_sign_keypair()
        client, _ = self.client(identity)
        key_hex = bytes(identity.public_key.data).hex()
        self.assertEqual(self.child.events.get("identity"), [key_hex])
        self.assertEqual(strings(client.sync_request(payload(1, "who am i"))), ["WHO AM I", key_hex])
        client.send(payload(3, "authenticated"))
        self.assertEqual(self.child.events.get("op"), ["auth", 3, ["authenticated"]])

    def test_server_requests_and_sends(self):
        got = Events()

        def before(c, e):
            c.register_request_handler(20, lambda reader: payload(21, reader.read_string() + "!"))
            c.register_op_handler(30, lambda p: got.put("p", strings(p)))

        self.client(before=before)
        self.child.command("request", 20, "ping")
        self.assertEqual(self.child.events.get("response"), [21, ["ping!"]])
        self.child.command("send", 30, "one way")
        self.assertEqual(got.get("p"), ["one way"])

    def test_streams_both_ways(self):
        got = Events()

        def on_stream(stream):
            sid = stream.get_stream_id()
            stream.set_data_handler(lambda data: got.put("in", (sid, stream.get_op_code(), data)))
            stream.set_end_handler(lambda: got.put("in", (sid, "end")))

        client, _ = self.client(before=lambda c, e: c.register_stream_handler(9, on_stream))
        stream = client.start_stream(7)
        stream.set_data_handler(lambda data: got.put("back", data))
        stream.write(b"\x00\x01\xff")
        stream.end()
        sid = stream.get_stream_id()
        self.assertEqual(self.child.events.get("stream"), [sid, 7, "data", [0, 1, 255]])
        self.assertEqual(self.child.events.get("stream"), [sid, 7, "end"])
        self.assertEqual(got.get("back"), [255, 1, 0])
        self.child.command("stream", 9, "from the server")
        first = got.get("in")
        self.assertEqual(first[0] % 2, 1)
        self.assertEqual(first[1:], (9, list(b"from the server")))
        self.assertEqual(got.get("in"), (first[0], "end"))

    def test_failing_handler_keeps_the_connection(self):
        client, events = self.client()
        failed = Events()
        waiter = failure_in_background(lambda: client.sync_request(payload(5, "x")), failed, "error")
        self.assertEqual(strings(client.sync_request(payload(1, "still served"))), ["STILL SERVED", ""])
        # The line is written before the next message is served, but it
        # comes through a pipe of its own.
        wait_until(lambda: any(line.startswith("Decryption failed for anonymous session: ValueError: bad request 5")
                               for line in self.child.stderr), what="the handler's failure line")
        self.assertEqual(events.count("disconnect"), 0)
        client.disconnect()
        self.assertEqual(failed.get("error"), "Client disconnected")
        waiter.join()


class ChildServerStopTest(unittest.TestCase):
    def test_stop_fails_the_requests_waiting_on_both_sides(self):
        child = ServerProcess()
        try:
            arrived, release, outcome = Events(), threading.Event(), Events()

            def on_request(p):
                # Holds the client's thread while the server stops, so that
                # the close cannot complete (failing the server's request
                # as "Client disconnected") before stop fails it.
                arrived.put("request")
                release.wait(WAIT)

            client, events = connect(child.port, child.keys,
                                     before=lambda c, e: c.register_op_handler(22, on_request))

            # Op 50 reaches the server's default handler, which never answers.
            waiter = failure_in_background(lambda: client.sync_request(payload(50)), outcome, "client")
            self.assertEqual(child.events.get("op")[:2], ["anon", 50])
            child.command("request", 22, "never answered")
            arrived.get("request")
            child.command("stop")
            self.assertEqual(child.events.get("request-failed"), ["Server is stopping"])
            release.set()
            self.assertEqual(outcome.get("client"), "Client disconnected")
            events.get("disconnect")
            child.events.get("stopped")
            waiter.join()
            client.disconnect()
        finally:
            release.set()
            status = child.close()
        self.assertEqual(status, 0, "\n".join(child.stderr))


if __name__ == "__main__":
    unittest.main()
