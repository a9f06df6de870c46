"""Key, signature and hello classes."""

import gc
import json
import re
import unittest
import weakref

from _tamvix import (ClientHello, Crypto, KeyPair, PrivateKey, PublicKey, ServerHello,
                     Signature)


def setUpModule():
    Crypto.init()


def key(data):
    k = PublicKey()
    k.data = data
    return k


class PublicKeyTest(unittest.TestCase):
    def test_new_key(self):
        k = PublicKey()
        self.assertEqual(k.data, [])
        self.assertEqual(repr(k), "<tamvix.PublicKey>")
        self.assertEqual(str(k), "<tamvix.PublicKey>")
        self.assertEqual(hash(k), hash(b""))
        self.assertEqual(k, PublicKey())

    def test_equality_and_hash_follow_the_bytes(self):
        data = list(range(32))
        a, b = key(data), key(data)
        self.assertEqual(a, b)
        self.assertEqual(hash(a), hash(b))
        self.assertEqual(hash(a), hash(bytes(data)))
        self.assertNotEqual(a, key(data[:31]))
        table = {a: "a"}
        self.assertEqual(table[b], "a")
        a.data = data[::-1]
        self.assertNotEqual(a, b)
        self.assertNotEqual(hash(a), hash(b))
        # The entry under a is no longer found by the bytes it was stored with.
        self.assertNotIn(b, table)

    def test_repr_never_shows_bytes(self):
        self.assertEqual(repr(key([7] * 32)), "<tamvix.PublicKey>")

    def test_comparison_with_other_types_raises(self):
        k = PublicKey()
        for other in (None, 0, [], Signature()):
            with self.subTest(other=other):
                for compare in (lambda: k == other, lambda: other == k, lambda: k != other):
                    with self.assertRaises(TypeError):
                        compare()

    def test_data_assignment(self):
        cases = [([1, 2, 3], [1, 2, 3]), ((4, 5), [4, 5]), (bytearray(b"\x06\xff"), [6, 255]),
                 ([], []), (b"ab", None), ("ab", None), ([256], None), ([-1], None),
                 ([1.0], None), (None, None)]
        for value, stored in cases:
            with self.subTest(value=value):
                k = key([9])
                if stored is None:
                    with self.assertRaises(TypeError):
                        k.data = value
                    self.assertEqual(k.data, [9])
                else:
                    k.data = value
                    self.assertEqual(k.data, stored)

    def test_each_read_is_a_new_list(self):
        k = key([1])
        k.data.append(2)
        self.assertEqual(k.data, [1])


class KeyPairTest(unittest.TestCase):
    def test_generated_sizes(self):
        for generate, private_size in [(Crypto.generate_kx_keypair, 32),
                                       (Crypto.generate_sign_keypair, 64)]:
            with self.subTest(generate=generate.__name__):
                pair = generate()
                self.assertEqual(len(pair.public_key.data), 32)
                self.assertEqual(len(pair.private_key.data), private_size)

    def test_new_pair_is_empty(self):
        pair = KeyPair()
        self.assertEqual(pair.public_key.data, [])
        self.assertEqual(pair.private_key.data, [])

    def test_field_objects_refer_into_the_pair_and_keep_it_alive(self):
        pair = KeyPair()
        alive = weakref.ref(pair)
        public = pair.public_key
        public.data = [1, 2]
        self.assertEqual(pair.public_key.data, [1, 2])
        del pair
        gc.collect()
        self.assertIsNotNone(alive())
        public.data = [3]
        self.assertEqual(alive().public_key.data, [3])
        del public
        gc.collect()
        self.assertIsNone(alive())

    def test_assigning_a_public_key_copies_it(self):
        pair, source = KeyPair(), key([1])
        pair.public_key = source
        source.data = [2]
        self.assertEqual(pair.public_key.data, [1])

    def test_private_key_assignment(self):
        pair = Crypto.generate_sign_keypair()
        secret = pair.private_key.data
        pair.private_key = pair.private_key  # the same buffer: unchanged
        self.assertEqual(pair.private_key.data, secret)

        other = Crypto.generate_sign_keypair()
        pair.private_key = other.private_key  # a copy, independent afterwards
        other.private_key.data = [1]
        self.assertNotEqual(pair.private_key.data, secret)
        self.assertEqual(len(pair.private_key.data), 64)

        pair.private_key = PrivateKey()  # wiped and left empty
        self.assertEqual(pair.private_key.data, [])

    def test_wrong_types_change_nothing(self):
        pair = Crypto.generate_kx_keypair()
        before = (pair.public_key.data, pair.private_key.data)
        for name, value in [("public_key", None), ("public_key", Signature()),
                            ("private_key", None), ("private_key", pair.public_key)]:
            with self.subTest(field=name, value=type(value).__name__):
                with self.assertRaises(TypeError):
                    setattr(pair, name, value)
        self.assertEqual((pair.public_key.data, pair.private_key.data), before)

    def test_no_repr_shows_key_bytes(self):
        pair = Crypto.generate_sign_keypair()
        for obj, name in [(pair, "KeyPair"), (pair.private_key, "PrivateKey"),
                          (PrivateKey(), "PrivateKey")]:
            with self.subTest(name=name):
                self.assertRegex(repr(obj), rf"^<_tamvix\.{name} object at 0x[0-9a-f]+>$")


class PrivateKeyDataTest(unittest.TestCase):
    def test_read_is_a_new_list(self):
        private = Crypto.generate_sign_keypair().private_key
        data = private.data
        data[0] ^= 1
        self.assertNotEqual(private.data, data)

    def test_assignment(self):
        cases = [(list(range(64)), list(range(64))), (bytearray(b"\x01\x02"), [1, 2]),
                 ((3,), [3]), ([], []), (b"ab", None), ("ab", None), ([256], None),
                 ([0, -1], None), (None, None)]
        for value, stored in cases:
            with self.subTest(value=value):
                private = PrivateKey()
                private.data = [9, 9]
                if stored is None:
                    with self.assertRaises(TypeError):
                        private.data = value
                    self.assertEqual(private.data, [9, 9])
                else:
                    private.data = value
                    self.assertEqual(private.data, stored)

    def test_identity_survives_save_and_reload(self):
        # A server writes its signing pair out and builds it again after a
        # restart; clients that pinned the old public key still accept it.
        original = Crypto.generate_sign_keypair()
        saved = json.dumps({"public": original.public_key.data,
                            "private": original.private_key.data})

        restored, loaded = KeyPair(), json.loads(saved)
        restored.public_key.data = loaded["public"]
        restored.private_key.data = loaded["private"]

        message = Crypto.generate_kx_keypair().public_key.data
        signature = Crypto.sign(message, restored.private_key)
        self.assertTrue(Crypto.verify(signature, message, original.public_key))
        self.assertEqual(signature.data, Crypto.sign(message, original.private_key).data)
        self.assertEqual(restored.public_key, original.public_key)


class SignatureTest(unittest.TestCase):
    def test_data(self):
        sig = Signature()
        self.assertEqual(sig.data, [])
        sig.data = (1, 2)
        self.assertEqual(sig.data, [1, 2])
        with self.assertRaises(TypeError):
            sig.data = b"\x01"
        self.assertEqual(sig.data, [1, 2])


def filled_client_hello(identity):
    hello = ClientHello()
    hello.supported_versions = [257, 256]
    hello.ephemeral_pk = Crypto.generate_kx_keypair().public_key
    if identity:
        pair = Crypto.generate_sign_keypair()
        hello.has_client_identity = True
        hello.identity_pk = pair.public_key
        hello.identity_sig = Crypto.sign(hello.ephemeral_pk.data, pair.private_key)
    return hello


def client_fields(hello):
    return (hello.supported_versions, hello.ephemeral_pk.data, hello.has_client_identity,
            hello.identity_pk.data, hello.identity_sig.data)


class HelloTest(unittest.TestCase):
    def test_new_hellos_serialize(self):
        self.assertEqual(ClientHello().serialize(), [0, 0, 0])
        self.assertEqual(ServerHello().serialize(), [0, 0])

    def test_identity_flag_is_written_alone(self):
        hello = ClientHello()
        hello.has_client_identity = True
        self.assertEqual(hello.serialize(), [0, 0, 1])
        self.assertEqual((hello.identity_pk.data, hello.identity_sig.data), ([], []))

    def test_client_hello_round_trip(self):
        for identity in (False, True):
            with self.subTest(identity=identity):
                hello = filled_client_hello(identity)
                copy = ClientHello.deserialize(hello.serialize())
                self.assertEqual(client_fields(copy), client_fields(hello))
                # also reachable through an instance, extra bytes ignored
                again = hello.deserialize(hello.serialize() + [7])
                self.assertEqual(client_fields(again), client_fields(hello))

    def test_server_hello_round_trip(self):
        pair = Crypto.generate_sign_keypair()
        hello = ServerHello()
        hello.selected_version = 257
        hello.ephemeral_pk = Crypto.generate_kx_keypair().public_key
        hello.signature = Crypto.sign(hello.ephemeral_pk.data, pair.private_key)
        copy = ServerHello.deserialize(hello.serialize())
        self.assertEqual((copy.selected_version, copy.ephemeral_pk, copy.signature.data),
                         (257, hello.ephemeral_pk, hello.signature.data))
        self.assertTrue(Crypto.verify(copy.signature, copy.ephemeral_pk.data, pair.public_key))

    def test_deserialize_errors(self):
        cases = [
            (ClientHello, [0], "Invalid ClientHello data: too short for version count."),
            (ClientHello, [0, 0, 0], "Invalid ClientHello data: too short for public key."),
            (ServerHello, [0, 0], "Invalid ServerHello data: too short for public key."),
            (ServerHello, [1, 1] + [0] * 32, "Invalid ServerHello data: too short for signature."),
        ]
        for cls, data, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(RuntimeError) as caught:
                    cls.deserialize(data)
                self.assertEqual(str(caught.exception), text)
        for cls in (ClientHello, ServerHello):
            with self.subTest(cls=cls.__name__):
                with self.assertRaises(TypeError):
                    cls.deserialize(bytes(cls().serialize()))

    def test_selected_version_range(self):
        hello = ServerHello()
        hello.selected_version = 257
        for value in (65536, -1, None):
            with self.subTest(value=value):
                with self.assertRaises(TypeError):
                    hello.selected_version = value
        self.assertEqual(hello.selected_version, 257)

    def test_class_fields_refuse_none(self):
        hello = filled_client_hello(True)
        before = client_fields(hello)
        for name in ("ephemeral_pk", "identity_pk", "identity_sig"):
            with self.subTest(field=name):
                with self.assertRaises(TypeError):
                    setattr(hello, name, None)
        with self.assertRaises(TypeError):
            hello.supported_versions = [65536]
        self.assertEqual(client_fields(hello), before)


if __name__ == "__main__":
    unittest.main()
