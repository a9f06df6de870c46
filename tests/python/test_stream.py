"""CppStream made by its test constructor: every frame goes to a Python
send function, with no endpoint behind it."""

import gc
import threading
import unittest
import weakref

from _tamvix import CppStream, Payload

DATA, END, CANCEL = 0xFFFC, 0xFFFB, 0xFFFA


def id_param(stream_id):
    return [0, 4] + list(stream_id.to_bytes(4, "big"))


def chunk_param(data):
    return list(len(data).to_bytes(2, "big")) + list(data)


class Sink:
    """A send function that keeps the frames and the threads they came on."""

    def __init__(self):
        self.frames = []
        self.threads = []

    def __call__(self, frame):
        self.frames.append(frame)
        self.threads.append(threading.get_ident())


class FrameTest(unittest.TestCase):
    def test_frames(self):
        cases = [
            ("write str", lambda s: s.write("ab"), DATA, chunk_param(b"ab")),
            ("write utf-8", lambda s: s.write("\u00e9"), DATA, chunk_param(b"\xc3\xa9")),
            ("write bytes", lambda s: s.write(b"\xff"), DATA, chunk_param(b"\xff")),
            ("write bytearray", lambda s: s.write(bytearray(b"\x00\xff")), DATA, chunk_param(b"\x00\xff")),
            ("write empty", lambda s: s.write(""), DATA, chunk_param(b"")),
            ("end", lambda s: s.end(), END, []),
            ("cancel", lambda s: s.cancel(), CANCEL, []),
        ]
        for name, action, op, rest in cases:
            with self.subTest(name):
                sink = Sink()
                action(CppStream(7, sink))
                self.assertEqual(len(sink.frames), 1)
                self.assertIsInstance(sink.frames[0], Payload)
                self.assertEqual(sink.frames[0].op_code, op)
                self.assertEqual(sink.frames[0].parameters, id_param(7) + rest)

    def test_no_state_after_end_or_cancel(self):
        sink = Sink()
        s = CppStream(2**32 - 1, sink, 65535)
        s.cancel()
        s.end()
        s.write("x")
        self.assertEqual([f.op_code for f in sink.frames], [CANCEL, END, DATA])
        self.assertEqual(sink.frames[2].parameters, id_param(2**32 - 1) + chunk_param(b"x"))

    def test_largest_chunk(self):
        sink = Sink()
        s = CppStream(1, sink)
        s.write(b"\x01" * 65535)
        self.assertEqual(len(sink.frames), 1)
        self.assertEqual(len(sink.frames[0].parameters), 6 + 2 + 65535)
        with self.assertRaises(RuntimeError) as caught:
            s.write(b"\x01" * 65536)
        self.assertEqual(str(caught.exception), "Parameter size exceeds maximum of 65535 bytes.")
        self.assertEqual(len(sink.frames), 1)

    def test_each_frame_is_a_new_payload(self):
        sink = Sink()
        s = CppStream(1, sink)
        s.write("a")
        sink.frames[0].op_code = 1
        sink.frames[0].parameters = []
        s.write("a")
        self.assertIsNot(sink.frames[0], sink.frames[1])
        self.assertEqual((sink.frames[1].op_code, sink.frames[1].parameters), (DATA, id_param(1) + chunk_param(b"a")))

    def test_send_fn_runs_on_the_writing_thread(self):
        sink = Sink()
        s = CppStream(1, sink)
        worker = threading.Thread(target=s.write, args=("a",))
        worker.start()
        worker.join()
        s.end()
        self.assertEqual(sink.threads, [worker.ident, threading.get_ident()])


class SendFunctionTest(unittest.TestCase):
    def test_kinds_of_callable(self):
        class Callable:
            def __init__(self):
                self.frames = []

            def __call__(self, frame):
                self.frames.append(frame)

            def method(self, frame):
                self.frames.append(frame)

        for kind in ("instance", "bound method", "builtin", "lambda"):
            with self.subTest(kind):
                target = Callable()
                fn = {"instance": target, "bound method": target.method, "builtin": target.frames.append,
                      "lambda": lambda frame: target.frames.append(frame)}[kind]
                CppStream(1, fn).end()
                self.assertEqual([f.op_code for f in target.frames], [END])

    def test_exception_from_send_fn_is_raised_unchanged(self):
        error = ValueError("no route")

        def failing(frame):
            raise error

        s = CppStream(7, failing)
        for name, action in (("write", lambda: s.write("a")), ("end", s.end), ("cancel", s.cancel)):
            with self.subTest(name):
                with self.assertRaises(ValueError) as caught:
                    action()
                self.assertIs(caught.exception, error)

    def test_empty_send_fn(self):
        s = CppStream(7, None)
        for name, action in (("write", lambda: s.write("a")), ("end", s.end), ("cancel", s.cancel)):
            with self.subTest(name):
                with self.assertRaises(RuntimeError) as caught:
                    action()
                self.assertEqual(str(caught.exception), "bad_function_call")

    def test_stream_owns_its_callables(self):
        class Fn:
            def __call__(self, *args):
                pass

        send_fn, data = Fn(), Fn()
        refs = weakref.ref(send_fn), weakref.ref(data)
        s = CppStream(1, send_fn)
        s.set_data_handler(data)
        del send_fn, data
        gc.collect()
        self.assertIsNotNone(refs[0]())
        self.assertIsNotNone(refs[1]())
        s.set_data_handler(None)  # a replaced handler is released
        gc.collect()
        self.assertIsNone(refs[1]())
        del s
        gc.collect()
        self.assertIsNone(refs[0]())


class AccessorTest(unittest.TestCase):
    def test_ids_and_op_codes(self):
        f = Sink()
        self.assertEqual(CppStream(7, f).get_stream_id(), 7)
        self.assertIsNone(CppStream(7, f).get_op_code())
        self.assertEqual(CppStream(7, f, 42).get_op_code(), 42)
        s = CppStream(stream_id=2**32 - 1, send_fn=f, op_code=None)
        self.assertEqual((s.get_stream_id(), s.get_op_code()), (2**32 - 1, None))
        self.assertEqual(CppStream(0, f, op_code=0).get_op_code(), 0)

    def test_handler_setters(self):
        s = CppStream(1, Sink())
        for setter in (s.set_data_handler, s.set_end_handler, s.set_cancel_handler):
            with self.subTest(setter.__name__):
                setter(lambda *args: None)
                setter(None)
                with self.assertRaises(TypeError):
                    setter(5)


class BadArgumentTest(unittest.TestCase):
    def test_constructor(self):
        f = Sink()
        for args in ((-1, f), (2**32, f), (7, f, 70000), (7, f, -1), (7, 5), (1.0, f), ("7", f)):
            with self.subTest(args=args):
                with self.assertRaises(TypeError):
                    CppStream(*args)

    def test_write(self):
        sink = Sink()
        s = CppStream(1, sink)
        for value in ("\ud800", 5, [1, 2], None):
            with self.subTest(value=value):
                with self.assertRaises(TypeError):
                    s.write(value)
        self.assertEqual(sink.frames, [])


if __name__ == "__main__":
    unittest.main()
