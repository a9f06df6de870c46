"""Endpoints over their lives, in this process: waiting requests failed by a
disconnect or a stop while other Python threads run, requests refused on a
network thread, registrations racing with traffic, run, stop, connect and
disconnect called by two threads at once, a disconnect while a handler is
busy, deletion of running endpoints (from the application and from their
own handlers), streams that outlive their connection or their endpoint,
and handlers that refer to their own endpoint or stream."""

import gc
import os
import threading
import weakref
import time
import unittest

import _tamvix as t
from harness import (WAIT, Events, config, connect, free_port, native_threads, payload, pinned, run_on_free_port,
                     server_thread_barrier, strings, wait_until)


def setUpModule():
    t.Crypto.init()


class Ticker:
    """A Python thread that counts while it runs: if a waiting call held the
    interpreter lock, the count would stand still."""

    def __enter__(self):
        self.count = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.wait(0.001):
            self.count += 1

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


class Endpoints(unittest.TestCase):
    def setUp(self):
        self.keys = t.Crypto.generate_sign_keypair()
        self.events = Events()
        self.server = t.WsServer(self.keys, config())
        self.server.set_on_open_callback(lambda h: self.events.put("open", h))
        self.server.set_on_close_callback(lambda h: self.events.put("close", h))
        self.port = run_on_free_port(self.server)

    def tearDown(self):
        if self.server is not None:
            self.server.stop()
        self.server = None
        gc.collect()

    def waiting_request(self, call, *args):
        """Runs call(*args) in a thread; the outcome lands under 'outcome'."""

        def run():
            try:
                self.events.put("outcome", ("returned", call(*args)))
            except RuntimeError as error:
                self.events.put("outcome", ("raised", str(error)))

        thread = threading.Thread(target=run)
        thread.start()
        self.addCleanup(thread.join, WAIT)
        return thread


class WaitingRequestTest(Endpoints):
    """A request nobody answers (the peer has only an op handler for it,
    which reports its arrival) fails when the connection ends, and other
    Python threads run while it waits."""

    def check(self, waiter, end, text, hold_client=False):
        arrived, release = Events(), threading.Event()
        self.addCleanup(release.set)

        def on_request(*args):
            arrived.put("request")
            if hold_client:
                release.wait(WAIT)

        client, events = connect(self.port, self.keys, before=lambda c, e: c.register_op_handler(50, on_request))
        self.addCleanup(client.disconnect)
        self.server.register_anon_op_handler(50, on_request)
        h = self.events.get("open")
        call = {"server": lambda: self.server.sync_request(h, payload(50)),
                "client": lambda: client.sync_request(payload(50))}[waiter]
        with Ticker() as ticker:
            self.waiting_request(call)
            arrived.get("request")
            before = ticker.count
            wait_until(lambda: ticker.count > before + 5, what="the other thread running")
            {"disconnect": client.disconnect, "stop": self.server.stop}[end]()
            self.assertEqual(self.events.get("outcome"), ("raised", text))
        release.set()
        events.get("disconnect")

    def test_server_request_and_the_client_disconnecting(self):
        self.check("server", "disconnect", "Client disconnected")

    def test_server_request_and_stop(self):
        # The client's thread is kept busy while the server stops, so that
        # the connection cannot finish closing (which would fail the
        # request as "Client disconnected") before stop fails it.
        self.check("server", "stop", "Server is stopping", hold_client=True)

    def test_client_request_and_disconnect(self):
        self.check("client", "disconnect", "Client disconnected")

    def test_client_request_and_the_server_stopping(self):
        self.check("client", "stop", "Client disconnected")


class NetworkThreadTest(Endpoints):
    def test_synchronous_requests_are_refused_on_network_threads(self):
        def server_side(h, p):
            for call in (lambda: self.server.sync_request(h, payload(1)),
                         lambda: self.server.sync_request_to_identity(t.PublicKey(), payload(1))):
                try:
                    call()
                except RuntimeError as error:
                    self.events.put("refused", str(error))

        self.server.register_anon_op_handler(60, server_side)
        holder = []

        def client_side(p):
            try:
                holder[0].sync_request(payload(1))
            except RuntimeError as error:
                self.events.put("refused", str(error))

        client, _ = connect(self.port, self.keys, before=lambda c, e: c.register_op_handler(61, client_side))
        holder.append(client)
        self.addCleanup(client.disconnect)
        client.send(payload(60))
        self.assertEqual(self.events.get("refused"), "Synchronous requests cannot be made from the server thread.")
        self.assertEqual(self.events.get("refused"), "Synchronous requests cannot be made from the server thread.")
        self.server.send(self.events.get("open"), payload(61))
        self.assertEqual(self.events.get("refused"), "Synchronous requests cannot be made from the client thread.")

    def test_a_network_thread_keeps_its_python_thread_state(self):
        # Thread-local data set by one handler call is there for the next
        # call on the same network thread: each thread keeps one Python
        # thread state rather than getting a new one per call.
        local = threading.local()
        seen = Events()

        def visit(where):
            previous = getattr(local, "visits", 0)
            local.visits = previous + 1
            seen.put(where, (threading.get_ident(), previous))

        def on_request(h, reader):
            visit("server")
            return payload(1)

        def on_stream(stream):
            stream.set_data_handler(lambda data: visit("stream"))

        self.server.register_anon_request_handler(100, on_request)
        self.server.register_incoming_stream_handler(on_stream)
        client, _ = connect(self.port, self.keys, before=lambda c, e: c.register_op_handler(
            101, lambda p: visit("client")))
        self.addCleanup(client.disconnect)
        h = self.events.get("open")
        stream = client.start_stream()
        for _ in range(3):
            client.sync_request(payload(100))
            self.server.send(h, payload(101))
            stream.write("x")
        visits = {}
        for where in ("server", "stream", "client"):
            visits[where] = [seen.get(where) for _ in range(3)]
        # The server's request handler and its stream's data handler share
        # the server's network thread, and so its thread-local data.
        server_side = sorted(visits["server"] + visits["stream"], key=lambda visit: visit[1])
        self.assertEqual(len({ident for ident, _ in server_side}), 1)
        self.assertEqual([previous for _, previous in server_side], list(range(6)))
        self.assertEqual([previous for _, previous in visits["client"]], [0, 1, 2])
        self.assertNotEqual(visits["client"][0][0], server_side[0][0])

    def test_handlers_may_use_the_endpoint(self):
        # From the network thread: send, open a stream, register a handler.
        got = Events()

        def on_op(h, p):
            self.server.send(h, payload(71, "sent from a handler"))
            self.server.start_stream(h).write("streamed from a handler")
            self.server.register_anon_op_handler(70, lambda h2, p2: got.put("later", strings(p2)))

        def before(c, e):
            c.register_op_handler(71, lambda p: got.put("op", strings(p)))
            c.register_incoming_stream_handler(lambda s: s.set_data_handler(lambda d: got.put("data", bytes(d))))

        self.server.register_anon_op_handler(70, on_op)
        client, _ = connect(self.port, self.keys, before=before)
        self.addCleanup(client.disconnect)
        client.send(payload(70))
        self.assertEqual(got.get("op"), ["sent from a handler"])
        self.assertEqual(got.get("data"), b"streamed from a handler")
        client.send(payload(70, "again"))
        self.assertEqual(got.get("later"), ["again"])


class RegistrationUnderTrafficTest(Endpoints):
    MESSAGES = 2000

    def race(self, register, send_one):
        """One thread sends MESSAGES one-way messages while another keeps
        replacing the handler with one of two counting handlers; a last
        handler then takes the rest. No message may be lost or stuck."""
        counts = {"a": 0, "b": 0}
        last = Events()
        counter = {name: (lambda *args, name=name: counts.__setitem__(name, counts[name] + 1)) for name in counts}
        register(counter["a"])
        swaps = [0]

        def traffic():
            for i in range(self.MESSAGES):
                send_one(str(i))

        sender = threading.Thread(target=traffic)

        def swapping():
            # Until the sender is done and half the messages were handled,
            # so that replacements meet dispatch on the network thread.
            deadline = time.monotonic() + WAIT / 2
            while time.monotonic() < deadline and (
                    swaps[0] < 100 or sender.is_alive() or counts["a"] + counts["b"] < self.MESSAGES // 2):
                register(counter["ab"[swaps[0] % 2]])
                swaps[0] += 1

        swapper = threading.Thread(target=swapping)
        swapper.start()
        sender.start()
        sender.join(WAIT)
        swapper.join(WAIT)
        self.assertFalse(swapper.is_alive() or sender.is_alive(), "a registration or a send is stuck")
        register(lambda *args: last.put("p", strings(args[-1])))
        send_one("final")
        rest = 0
        while last.get("p") != ["final"]:
            rest += 1
        self.assertGreater(swaps[0], 0)
        self.assertEqual(counts["a"] + counts["b"] + rest, self.MESSAGES)

    def test_server_registration(self):
        client, _ = connect(self.port, self.keys)
        self.addCleanup(client.disconnect)
        self.race(lambda handler: self.server.register_anon_op_handler(80, handler),
                  lambda text: client.send(payload(80, text)))

    def test_client_registration(self):
        client, _ = connect(self.port, self.keys)
        self.addCleanup(client.disconnect)
        h = self.events.get("open")
        self.race(lambda handler: client.register_op_handler(81, handler),
                  lambda text: self.server.send(h, payload(81, text)))

    def test_callbacks_replaced_while_running(self):
        # The four callbacks that the network thread reads on each event
        # may be replaced at any time.
        for i in range(3):
            opened = Events()
            self.server.set_on_open_callback(lambda h, i=i: opened.put("open", i))
            self.server.register_incoming_stream_handler(lambda s, i=i: opened.put("stream", i))
            client, _ = connect(self.port, self.keys)
            self.assertEqual(opened.get("open"), i)
            client.start_stream()
            self.assertEqual(opened.get("stream"), i)
            client.disconnect()


def at_once(*calls):
    """Runs the calls on threads that a barrier releases together. Returns,
    per call, None when it returned or the text of its RuntimeError."""
    barrier = threading.Barrier(len(calls))
    outcomes = [None] * len(calls)

    def run(i, call):
        barrier.wait()
        try:
            call()
        except RuntimeError as error:
            outcomes[i] = str(error)

    threads = [threading.Thread(target=run, args=(i, call), daemon=True) for i, call in enumerate(calls)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT)
    if any(thread.is_alive() for thread in threads):
        raise AssertionError("a call is stuck")
    return outcomes


class TwoCallersTest(Endpoints):
    """Two threads calling the same lifecycle method at once, over twenty
    rounds: the second waits for the first, then acts as a later call."""
    ROUNDS = 20

    def test_disconnect(self):
        for _ in range(self.ROUNDS):
            client, events = connect(self.port, self.keys)
            self.assertEqual(at_once(client.disconnect, client.disconnect), [None, None])
            # The callback ran before either call returned, and only once.
            self.assertEqual(events.count("disconnect"), 1)
            self.events.get("close")

    def test_connect(self):
        uri = f"ws://127.0.0.1:{self.port}/"
        for _ in range(self.ROUNDS):
            ready = threading.Event()
            client = t.WsClient(pinned(self.keys), config())
            client.set_on_ready_callback(ready.set)
            outcomes = at_once(lambda: client.connect(uri), lambda: client.connect(uri))
            self.assertCountEqual(outcomes, [None, "Client can connect only once."])
            self.assertTrue(ready.wait(WAIT))
            client.disconnect()

    def test_stop(self):
        for _ in range(self.ROUNDS):
            server = t.WsServer(self.keys, config())
            _, events = connect(run_on_free_port(server), self.keys)
            self.assertEqual(at_once(server.stop, server.stop), [None, None])
            events.get("disconnect")

    def test_run(self):
        rounds = 0
        # A round whose port another program took in between is tried again.
        for _ in range(3 * self.ROUNDS):
            server = t.WsServer(self.keys, config())
            port = free_port()
            outcomes = at_once(lambda: server.run(port), lambda: server.run(port))
            if any(o and o.startswith("Failed to listen on port") for o in outcomes):
                continue
            self.assertCountEqual(outcomes, [None, "Server is already running."])
            client, _ = connect(port, self.keys)
            client.disconnect()
            server.stop()
            rounds += 1
            if rounds == self.ROUNDS:
                break
        self.assertEqual(rounds, self.ROUNDS)


class BusyHandlerTest(Endpoints):
    def test_disconnect_while_a_handler_runs_three_seconds(self):
        # The close waits for the handler rather than being dropped behind
        # it: the server sees the connection close and the client's
        # disconnect callback runs, while the client object lives on.
        busy = threading.Event()

        def slow(p):
            busy.set()
            time.sleep(3)

        client, events = connect(self.port, self.keys, before=lambda c, e: c.register_op_handler(80, slow))
        self.server.send(self.events.get("open"), payload(80))
        self.assertTrue(busy.wait(WAIT))
        began = time.monotonic()

        def left():
            return max(0.0, 5.0 - (time.monotonic() - began))

        client.disconnect()
        events.get("disconnect", timeout=left())
        self.events.get("close", timeout=left())


class DeletionTest(Endpoints):
    def test_deleting_a_running_server(self):
        baseline = native_threads()  # with the server's thread
        client, events = connect(self.port, self.keys)
        closed = threading.Event()
        self.server.set_on_close_callback(lambda h: closed.set())
        self.server = None
        gc.collect()  # the handlers of setUp refer to the test, not to the server: nothing else holds it
        # Deletion returned only after the close callback ran.
        self.assertTrue(closed.is_set())
        events.get("disconnect")
        client.disconnect()
        del client
        wait_until(lambda: native_threads() <= baseline - 1, what="the endpoints' threads ending")

    def test_deleting_a_ready_client(self):
        baseline = native_threads()
        client, _ = connect(self.port, self.keys)
        disconnected = threading.Event()
        client.set_on_disconnect_callback(disconnected.set)
        del client
        gc.collect()
        self.assertTrue(disconnected.is_set())
        self.events.get("close")
        wait_until(lambda: native_threads() <= baseline, what="the client's thread ending")

    def test_handler_dropping_the_last_reference_to_its_server(self):
        baseline = native_threads() - 1  # the server of setUp runs a thread
        holder = [self.server]
        self.server = None
        closed = Events()
        holder[0].set_on_close_callback(lambda h: closed.put("close"))
        holder[0].register_anon_op_handler(90, lambda h, p: holder.clear())
        client, events = connect(self.port, self.keys)
        client.send(payload(90))
        closed.get("close")
        events.get("disconnect")
        client.disconnect()
        del client
        wait_until(lambda: native_threads() <= baseline, what="the server's threads ending")

    def test_handler_dropping_the_last_reference_to_its_client(self):
        baseline = native_threads()
        holder = []
        client, events = connect(self.port, self.keys, before=lambda c, e: c.register_op_handler(
            91, lambda p: holder.clear()))
        holder.append(client)
        del client
        self.server.send(self.events.get("open"), payload(91))
        events.get("disconnect")
        self.events.get("close")
        wait_until(lambda: native_threads() <= baseline, what="the client's threads ending")

    def test_deleting_endpoints_that_never_started(self):
        for make in (lambda: t.WsServer(self.keys), lambda: t.WsClient(pinned(self.keys))):
            endpoint = make()
            endpoint.register_op_handler(1, lambda *args: None)
            del endpoint


class OutlivingStreamTest(Endpoints):
    def test_streams_after_the_connection_closed(self):
        streams = Events()
        self.server.register_incoming_stream_handler(lambda s: streams.put("s", s))
        client, _ = connect(self.port, self.keys)
        from_client = client.start_stream()
        received = streams.get("s")
        from_server = self.server.start_stream(self.events.get("open"))
        client.disconnect()
        self.events.get("close")
        server_thread_barrier(self.port, self.keys)
        cases = [(from_server, "Session not ready for sending data."),
                 (received, "Anonymous session not ready for sending data."),
                 (from_client, "Session not ready for sending data.")]
        for stream, text in cases:
            with self.subTest(text, stream=stream.get_stream_id()):
                with self.assertRaises(RuntimeError) as caught:
                    stream.write("late")
                self.assertEqual(str(caught.exception), text)

    def test_streams_after_their_endpoint_is_gone(self):
        client, _ = connect(self.port, self.keys)
        from_client = client.start_stream()
        from_server = self.server.start_stream(self.events.get("open"))
        del client
        self.server = None
        gc.collect()
        for stream, text in ((from_client, "Client is no longer available."),
                             (from_server, "Server is no longer available.")):
            for name, action in (("write", lambda: stream.write("x")), ("end", stream.end),
                                 ("cancel", stream.cancel)):
                with self.subTest(text, action=name):
                    with self.assertRaises(RuntimeError) as caught:
                        action()
                    self.assertEqual(str(caught.exception), text)

    def test_echo_streams_are_freed_when_they_can_receive_no_more(self):
        # Each handler holds its own stream, a cycle through native code;
        # the endpoints break it themselves when a stream leaves their tables.
        class Echo:
            def __init__(self, stream):
                self.stream = stream

            def __call__(self, data):
                self.stream.write(bytes(data))

        echoes = Events()

        def on_stream(stream):
            echo = Echo(stream)
            stream.set_data_handler(echo)
            echoes.put("echo", weakref.ref(echo))

        self.server.register_incoming_stream_handler(on_stream)
        client, _ = connect(self.port, self.keys)
        cancelled = client.start_stream()
        closed = client.start_stream()
        client_echo = Echo(closed)
        closed.set_data_handler(client_echo)
        client_echo = weakref.ref(client_echo)
        server_echoes = [echoes.get("echo"), echoes.get("echo")]
        cancelled.cancel()
        del cancelled, closed
        client.disconnect()
        self.events.get("close")
        server_thread_barrier(self.port, self.keys)
        del client
        gc.collect()
        for ref in server_echoes + [client_echo]:
            self.assertIsNone(ref())


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


class CycleTest(unittest.TestCase):
    """Handlers that refer to their own endpoint or stream make cycles that
    run through native code; the cycle collector sees and frees them, with
    no handler set back to None by hand."""

    ROUNDS = 200

    def one_round(self, keys):
        server = t.WsServer(keys, config())
        events = Events()

        def echo(h, reader):
            server.send(h, payload(2, "echoed"))  # the handler holds its server
            return payload(1, reader.read_string())

        def on_stream(stream):
            stream.set_data_handler(lambda data: stream.write(bytes(data)))  # and this its stream

        server.register_anon_request_handler(1, echo)
        server.register_incoming_stream_handler(on_stream)
        server.set_on_close_callback(lambda h: server)
        port = run_on_free_port(server)

        def before(client, e):
            client.register_op_handler(2, lambda p: e.put("echoed", client))

        client, client_events = connect(port, keys, before=before)
        client.set_on_disconnect_callback(lambda: client_events.put("disconnect", client))
        stream = client.start_stream()
        stream.set_data_handler(lambda data: events.put("data", (stream, bytes(data))))
        self.assertEqual(strings(client.sync_request(payload(1, "x"))), ["x"])
        client_events.get("echoed")
        stream.write("y")
        self.assertEqual(events.get("data")[1], b"y")
        server.stop()
        client_events.get("disconnect")
        return weakref.ref(server), weakref.ref(client)

    def test_a_stream_whose_send_function_holds_it(self):
        sent = []
        stream = t.CppStream(1, lambda p: sent.append(stream.get_stream_id()))
        stream.write("x")
        self.assertEqual(sent, [1])
        ref = weakref.ref(stream)
        del stream
        gc.collect()
        self.assertIsNone(ref())

    def test_open_streams_keep_their_handlers(self):
        # The server's stream is reachable from Python only through its
        # own handler, but the server's stream table holds it: the
        # collector must leave it working.
        keys = t.Crypto.generate_sign_keypair()
        server = t.WsServer(keys, config())
        self.addCleanup(server.stop)

        def on_stream(stream):
            stream.set_data_handler(lambda data: stream.write(bytes(data).upper()))

        server.register_incoming_stream_handler(on_stream)
        client, _ = connect(run_on_free_port(server), keys)
        self.addCleanup(client.disconnect)
        echoes = Events()
        stream = client.start_stream()
        stream.set_data_handler(lambda data: echoes.put("echo", bytes(data)))
        for text in ("first", "second"):
            stream.write(text)
            self.assertEqual(echoes.get("echo"), text.upper().encode())
            gc.collect()

    def test_objects_whose_stream_handlers_are_their_own_methods(self):
        # An object owns an endpoint and passes its own bound method to a
        # stream's handler: the endpoint's stream table holds the stream,
        # and through it the object. Dropped without disconnect() or
        # stop(), every such object is freed by the collector.
        keys = t.Crypto.generate_sign_keypair()
        server = t.WsServer(keys, config())
        self.addCleanup(server.stop)
        server.register_incoming_stream_handler(lambda stream: None)
        port = run_on_free_port(server)

        class ClientOwner:
            def __init__(self):
                self.client, _ = connect(port, keys)
                self.stream = self.client.start_stream()
                self.stream.set_data_handler(self.on_data)

            def on_data(self, data):
                pass

        class ServerOwner:
            def __init__(self):
                self.server = t.WsServer(keys, config())
                opened = Events()
                self.server.set_on_open_callback(lambda hdl: opened.put("open", hdl))
                self.server.register_incoming_stream_handler(self.on_stream)
                self.peer, _ = connect(run_on_free_port(self.server), keys)
                self.peer.start_stream()
                self.started = self.server.start_stream(opened.get("open"))
                self.started.set_end_handler(self.on_end)

            def on_stream(self, stream):
                stream.set_data_handler(self.on_data)  # the stream is kept by the table alone

            def on_data(self, data):
                pass

            def on_end(self):
                pass

        for make, count in ((ClientOwner, 20), (ServerOwner, 10)):
            with self.subTest(make.__name__):
                owners = [make() for _ in range(count)]
                peers = [owner.peer for owner in owners if hasattr(owner, "peer")]
                alive = [weakref.ref(owner) for owner in owners]
                del owners
                gc.collect()
                self.assertEqual(sum(ref() is not None for ref in alive), 0)
                for peer in peers:
                    peer.disconnect()

    def test_self_referring_handlers_leave_nothing_behind(self):
        keys = t.Crypto.generate_sign_keypair()
        counts = {}
        for round_ in range(1, self.ROUNDS + 1):
            server, client = self.one_round(keys)
            gc.collect()
            self.assertIsNone(server(), "the server was not freed")
            self.assertIsNone(client(), "the client was not freed")
            if round_ in (10, self.ROUNDS):
                counts[round_] = (open_descriptors(), native_threads())
        (fds_before, threads_before), (fds_after, threads_after) = counts[10], counts[self.ROUNDS]
        self.assertLessEqual(fds_after, fds_before + 2)
        self.assertLessEqual(threads_after, threads_before)


if __name__ == "__main__":
    unittest.main()
