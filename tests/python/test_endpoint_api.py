"""The endpoint classes as Python sees them before any traffic: docstrings,
ConnectionHdl, constructors, argument checks, and the refusals an endpoint
gives when there is no session to reach."""

import re
import socket
import unittest

import _tamvix as t
from harness import config, free_port, payload, pinned, run_on_free_port

S, C, H = "_tamvix.WsServer", "_tamvix.WsClient", "_tamvix.ConnectionHdl"
P, R, ST = "_tamvix.Payload", "_tamvix.PayloadReader", "_tamvix.CppStream"


def overloads(name, *entries):
    return (f"{name}(*args, **kwargs)\nOverloaded function.\n\n"
            + "\n".join(f"{i}. {name}{sig}\n\n{doc}\n" for i, (sig, doc) in enumerate(entries, start=1)))


DOCS = [
    (t.WsServer.run, f"run(self: {S}, arg0: int) -> None\n\nRuns the server in a background thread.\n"),
    (t.WsServer.stop, f"stop(self: {S}) -> None\n\nStops the server thread.\n"),
    (t.WsServer.sync_request,
     f"sync_request(self: {S}, arg0: {H}, arg1: {P}) -> {P}\n\n"
     "Sends a request to a client and returns a response.\n"),
    (t.WsServer.register_request_handler,
     f"register_request_handler(self: {S}, arg0: int, arg1: Callable[[{H}, {R}], {P}]) -> None\n\n"
     "Register a request handler for a specific opcode, expecting a Payload response.\n"),
    (t.WsServer.set_anon_default_payload_handler,
     f"set_anon_default_payload_handler(self: {S}, arg0: Callable[[{H}, {P}], None]) -> None\n\n"
     "Sets the default handler for unhandled opcodes from anonymous clients.\n"),
    (t.WsServer.start_stream, overloads(
        "start_stream",
        (f"(self: {S}, hdl: {H}) -> {ST}", "Start a new outgoing stream to a specific client."),
        (f"(self: {S}, hdl: {H}, stream_op_code: int) -> {ST}",
         "Start a new outgoing stream to a specific client with a specific op_code."))),
    (t.WsServer.register_anon_stream_handler,
     f"register_anon_stream_handler(self: {S}, op_code: int, callback: Callable[[{ST}], None]) -> None\n\n"
     "Register a handler for incoming anonymous streams with a specific op_code.\n"),
    (t.WsServer.set_client_identity_handler,
     f"set_client_identity_handler(self: {S}, arg0: Callable[[{H}, _tamvix.PublicKey], bool]) -> None\n\n"
     "Sets a handler that is called when a client authenticates with an identity key.\n"),
    (t.WsServer.get_client_identity,
     f"get_client_identity(self: {S}, arg0: {H}) -> _tamvix.PublicKey\n\n"
     "Gets the verified identity public key for an authenticated session.\n"),
    (t.WsServer.set_on_close_callback,
     f"set_on_close_callback(self: {S}, arg0: Callable[[{H}], None]) -> None\n\n"
     "Registers a callback called when a WebSocket connection is closed.\n"),
    (t.WsServer.send_response,
     f"send_response(self: {S}, arg0: {H}, arg1: int, arg2: {P}) -> None\n\n"
     "Sends a response to a specific request.\n"),
    (t.WsClient.connect, f"connect(self: {C}, arg0: str) -> None\n\nConnects to the server and performs handshake.\n"),
    (t.WsClient.set_client_identity,
     f"set_client_identity(self: {C}, arg0: _tamvix.KeyPair) -> None\n\n"
     "Sets the client's Ed25519 identity keypair for authentication.\n"),
    (t.WsClient.set_on_ready_callback, f"set_on_ready_callback(self: {C}, arg0: Callable[[], None]) -> None\n"),
    (t.WsClient.register_op_handler,
     f"register_op_handler(self: {C}, arg0: int, arg1: Callable[[{P}], None]) -> None\n"),
    (t.WsClient.register_request_handler,
     f"register_request_handler(self: {C}, arg0: int, arg1: Callable[[{R}], {P}]) -> None\n\n"
     "Register a request handler for a specific opcode, expecting a Payload response.\n"),
    (t.WsClient.start_stream, overloads(
        "start_stream",
        (f"(self: {C}) -> {ST}", "Start a new outgoing stream to the server."),
        (f"(self: {C}, stream_op_code: int) -> {ST}",
         "Start a new outgoing stream to the server with a specific op_code."))),
    (t.WsClient.register_stream_handler,
     f"register_stream_handler(self: {C}, op_code: int, callback: Callable[[{ST}], None]) -> None\n\n"
     "Register a handler for incoming streams with a specific op_code.\n"),
    (t.WsClient.send_response,
     f"send_response(self: {C}, arg0: int, arg1: {P}) -> None\n\n"
     "Sends a response to a specific server-initiated request.\n"),
    (t.CppStream.__init__,
     f"__init__(self: {ST}, stream_id: int, send_fn: Callable[[{P}], None], op_code: Optional[int] = None)"
     " -> None\n\nConstructor (stream_id, send_fn, op_code) - for testing. Use start_stream() in production.\n"),
    (t.CppStream.write, f"write(self: {ST}, arg0: str) -> None\n\nSend a data chunk over the stream.\n"),
    (t.CppStream.get_op_code,
     f"get_op_code(self: {ST}) -> Optional[int]\n\nReturns the stream's optional op_code.\n"),
    (t.CppStream.set_data_handler,
     f"set_data_handler(self: {ST}, arg0: Callable[[List[int]], None]) -> None\n\n"
     "Register callback for incoming data chunks.\n"),
    (t.CppStream.set_cancel_handler,
     f"set_cancel_handler(self: {ST}, arg0: Callable[[], None]) -> None\n\n"
     "Register callback for remote stream cancel.\n"),
    (t.ConnectionHdl.__init__, f"__init__(self: {H}) -> None\n"),
    (t.ConnectionHdl.__repr__, f"__repr__(self: {H}) -> str\n"),
]


class DocstringTest(unittest.TestCase):
    def test_sample(self):
        for obj, expected in DOCS:
            with self.subTest(obj.__qualname__):
                self.assertEqual(obj.__doc__, expected)

    def test_constructors_show_their_default_config(self):
        for cls in (t.WsServer, t.WsClient):
            with self.subTest(cls.__name__):
                self.assertRegex(
                    cls.__init__.__doc__,
                    rf"^__init__\(self: _tamvix\.{cls.__name__}, keypair: _tamvix\.KeyPair, "
                    r"config: _tamvix\.Config = <_tamvix\.Config object at 0x[0-9a-f]+>\) -> None\n$")
        # One default object each.
        address = re.compile(r"0x[0-9a-f]+")
        self.assertNotEqual(address.findall(t.WsServer.__init__.__doc__),
                            address.findall(t.WsClient.__init__.__doc__))

    def test_classes_have_no_docstring(self):
        for cls in (t.CppStream, t.ConnectionHdl, t.WsServer, t.WsClient):
            with self.subTest(cls.__name__):
                self.assertIsNone(cls.__doc__)

    def test_members_in_registration_order(self):
        server = ["run", "stop", "send", "sync_request", "register_op_handler", "register_request_handler",
                  "set_default_payload_handler", "start_stream", "register_incoming_stream_handler",
                  "register_stream_handler", "register_anon_stream_handler", "send_anonymous",
                  "register_anon_op_handler", "register_anon_request_handler", "set_anon_default_payload_handler",
                  "set_client_identity_handler", "get_client_identity", "send_to_identity",
                  "sync_request_to_identity", "set_on_open_callback", "set_on_close_callback", "send_response"]
        client = ["connect", "disconnect", "send", "sync_request", "set_client_identity", "set_on_ready_callback",
                  "set_on_disconnect_callback", "register_op_handler", "register_request_handler",
                  "set_default_payload_handler", "send_response", "start_stream",
                  "register_incoming_stream_handler", "register_stream_handler"]
        for cls, names in ((t.WsServer, server), (t.WsClient, client)):
            with self.subTest(cls.__name__):
                own = [n for n in vars(cls) if not n.startswith("_")]
                self.assertEqual(own, names)
        self.assertEqual([n for n in vars(t.ConnectionHdl) if n in ("__init__", "__repr__", "__eq__", "__hash__")],
                         ["__init__", "__repr__"])


class ConnectionHdlTest(unittest.TestCase):
    def test_repr_and_identity(self):
        a, b = t.ConnectionHdl(), t.ConnectionHdl()
        self.assertEqual(repr(a), "<tamvix.ConnectionHdl>")
        self.assertNotEqual(a, b)
        self.assertEqual(a, a)
        self.assertEqual(len({a, b, a}), 2)
        with self.assertRaises(AttributeError):
            a.extra = 1


class ConstructionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        t.Crypto.init()
        cls.keys = t.Crypto.generate_sign_keypair()

    def test_keyword_arguments_and_defaults(self):
        for cls in (t.WsServer, t.WsClient):
            with self.subTest(cls.__name__):
                self.assertIsInstance(cls(self.keys), cls)
                self.assertIsInstance(cls(keypair=self.keys, config=t.Config.with_defaults()), cls)
                for args in ((None,), (self.keys, None), (self.keys, self.keys), ()):
                    with self.assertRaises(TypeError):
                        cls(*args)

    def test_endpoint_keeps_its_own_config(self):
        # Changed after construction, the Config must not reach the server:
        # one with no versions would fail every handshake, and a payload
        # limit of one byte would close the connection.
        from harness import connect, strings
        cfg = config()
        server = t.WsServer(self.keys, cfg)
        cfg.supported_versions = []
        cfg.message_limits.max_decrypted_payload = 1
        server.register_anon_request_handler(1, lambda hdl, reader: payload(2, reader.read_string()))
        port = run_on_free_port(server)
        client, _ = connect(port, self.keys)
        self.assertEqual(strings(client.sync_request(payload(1, "more than one byte"))), ["more than one byte"])
        client.disconnect()
        server.stop()

    def test_argument_ranges(self):
        server, client = t.WsServer(self.keys), t.WsClient(pinned(self.keys))
        h, p, f = t.ConnectionHdl(), t.Payload(), (lambda *args: None)
        calls = [
            ("run 70000", lambda: server.run(70000)),
            ("run -1", lambda: server.run(-1)),
            ("run 1.0", lambda: server.run(1.0)),
            ("server op 65536", lambda: server.register_op_handler(65536, f)),
            ("server op handler int", lambda: server.register_op_handler(1, 5)),
            ("server request handler int", lambda: server.register_request_handler(1, 5)),
            ("server response id 2**32", lambda: server.send_response(h, 2**32, p)),
            ("server send None handle", lambda: server.send(None, p)),
            ("server send None payload", lambda: server.send(h, None)),
            ("server stream op -1", lambda: server.start_stream(h, -1)),
            ("identity handler int", lambda: server.set_client_identity_handler(1)),
            ("client op 65536", lambda: client.register_op_handler(65536, f)),
            ("client request handler str", lambda: client.register_request_handler(1, "f")),
            ("client stream op -1", lambda: client.start_stream(-1)),
            ("client response id 2**32", lambda: client.send_response(2**32, p)),
            ("client send None", lambda: client.send(None)),
            ("client identity None", lambda: client.set_client_identity(None)),
            ("client connect int", lambda: client.connect(1)),
        ]
        for name, call in calls:
            with self.subTest(name):
                with self.assertRaises(TypeError):
                    call()

    def test_none_installs_empty_handlers(self):
        server, client = t.WsServer(self.keys), t.WsClient(pinned(self.keys))
        for register in (server.set_on_open_callback, server.set_on_close_callback,
                         server.set_client_identity_handler, server.set_default_payload_handler,
                         server.register_incoming_stream_handler, client.set_on_ready_callback,
                         client.set_on_disconnect_callback, client.set_default_payload_handler,
                         client.register_incoming_stream_handler):
            register(None)
        for register in (server.register_op_handler, server.register_request_handler,
                         server.register_anon_request_handler, server.register_stream_handler,
                         client.register_op_handler, client.register_request_handler,
                         client.register_stream_handler):
            register(1, None)


class NoSessionTest(unittest.TestCase):
    """Operations that need a session, on endpoints that have none."""

    @classmethod
    def setUpClass(cls):
        t.Crypto.init()
        cls.keys = t.Crypto.generate_sign_keypair()

    def test_server_refusals(self):
        server = t.WsServer(self.keys, config())
        h, p, key = t.ConnectionHdl(), payload(1), self.keys.public_key
        cases = [
            (lambda: server.send(h, p), "Session not ready for sending data."),
            (lambda: server.send_anonymous(h, p), "Anonymous session not ready for sending data."),
            (lambda: server.send_response(h, 1, p), "Session not ready for sending data."),
            (lambda: server.sync_request(h, p), "Session not ready for sending requests."),
            (lambda: server.get_client_identity(h), "Session not found for this connection."),
            (lambda: server.start_stream(h), "Session not ready for sending data."),
            (lambda: server.start_stream(hdl=h, stream_op_code=7), "Session not found for this connection."),
            (lambda: server.send_to_identity(key, p), "Identity is not connected."),
            (lambda: server.sync_request_to_identity(key, p), "Identity is not connected."),
        ]
        for running in (False, True):
            if running:
                run_on_free_port(server)
            for call, text in cases:
                with self.subTest(text, running=running):
                    with self.assertRaises(RuntimeError) as caught:
                        call()
                    self.assertEqual(str(caught.exception), text)
        server.stop()

    def test_client_refusals(self):
        client = t.WsClient(pinned(self.keys), config())
        p = payload(1)
        cases = [
            (lambda: client.send(p), "Session not ready for sending data."),
            (lambda: client.send_response(1, p), "Session not ready for sending data."),
            (lambda: client.sync_request(p), "Session not ready for sending requests."),
            (client.start_stream, "Session not ready for sending data."),
            (lambda: client.start_stream(stream_op_code=7), "Session not ready for sending data."),
        ]
        for call, text in cases:
            with self.subTest(text):
                with self.assertRaises(RuntimeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), text)
        client.disconnect()
        client.disconnect()


class LifecycleRefusalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        t.Crypto.init()
        cls.keys = t.Crypto.generate_sign_keypair()

    def test_run_twice_and_after_stop(self):
        server = t.WsServer(self.keys, config())
        server.stop()  # never ran: returns at once
        server = t.WsServer(self.keys, config())
        run_on_free_port(server)
        with self.assertRaises(RuntimeError) as caught:
            server.run(free_port())
        self.assertEqual(str(caught.exception), "Server is already running.")
        server.stop()
        server.stop()
        with self.assertRaises(RuntimeError) as caught:
            server.run(free_port())
        self.assertEqual(str(caught.exception), "Server has been stopped.")

    def test_run_on_a_port_in_use(self):
        with socket.socket(socket.AF_INET6) as taken:
            taken.bind(("::", 0))
            taken.listen()
            port = taken.getsockname()[1]
            server = t.WsServer(self.keys, config())
            with self.assertRaises(RuntimeError) as caught:
                server.run(port)
        self.assertRegex(str(caught.exception), rf"^Failed to listen on port {port}: \S.*\.$")
        # The refusal leaves the server able to run elsewhere.
        run_on_free_port(server)
        server.stop()

    def test_connect_refusals(self):
        cases = [("not a uri", "Could not create connection: invalid uri"),
                 ("wss://127.0.0.1:1/", "Could not create connection: endpoint not secure")]
        for uri, text in cases:
            with self.subTest(uri):
                client = t.WsClient(pinned(self.keys))
                with self.assertRaises(RuntimeError) as caught:
                    client.connect(uri)
                self.assertEqual(str(caught.exception), text)
                client.disconnect()

    def test_connect_once(self):
        from harness import Events
        events = Events()
        client = t.WsClient(pinned(self.keys))
        client.set_on_ready_callback(events.recorder("ready"))
        client.set_on_disconnect_callback(events.recorder("disconnect"))
        port = free_port()  # nothing listens there
        client.connect(f"ws://127.0.0.1:{port}/")
        events.get("disconnect")
        with self.assertRaises(RuntimeError) as caught:
            client.connect(f"ws://127.0.0.1:{port}/")
        self.assertEqual(str(caught.exception), "Client can connect only once.")
        client.disconnect()
        self.assertEqual((events.count("ready"), events.count("disconnect")), (0, 0))


if __name__ == "__main__":
    unittest.main()
