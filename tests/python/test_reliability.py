"""The module's endpoints under load and faults: many Python clients served
by a Python handler at once, peers in other processes killed while the
other side waits on them, stop() while clients send, and silent TCP peers
while others are served."""

import socket
import subprocess
import sys
import textwrap
import threading
import time
import unittest

import _tamvix as t
from harness import (WAIT, Events, captured_stderr, config, connect, failure_in_background, payload, run_on_free_port,
                     strings)
from test_server_process import ServerProcess

ECHO, ECHOED, ONE_WAY, UNANSWERED = 40, 41, 42, 43

# A client in a process of its own: it connects anonymously, prints
# "ready", and never answers the server's requests.
CLIENT_PROCESS = textwrap.dedent("""
    import sys
    import _tamvix as t
    t.Crypto.init()
    pin = t.KeyPair()
    pin.public_key.data = list(bytes.fromhex(sys.argv[2]))
    c = t.Config.with_defaults()
    c.rate_limit.enabled = False
    client = t.WsClient(pin, c)
    client.set_default_payload_handler(lambda p: print("asked", flush=True))
    client.set_on_ready_callback(lambda: print("ready", flush=True))
    client.connect(f"ws://127.0.0.1:{sys.argv[1]}/")
    sys.stdin.read()
""")


def setUpModule():
    t.Crypto.init()


class ServerInThisProcess(unittest.TestCase):
    def setUp(self):
        self.keys = t.Crypto.generate_sign_keypair()
        self.server = t.WsServer(self.keys, config())
        self.one_way = 0
        self.lock = threading.Lock()

        def echo(hdl, reader):
            client, request = reader.read_string(), reader.read_string()
            return payload(ECHOED, client, request, f"{client}:{request}")

        def count(hdl, p):
            with self.lock:
                self.one_way += 1

        self.server.register_anon_request_handler(ECHO, echo)
        self.server.register_anon_op_handler(ONE_WAY, count)
        self.opened = Events()
        self.server.set_on_open_callback(lambda hdl: self.opened.put("open", hdl))
        self.port = run_on_free_port(self.server)
        self.addCleanup(self.server.stop)

    def test_many_clients_each_get_their_own_answers(self):
        clients, requests = 16, 40
        failures, answered = [], [0] * clients

        def one_client(index):
            try:
                client, _ = connect(self.port, self.keys)
                for r in range(requests):
                    if r % 4 == 0:
                        client.send(payload(ONE_WAY))
                    reply = client.sync_request(payload(ECHO, str(index), str(r)))
                    got = [reply.op_code, *strings(reply)]
                    if got == [ECHOED, str(index), str(r), f"{index}:{r}"]:
                        answered[index] += 1
                    else:
                        failures.append((index, r, got))
                client.disconnect()
            except Exception as error:  # reported below, with the client it happened to
                failures.append((index, repr(error)))

        with captured_stderr() as err:
            threads = [threading.Thread(target=one_client, args=(i,)) for i in range(clients)]
            for thread in threads:
                thread.start()
            deadline = time.monotonic() + 4 * WAIT
            for thread in threads:
                thread.join(max(0, deadline - time.monotonic()))
        self.assertEqual(failures, [])
        self.assertEqual(answered, [requests] * clients)
        # Each client's one-way payloads went before its last request, on
        # the same connection, and a connection's messages are handled in order.
        self.assertEqual(self.one_way, clients * requests // 4)
        self.assertEqual([line for line in err.lines() if not line.startswith("[")], [])

    def test_stop_while_clients_send(self):
        senders, ends = [], Events()

        def keep_sending(client):
            try:
                while True:
                    client.send(payload(ONE_WAY))
                    client.sync_request(payload(ECHO, "0", "0"))
            except (RuntimeError, ValueError) as error:
                ends.put("end", str(error))

        clients = [connect(self.port, self.keys) for _ in range(12)]
        for client, _ in clients:
            senders.append(threading.Thread(target=keep_sending, args=(client,)))
            senders[-1].start()
        self.server.stop()
        for client, events in clients:
            events.get("disconnect")
        for sender in senders:
            sender.join(WAIT)
        endings = {ends.get("end") for _ in senders}
        self.assertLessEqual(endings, {"Client disconnected", "Session not ready for sending data.",
                                       "Session not ready for sending requests."})
        for client, _ in clients:
            client.disconnect()

    def test_silent_tcp_peers_do_not_hold_up_others(self):
        silent = [socket.create_connection(("127.0.0.1", self.port)) for _ in range(10)]
        try:
            half_upgraded = silent[0]
            half_upgraded.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n")
            client, _ = connect(self.port, self.keys)
            for r in range(20):
                self.assertEqual(strings(client.sync_request(payload(ECHO, "1", str(r)))), ["1", str(r), f"1:{r}"])
            client.disconnect()
        finally:
            for peer in silent:
                peer.close()

    def test_client_process_killed_while_the_server_waits_on_it(self):
        child = subprocess.Popen([sys.executable, "-c", CLIENT_PROCESS, str(self.port),
                                  bytes(self.keys.public_key.data).hex()],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(child.stdout.readline().strip(), "ready")
            hdl = self.opened.get("open")
            bystander, bystander_events = connect(self.port, self.keys)
            outcome = Events()
            waiter = failure_in_background(lambda: self.server.sync_request(hdl, payload(UNANSWERED)), outcome, "error")
            self.assertEqual(child.stdout.readline().strip(), "asked")
            child.kill()
            child.wait(WAIT)
            self.assertEqual(outcome.get("error"), "Client disconnected")
            waiter.join(WAIT)
            # The other client is served as before.
            self.assertEqual(strings(bystander.sync_request(payload(ECHO, "2", "3"))), ["2", "3", "2:3"])
            self.assertEqual(bystander_events.count("disconnect"), 0)
            bystander.disconnect()
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            child.stdin.close()
            child.stdout.close()


class ServerProcessKilled(unittest.TestCase):
    def test_sync_request_fails_when_the_server_vanishes(self):
        child = ServerProcess()
        try:
            client, events = connect(child.port, child.keys)
            self.assertEqual(strings(client.sync_request(payload(1, "alive"))), ["ALIVE", ""])
            outcome = Events()
            # Op 50 reaches the server's default handler, which never answers.
            waiter = failure_in_background(lambda: client.sync_request(payload(50)), outcome, "client")
            self.assertEqual(child.events.get("op")[:2], ["anon", 50])
            child.process.kill()
            self.assertEqual(outcome.get("client"), "Client disconnected")
            events.get("disconnect")
            waiter.join(WAIT)
            with self.assertRaisesRegex(RuntimeError, "^Session not ready for sending data.$"):
                client.send(payload(1, "gone"))
            client.disconnect()
        finally:
            child.close()


if __name__ == "__main__":
    unittest.main()
