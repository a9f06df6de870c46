"""Payload, PayloadBuilder and PayloadReader."""

import gc
import struct
import unittest
import weakref
from decimal import Decimal
from fractions import Fraction

from _tamvix import Payload, PayloadBuilder, PayloadReader


def params(value):
    """The parameter bytes that add_param makes of one value."""
    return PayloadBuilder(0).add_param(value).build().parameters


def reader_over(parameters):
    payload = Payload()
    payload.parameters = parameters
    return PayloadReader(payload)


def raises_text(test, text, call):
    with test.assertRaises(RuntimeError) as caught:
        call()
    test.assertEqual(str(caught.exception), text)


class PayloadTest(unittest.TestCase):
    def test_new_payload(self):
        p = Payload()
        self.assertEqual((p.op_code, p.parameters, p.serialize()), (0, [], [0, 0]))

    def test_serialize_and_deserialize(self):
        p = PayloadBuilder(1).add_param(5).build()
        self.assertEqual(p.serialize(), [0, 1, 0, 1, 5])
        q = Payload.deserialize(p.serialize())
        self.assertEqual((q.op_code, q.parameters), (1, [0, 1, 5]))
        q = Payload.deserialize((0, 9))
        self.assertEqual((q.op_code, q.parameters), (9, []))

    def test_deserialize_refusals(self):
        raises_text(self, "Data too small to be a valid payload.", lambda: Payload.deserialize([1]))
        for data in (b"\x00\x09", "ab", [0, 256], [0, 1.0]):
            with self.subTest(data=data):
                with self.assertRaises(TypeError):
                    Payload.deserialize(data)

    def test_fields(self):
        p = Payload()
        p.parameters.append(1)
        self.assertEqual(p.parameters, [])
        p.parameters = bytearray(b"\x01\x02")
        p.op_code = 65535
        self.assertEqual((p.op_code, p.parameters), (65535, [1, 2]))
        for name, value in [("op_code", 65536), ("op_code", -1), ("op_code", 1.0),
                            ("parameters", b"\x01"), ("parameters", [256])]:
            with self.subTest(field=name, value=value):
                with self.assertRaises(TypeError):
                    setattr(p, name, value)
        self.assertEqual((p.op_code, p.parameters), (65535, [1, 2]))

    def test_compares_by_identity(self):
        self.assertNotEqual(Payload(), Payload())


class AddParamEncodingTest(unittest.TestCase):
    def test_width_follows_type_and_value(self):
        cases = [
            (5, [0, 1, 5]), (-5, [0, 1, 251]), (-1, [0, 1, 255]), (127, [0, 1, 127]),
            (-128, [0, 1, 128]), (200, [0, 1, 200]), (255, [0, 1, 255]),
            (300, [0, 2, 1, 44]), (-129, [0, 2, 255, 127]), (40000, [0, 2, 156, 64]),
            (65536, [0, 4, 0, 1, 0, 0]), (-40000, [0, 4, 255, 255, 99, 192]),
            (2**31, [0, 4, 128, 0, 0, 0]), (2**32, [0, 8, 0, 0, 0, 1, 0, 0, 0, 0]),
            (-2**63, [0, 8, 128] + [0] * 7), (2**64 - 1, [0, 8] + [255] * 8),
            (True, [0, 1, 1]), (False, [0, 1, 0]),
            ("héllo", [0, 6, 104, 195, 169, 108, 108, 111]), ("", [0, 0]),
            (b"\x01\x02", [0, 2, 1, 2]), (bytearray(b"\x01\x02"), [0, 2, 1, 2]),
            ([1, 2], [0, 2, 1, 2]), ((1, 2), [0, 2, 1, 2]), ([], [0, 0]),
            (1.5, [0, 8] + list(struct.pack("=d", 1.5))),
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(params(value), expected)

    def test_a_float_keeps_its_precision(self):
        for value in (0.1, -2.5e300, float("inf")):
            with self.subTest(value=value):
                self.assertEqual(len(params(value)), 2 + 8)
                self.assertEqual(reader_over(params(value)).read_float(), value)

    def test_values_of_no_accepted_kind_raise_type_error_and_append_nothing(self):
        refused = [None, 2**64, -2**63 - 1, 1j, Decimal(1), Decimal("0.5"), Fraction(1, 2),
                   {}, set(), [256], [-1], [1.0], [None], "\udc80", object()]
        builder = PayloadBuilder(3).add_param(1)
        for value in refused:
            with self.subTest(value=value):
                with self.assertRaises(TypeError):
                    builder.add_param(value)
        self.assertEqual(builder.build().parameters, [0, 1, 1])

    def test_keyword_argument_refused(self):
        with self.assertRaises(TypeError):
            PayloadBuilder(0).add_param(value=1)

    def test_size_limit(self):
        builder = PayloadBuilder(0)
        builder.add_param([7] * 65535)
        raises_text(self, "Parameter size exceeds maximum of 65535 bytes.",
                    lambda: builder.add_param([7] * 65536))
        raises_text(self, "Parameter size exceeds maximum of 65535 bytes.",
                    lambda: builder.add_param("x" * 65536))
        parameters = builder.build().parameters
        self.assertEqual(len(parameters), 2 + 65535)
        self.assertEqual(parameters[:3], [255, 255, 7])

    def test_constructor_range(self):
        for op_code in (-1, 65536, 1.0, None):
            with self.subTest(op_code=op_code):
                with self.assertRaises(TypeError):
                    PayloadBuilder(op_code)
        self.assertEqual(PayloadBuilder(65535).build().op_code, 65535)


class AddParamChainTest(unittest.TestCase):
    def test_returns_the_builder_it_was_called_on(self):
        builder = PayloadBuilder(7)
        self.assertIs(builder.add_param(1), builder)

    def test_chain_as_a_statement_keeps_every_parameter(self):
        builder = PayloadBuilder(7)
        builder.add_param(1).add_param(2)
        builder.add_param("x")
        self.assertEqual(builder.build().parameters, [0, 1, 1, 0, 1, 2, 0, 1, 120])

    def test_chain_in_one_expression(self):
        p = PayloadBuilder(7).add_param(1).add_param([2, 3]).build()
        self.assertEqual(p.serialize(), [0, 7, 0, 1, 1, 0, 2, 2, 3])

    def test_build_moves_the_bytes_out(self):
        builder = PayloadBuilder(7).add_param(1)
        first = builder.build()
        second = builder.build()
        self.assertEqual((first.op_code, first.parameters), (7, [0, 1, 1]))
        self.assertEqual((second.op_code, second.parameters), (7, []))
        builder.add_param(2)
        self.assertEqual(builder.build().parameters, [0, 1, 2])


class PayloadReaderTest(unittest.TestCase):
    def test_reads_in_order(self):
        p = (PayloadBuilder(1).add_param("héllo").add_param([1, 2]).add_param(True)
             .add_param(-40000).add_param(2**64 - 1).add_param(0.1).build())
        r = PayloadReader(p)
        self.assertEqual(r.peek_next_param_size(), 6)
        self.assertEqual(r.read_string(), "héllo")
        self.assertEqual(r.read_bytes(), [1, 2])
        self.assertIs(r.read_bool(), True)
        self.assertEqual(r.read_int(), -40000)
        self.assertEqual(r.read_uint(), 2**64 - 1)
        self.assertTrue(r.has_more())
        self.assertEqual(r.read_float(), 0.1)
        self.assertFalse(r.has_more())

    def test_width_comes_from_the_length_not_the_sign(self):
        cases = [  # parameter bytes, read_int, read_uint
            ([0, 1, 200], -56, 200), ([0, 1, 255], -1, 255), ([0, 1, 1], 1, 1),
            ([0, 2, 1, 44], 300, 300), ([0, 2, 255, 255], -1, 65535),
            ([0, 4, 255, 255, 99, 192], -40000, 4294927296),
            ([0, 8] + [255] * 8, -1, 2**64 - 1), ([0, 8, 128] + [0] * 7, -2**63, 2**63),
        ]
        for parameters, signed, unsigned in cases:
            with self.subTest(parameters=parameters):
                self.assertEqual(reader_over(parameters).read_int(), signed)
                self.assertEqual(reader_over(parameters).read_uint(), unsigned)

    def test_other_reads_of_one_byte(self):
        self.assertIs(reader_over([0, 1, 2]).read_bool(), True)
        self.assertIs(reader_over([0, 1, 0]).read_bool(), False)
        self.assertEqual(reader_over(params(True)).read_int(), 1)

    def test_four_byte_float_is_widened(self):
        self.assertEqual(reader_over([0, 4, 0, 0, 192, 63]).read_float(), 1.5)
        single = list(struct.pack("=f", 0.1))
        self.assertEqual(reader_over([0, 4] + single).read_float(), 0.10000000149011612)

    def test_empty_parameter(self):
        for read, value in [("read_bytes", []), ("read_string", "")]:
            with self.subTest(read=read):
                self.assertEqual(getattr(reader_over([0, 0]), read)(), value)
        r = reader_over([0, 0])
        raises_text(self, "Invalid size for a signed integer parameter: 0", r.read_int)
        self.assertEqual(r.read_bytes(), [])

    def test_wrong_width_consumes_nothing(self):
        cases = [("read_int", "Invalid size for a signed integer parameter: 3"),
                 ("read_uint", "Invalid size for an unsigned integer parameter: 3"),
                 ("read_float", "Invalid size for a float/double parameter: 3")]
        for read, text in cases:
            with self.subTest(read=read):
                r = reader_over([0, 3, 1, 2, 3])
                raises_text(self, text, getattr(r, read))
                self.assertTrue(r.has_more())
                self.assertEqual(r.peek_next_param_size(), 3)
                self.assertEqual(r.read_bytes(), [1, 2, 3])
        for parameters in ([0, 1, 1], [0, 2, 1, 2]):
            with self.subTest(float_width=len(parameters) - 2):
                raises_text(self, f"Invalid size for a float/double parameter: {len(parameters) - 2}",
                            reader_over(parameters).read_float)

    def test_exhausted_reader(self):
        length = "Invalid payload data: not enough data to read parameter length."
        for read in ("peek_next_param_size", "read_int", "read_uint", "read_float"):
            with self.subTest(read=read):
                raises_text(self, length, getattr(reader_over([]), read))
        for read in ("read_string", "read_bytes", "read_bool"):
            with self.subTest(read=read):
                raises_text(self, "Invalid payload data: not enough data for parameter length.",
                            getattr(reader_over([0]), read))

    def test_length_beyond_the_bytes_moves_to_the_end(self):
        # A prefix of 4 (a width every typed read accepts) with 2 bytes behind it.
        for read in ("read_bytes", "read_string", "read_bool", "read_int", "read_uint", "read_float"):
            with self.subTest(read=read):
                r = reader_over([0, 4, 1, 2])
                raises_text(self, "Invalid payload data: not enough data for parameter content.",
                            getattr(r, read))
                self.assertFalse(r.has_more())

    def test_read_bool_size_mismatch_consumes(self):
        r = reader_over([0, 2, 1, 1, 0, 1, 1])
        raises_text(self, "Invalid payload data: parameter size mismatch for the requested type.",
                    r.read_bool)
        self.assertIs(r.read_bool(), True)

    def test_invalid_utf8_raises_and_consumes(self):
        r = reader_over([0, 1, 0xFF, 0, 1, 65])
        with self.assertRaises(UnicodeDecodeError):
            r.read_string()
        self.assertEqual(r.read_string(), "A")

    def test_sees_the_payloads_current_bytes(self):
        p = Payload()
        p.parameters = [0, 1, 1, 0, 1, 2]
        r = PayloadReader(p)
        self.assertEqual(r.read_int(), 1)
        p.parameters = [9, 9, 9, 0, 2, 7, 8]  # read on at offset 3
        self.assertEqual(r.read_bytes(), [7, 8])
        p.parameters = [0, 1, 1]  # offset 7 is past the end
        self.assertFalse(r.has_more())

    def test_refuses_anything_but_a_payload(self):
        for value in (None, [0, 0], PayloadBuilder(0)):
            with self.subTest(value=type(value).__name__):
                with self.assertRaises(TypeError):
                    PayloadReader(value)


class ReaderKeepsPayloadAliveTest(unittest.TestCase):
    def test_payload_lives_as_long_as_its_reader(self):
        p = PayloadBuilder(1).add_param("kept").build()
        alive = weakref.ref(p)
        r = PayloadReader(p)
        del p
        gc.collect()
        self.assertIsNotNone(alive())
        self.assertEqual(r.read_string(), "kept")
        del r
        gc.collect()
        self.assertIsNone(alive())

    def test_reader_on_a_temporary_payload(self):
        r = PayloadReader(Payload.deserialize([0, 1, 0, 2, 104, 105]))
        gc.collect()
        [bytes(100) for _ in range(1000)]  # give freed memory a chance to be reused
        self.assertEqual(r.read_string(), "hi")


if __name__ == "__main__":
    unittest.main()
