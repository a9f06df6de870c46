"""A server and clients in this process, on loopback: handshakes with and
without an identity, the identity handler, the handler tables of both kinds
of session, requests, one-way sends and streams in both directions, and
handlers that fail."""

import gc
import threading
import unittest

import _tamvix as t
from harness import Events, captured_stderr, config, connect, payload, run_on_free_port, server_thread_barrier, strings


def setUpModule():
    t.Crypto.init()


def hex_key(key):
    return bytes(key.data).hex()


class Served(unittest.TestCase):
    """Each test gets a running server whose handlers report to self.events.
    For each kind of session ("auth", "anon"):
      request 1: answers op 2 with (kind, the text, the identity or the refusal);
      op 2: reported as (kind, "op", handle, payload);
      default: reported as (kind, "default", op code);
      op 5: a request handler (answers op 6) and an op handler both;
      op 4: an empty entry, which hides the default handler.
    Anonymous only: op 3 (reported as "anon op 3"), request 7 returns None,
    request 8 keeps its reader, op 9 raises, request 10 returns an int."""

    def setUp(self):
        self.keys = t.Crypto.generate_sign_keypair()
        self.events = ev = Events()
        self.kept_readers = []
        self.server = s = t.WsServer(self.keys, config())

        def identity_of(hdl):
            try:
                return hex_key(s.get_client_identity(hdl))
            except RuntimeError as error:
                return str(error)

        for kind, prefix in (("auth", ""), ("anon", "anon_")):
            def echo(hdl, reader, kind=kind):
                return payload(2, kind, reader.read_string(), identity_of(hdl))

            getattr(s, f"register_{prefix}request_handler")(1, echo)
            getattr(s, f"register_{prefix}op_handler")(2, lambda h, p, kind=kind: ev.put("op", (kind, "op", h, p)))
            getattr(s, f"set_{prefix}default_payload_handler")(
                lambda h, p, kind=kind: ev.put("op", (kind, "default", p.op_code)))
            getattr(s, f"register_{prefix}request_handler")(5, lambda h, r: payload(6, "request"))
            getattr(s, f"register_{prefix}op_handler")(5, lambda h, p, kind=kind: ev.put("op", (kind, "op 5")))
            getattr(s, f"register_{prefix}op_handler")(4, None)
        s.register_anon_op_handler(3, lambda h, p: ev.put("op", ("anon", "op 3")))
        s.register_anon_request_handler(7, lambda h, r: None)
        s.register_anon_request_handler(8, self.keep_reader)
        s.register_anon_op_handler(9, self.raise_value_error)
        s.register_anon_request_handler(10, lambda h, r: 5)
        s.set_on_open_callback(lambda h: ev.put("open", h))
        s.set_on_close_callback(lambda h: ev.put("close", h))
        self.port = run_on_free_port(s)

    def tearDown(self):
        self.server.stop()
        # The handlers refer to the server: break the cycle here, on this
        # thread, rather than in a later collection anywhere.
        self.server = None
        gc.collect()

    def keep_reader(self, hdl, reader):
        self.kept_readers.append(reader)
        return payload(0)

    @staticmethod
    def raise_value_error(hdl, p):
        raise ValueError("boom 9")

    def client(self, identity=None, before=None):
        client, events = connect(self.port, self.keys, identity, before=before)
        self.addCleanup(client.disconnect)
        return client, events


class HandshakeTest(Served):
    def test_without_identity(self):
        client, _ = self.client()
        response = client.sync_request(payload(1, "hello"))
        self.assertEqual(response.op_code, 2)
        self.assertEqual(strings(response), ["anon", "hello", "Session not found for this connection."])

    def test_with_identity(self):
        identity = t.Crypto.generate_sign_keypair()
        seen = Events()
        self.server.set_client_identity_handler(lambda h, key: seen.put("identity", (h, key)) or True)
        client, _ = self.client(identity)
        h, key = seen.get("identity")
        self.assertIsInstance(h, t.ConnectionHdl)
        self.assertEqual(key, identity.public_key)
        self.assertEqual(strings(client.sync_request(payload(1, "hi"))), ["auth", "hi", hex_key(identity.public_key)])
        self.assertEqual(self.server.get_client_identity(h), identity.public_key)

    def test_without_identity_handler_every_identity_is_accepted(self):
        identity = t.Crypto.generate_sign_keypair()
        self.server.set_client_identity_handler(lambda h, key: False)
        self.server.set_client_identity_handler(None)
        client, _ = self.client(identity)
        self.assertEqual(strings(client.sync_request(payload(1, "x")))[0], "auth")

    def test_identity_handler_answers(self):
        # The server answers the hello before it asks the identity handler,
        # so the client becomes ready in every case; a refusal closes the
        # connection afterwards, a failure also writes a line.
        cases = [(True, "accepted"), (1, "accepted"), (2.5, "accepted"), (False, "rejected"), (0, "rejected"),
                 (None, "rejected"), ([], "failed"), ("yes", "failed")]
        for answer, outcome in cases:
            with self.subTest(answer=answer):
                self.server.set_client_identity_handler(lambda h, key, answer=answer: answer)
                with captured_stderr() as stderr:
                    client, events = self.client(t.Crypto.generate_sign_keypair())
                    if outcome == "accepted":
                        self.assertEqual(strings(client.sync_request(payload(1, "x")))[0], "auth")
                    else:
                        events.get("disconnect")
                failures = [line for line in stderr.lines() if line.startswith("Handshake failed: ")]
                if outcome == "failed":
                    self.assertEqual(len(failures), 1)
                    self.assertIn("Unable to cast Python instance of type", failures[0])
                else:
                    self.assertEqual(failures, [])
                client.disconnect()

    def test_identity_handler_that_raises_fails_the_handshake(self):
        def refuse(h, key):
            raise KeyError("unknown client")

        self.server.set_client_identity_handler(refuse)
        with captured_stderr() as stderr:
            _, events = self.client(t.Crypto.generate_sign_keypair())
            events.get("disconnect")
            line = stderr.wait_for("Handshake failed: ")
        self.assertIn("KeyError", line)
        self.assertIn("unknown client", line)


class DispatchTest(Served):
    def test_handler_tables(self):
        # (op code, what reports it) per kind of session; each send is
        # followed by op 2, so that an op that reaches no handler shows as
        # the marker arriving first. A one-way op 5 is taken by the request
        # handler, which finds no request id: the op handler never runs.
        cases = {
            "anon": [(2, ("anon", "op")), (3, ("anon", "op 3")), (77, ("anon", "default", 77)), (4, None), (5, None)],
            "auth": [(2, ("auth", "op")), (3, ("auth", "default", 3)), (9, ("auth", "default", 9)),
                     (77, ("auth", "default", 77)), (4, None), (5, None)],
        }
        for kind, table in cases.items():
            client, _ = self.client(t.Crypto.generate_sign_keypair() if kind == "auth" else None)
            for op, expected in table:
                with self.subTest(kind=kind, op=op):
                    client.send(payload(op, "x"))
                    client.send(payload(2, "marker"))
                    if expected is not None:
                        self.assertEqual(self.events.get("op")[:len(expected)], expected)
                    marker = self.events.get("op")
                    self.assertEqual((marker[:2], strings(marker[3])), ((kind, "op"), ["marker"]))

    def test_request_handler_wins_over_op_handler(self):
        client, _ = self.client()
        self.assertEqual(strings(client.sync_request(payload(5))), ["request"])
        client.send(payload(2))
        self.assertEqual(self.events.get("op")[:2], ("anon", "op"))

    def test_op_handler_gets_the_payload_and_a_new_handle_each_time(self):
        client, _ = self.client()
        opened = self.events.get("open")
        sent = payload(2, "hello", 7)
        client.send(sent)
        client.send(sent)
        first, second = self.events.get("op"), self.events.get("op")
        self.assertEqual((first[3].op_code, first[3].parameters), (2, sent.parameters))
        handles = [opened, first[2], second[2]]
        self.assertEqual(len(set(map(id, handles))), 3)
        self.assertNotEqual(first[2], second[2])
        self.assertEqual([repr(h) for h in handles], ["<tamvix.ConnectionHdl>"] * 3)
        # Any of them reaches the connection.
        got = Events()
        client.register_op_handler(30, lambda p: got.put("p", strings(p)))
        for i, h in enumerate(handles):
            self.server.send(h, payload(30, str(i)))
            self.assertEqual(got.get("p"), [str(i)])

    def test_kept_handle_after_close(self):
        client, _ = self.client()
        kept = self.events.get("open")
        client.disconnect()
        self.events.get("close")
        server_thread_barrier(self.port, self.keys)
        for call, text in ((lambda: self.server.send(kept, payload(1)), "Session not ready for sending data."),
                           (lambda: self.server.get_client_identity(kept), "Session not found for this connection.")):
            with self.subTest(text):
                with self.assertRaises(RuntimeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), text)


class RequestTest(Served):
    def test_client_to_server(self):
        client, _ = self.client()
        for i in range(3):
            self.assertEqual(strings(client.sync_request(payload(1, f"n{i}")))[:2], ["anon", f"n{i}"])

    def test_server_to_client(self):
        def answer(reader):
            # The reader starts after the request id.
            return payload(21, reader.read_string() + "!", str(reader.has_more()))

        client, _ = self.client(before=lambda c, e: c.register_request_handler(20, answer))
        h = self.events.get("open")
        response = self.server.sync_request(h, payload(20, "ping"))
        self.assertEqual((response.op_code, strings(response)), (21, ["ping!", "False"]))

    def test_server_to_identity(self):
        identity = t.Crypto.generate_sign_keypair()
        got = Events()

        def before(c, e):
            c.register_request_handler(20, lambda r: payload(21, r.read_string()))
            c.register_op_handler(30, lambda p: got.put("p", strings(p)))

        client, _ = self.client(identity, before)
        # An identity reaches a connection once a packet of the client has
        # opened: the hello alone could have been replayed by anyone.
        self.assertRaisesRegex(RuntimeError, "Identity is not connected.",
                               self.server.send_to_identity, identity.public_key, payload(30, "too early"))
        client.sync_request(payload(1, "first"))
        response = self.server.sync_request_to_identity(identity.public_key, payload(20, "by key"))
        self.assertEqual(strings(response), ["by key"])
        self.server.send_to_identity(identity.public_key, payload(30, "one way"))
        self.assertEqual(got.get("p"), ["one way"])

    def test_request_to_an_op_handler_carries_the_id_first(self):
        got = Events()
        _, _ = self.client(before=lambda c, e: c.register_op_handler(22, lambda p: got.put("p", p)))
        h = self.events.get("open")
        waiter = threading.Thread(target=self.expect_disconnect, args=(h,))
        waiter.start()
        p = got.get("p")
        reader = t.PayloadReader(p)
        self.assertEqual(reader.peek_next_param_size(), 4)
        reader.read_uint()
        self.assertEqual(reader.read_string(), "unanswered")
        self.server.stop()
        waiter.join(10)
        self.assertFalse(waiter.is_alive())

    def expect_disconnect(self, h):
        with self.assertRaises(RuntimeError):
            self.server.sync_request(h, payload(22, "unanswered"))

    def test_answers_sent_with_send_response(self):
        # An op handler that receives a request may answer it later with
        # send_response and the request id, on either side.
        def server_side(h, p):
            reader = t.PayloadReader(p)
            request_id = reader.read_uint()
            self.server.send_response(h, request_id, payload(56, "late " + reader.read_string()))

        self.server.register_anon_op_handler(55, server_side)
        holder = []

        def client_side(p):
            reader = t.PayloadReader(p)
            holder[0].send_response(reader.read_uint(), payload(58, "late " + reader.read_string()))

        client, _ = self.client(before=lambda c, e: c.register_op_handler(57, client_side))
        holder.append(client)
        self.addCleanup(holder.clear)
        h = self.events.get("open")
        response = client.sync_request(payload(55, "from the server"))
        self.assertEqual((response.op_code, strings(response)), (56, ["late from the server"]))
        response = self.server.sync_request(h, payload(57, "from the client"))
        self.assertEqual((response.op_code, strings(response)), (58, ["late from the client"]))

    def test_reader_kept_after_the_handler_returned(self):
        client, _ = self.client()
        client.sync_request(payload(8, "first", 42))
        client.sync_request(payload(8, "second"))
        gc.collect()
        first, second = self.kept_readers
        self.assertEqual(first.read_string(), "first")
        self.assertEqual(second.read_string(), "second")
        self.assertEqual(first.read_int(), 42)
        self.assertFalse(first.has_more())

    def test_response_size_limit_on_the_client(self):
        client, _ = self.client()
        limit = t.Config.with_defaults().message_limits.max_decrypted_payload
        # The request id adds 6 bytes to the request's parameters.
        with self.assertRaises(RuntimeError) as caught:
            client.sync_request(payload(1, "x" * (limit - 6 - 2 + 1)))
        self.assertEqual(str(caught.exception), "Payload exceeds max_decrypted_payload limit.")
        self.assertEqual(strings(client.sync_request(payload(5, "x" * (limit - 6 - 2)))), ["request"])


class SendTest(Served):
    def test_client_to_server(self):
        client, _ = self.client()
        client.send(payload(2, "one way"))
        kind, _, h, p = self.events.get("op")
        self.assertEqual((kind, p.op_code, strings(p)), ("anon", 2, ["one way"]))

    def test_server_to_client(self):
        identity = t.Crypto.generate_sign_keypair()
        got = Events()
        before = (lambda c, e: c.register_op_handler(30, lambda p: got.put("p", (p.op_code, strings(p)))))
        anon, _ = self.client(before=before)
        anon_hdl = self.events.get("open")
        auth, _ = self.client(identity, before=lambda c, e: c.set_default_payload_handler(
            lambda p: got.put("p", (p.op_code, strings(p)))))
        auth_hdl = self.events.get("open")
        self.server.send(anon_hdl, payload(30, "to anon"))
        self.assertEqual(got.get("p"), (30, ["to anon"]))
        self.server.send_anonymous(anon_hdl, payload(30, "anonymously"))
        self.assertEqual(got.get("p"), (30, ["anonymously"]))
        self.server.send(auth_hdl, payload(31, "to auth"))
        self.assertEqual(got.get("p"), (31, ["to auth"]))
        with self.assertRaises(RuntimeError) as caught:
            self.server.send_anonymous(auth_hdl, payload(31))
        self.assertEqual(str(caught.exception), "Anonymous session not ready for sending data.")


class StreamTest(Served):
    def open_stream_handlers(self):
        """Streams reaching the server report each frame as
        (where, stream id, op code, what, data)."""
        ev = self.events

        def watch(where):
            def handler(stream):
                sid, op = stream.get_stream_id(), stream.get_op_code()
                stream.set_data_handler(lambda data: ev.put("stream", (where, sid, op, "data", data)))
                stream.set_end_handler(lambda: ev.put("stream", (where, sid, op, "end", None)))
                stream.set_cancel_handler(lambda: ev.put("stream", (where, sid, op, "cancel", None)))
            return handler

        self.server.register_incoming_stream_handler(watch("incoming"))
        self.server.register_stream_handler(op_code=7, callback=watch("auth 7"))
        self.server.register_anon_stream_handler(7, watch("anon 7"))

    def test_client_to_server(self):
        self.open_stream_handlers()
        for kind in ("anon", "auth"):
            client, _ = self.client(t.Crypto.generate_sign_keypair() if kind == "auth" else None)
            plain, with_op, other_op = client.start_stream(), client.start_stream(stream_op_code=7), client.start_stream(8)
            self.assertEqual([s.get_stream_id() for s in (plain, with_op, other_op)], [0, 2, 4])
            self.assertEqual([s.get_op_code() for s in (plain, with_op, other_op)], [None, 7, 8])
            with self.subTest(kind=kind):
                plain.write(b"\x00\xff")
                plain.write("abc")
                plain.end()
                plain.write("after end")
                with_op.write("seven")
                with_op.cancel()
                other_op.write("eight")
                expected = [("incoming", 0, None, "data", [0, 255]), ("incoming", 0, None, "data", [97, 98, 99]),
                            ("incoming", 0, None, "end", None),
                            ("incoming", 0, None, "data", list(b"after end")),
                            (f"{kind} 7", 2, 7, "data", list(b"seven")), (f"{kind} 7", 2, 7, "cancel", None),
                            ("incoming", 4, 8, "data", list(b"eight"))]
                self.assertEqual([self.events.get("stream") for _ in expected], expected)

    def test_server_to_client(self):
        got = Events()

        def watch(where):
            def handler(stream):
                sid, op = stream.get_stream_id(), stream.get_op_code()
                stream.set_data_handler(lambda data: got.put("s", (where, sid, op, data)))
                stream.set_end_handler(lambda: got.put("s", (where, sid, op, "end")))
            return handler

        def before(c, e):
            c.register_incoming_stream_handler(watch("incoming"))
            c.register_stream_handler(9, watch("op 9"))

        self.client(before=before)
        h = self.events.get("open")
        plain, with_op = self.server.start_stream(h), self.server.start_stream(hdl=h, stream_op_code=9)
        self.assertEqual((plain.get_stream_id() % 2, plain.get_op_code()), (1, None))
        self.assertEqual((with_op.get_stream_id(), with_op.get_op_code()), (plain.get_stream_id() + 2, 9))
        plain.write(b"\x00\xff")
        with_op.write("nine")
        with_op.end()
        expected = [("incoming", plain.get_stream_id(), None, [0, 255]),
                    ("op 9", with_op.get_stream_id(), 9, list(b"nine")),
                    ("op 9", with_op.get_stream_id(), 9, "end")]
        self.assertEqual([got.get("s") for _ in expected], expected)

    def test_both_directions_on_one_stream(self):
        # The server's handler answers each chunk on the same stream, from
        # the network thread.
        def echo(stream):
            stream.set_data_handler(lambda data: stream.write(bytes(reversed(data))))

        self.server.register_incoming_stream_handler(echo)
        client, _ = self.client()
        got = Events()
        stream = client.start_stream()
        stream.set_data_handler(lambda data: got.put("d", data))
        for chunk in (b"\x01\x02\x03", b"", b"\xff"):
            stream.write(chunk)
            self.assertEqual(got.get("d"), list(reversed(chunk)))


class FailingHandlerTest(Served):
    def test_server_handler_that_raises_keeps_the_connection(self):
        client, events = self.client()
        with captured_stderr() as stderr:
            client.send(payload(9))
            self.assertEqual(strings(client.sync_request(payload(1, "still here")))[1], "still here")
            line = stderr.wait_for("boom 9")
        self.assertTrue(line.startswith("Decryption failed for anonymous session: "), line)
        self.assertIn("ValueError", line)
        self.assertEqual(events.count("disconnect"), 0)

    def test_request_handler_results_that_are_not_payloads(self):
        cases = [(7, "Decryption failed for anonymous session: "),
                 (10, "Unable to cast Python instance of type")]
        for op, fragment in cases:
            with self.subTest(op=op):
                client, _ = self.client()
                failed = Events()

                def unanswered():
                    try:
                        client.sync_request(payload(op))
                    except RuntimeError as error:
                        failed.put("error", str(error))

                with captured_stderr() as stderr:
                    waiter = threading.Thread(target=unanswered)
                    waiter.start()
                    # Served in order: once this is answered, the other was handled.
                    self.assertEqual(strings(client.sync_request(payload(1, "after")))[1], "after")
                    stderr.wait_for(fragment)
                self.assertTrue(waiter.is_alive())
                client.disconnect()
                self.assertEqual(failed.get("error"), "Client disconnected")
                waiter.join()

    def test_client_handler_that_raises_disconnects(self):
        def fail(p):
            raise ValueError("client side boom")

        with captured_stderr() as stderr:
            client, events = self.client(before=lambda c, e: c.register_op_handler(40, fail))
            self.server.send(self.events.get("open"), payload(40))
            events.get("disconnect")
            self.events.get("close")
            line = stderr.wait_for("client side boom")
        self.assertTrue(line.startswith("Message processing failed: "), line)
        self.assertIn("ValueError", line)

    def test_client_request_handler_that_raises_fails_the_server_request(self):
        def fail(reader):
            raise ValueError("no answer")

        with captured_stderr():
            _, events = self.client(before=lambda c, e: c.register_request_handler(41, fail))
            with self.assertRaises(RuntimeError) as caught:
                self.server.sync_request(self.events.get("open"), payload(41))
            events.get("disconnect")
        self.assertEqual(str(caught.exception), "Client disconnected")


if __name__ == "__main__":
    unittest.main()
