"""Crypto, DecryptedResult and VersionNegotiator."""

import gc
import unittest
import weakref

from _tamvix import (Crypto, DecryptedResult, KeyPair, Payload, PayloadBuilder, PublicKey,
                     SessionKeys, Signature, VersionNegotiator)


def setUpModule():
    Crypto.init()


def public_key(data):
    k = PublicKey()
    k.data = data
    return k


def signature(data):
    s = Signature()
    s.data = data
    return s


def raises_text(test, text, call, *args):
    with test.assertRaises(RuntimeError) as caught:
        call(*args)
    test.assertEqual(str(caught.exception), text)


class InitTest(unittest.TestCase):
    def test_init_is_idempotent(self):
        self.assertEqual(Crypto.init(), 0)
        self.assertEqual(Crypto.init(), 0)


class SignVerifyTest(unittest.TestCase):
    def setUp(self):
        self.pair = Crypto.generate_sign_keypair()
        self.message = list(b"the server's ephemeral key")
        self.sig = Crypto.sign(self.message, self.pair.private_key)

    def test_good_signature_verifies(self):
        self.assertIsInstance(self.sig, Signature)
        self.assertEqual(len(self.sig.data), 64)
        self.assertIs(Crypto.verify(self.sig, self.message, self.pair.public_key), True)

    def test_anything_changed_fails_without_raising(self):
        tampered = list(self.message)
        tampered[0] ^= 1
        other_key = Crypto.generate_sign_keypair().public_key
        cases = [
            ("message byte", self.sig, tampered, self.pair.public_key),
            ("other key", self.sig, self.message, other_key),
            ("63-byte signature", signature(self.sig.data[:63]), self.message, self.pair.public_key),
            ("31-byte key", self.sig, self.message, public_key(self.pair.public_key.data[:31])),
        ]
        for name, sig, message, key in cases:
            with self.subTest(name):
                self.assertIs(Crypto.verify(sig, message, key), False)

    def test_sign_with_a_key_exchange_key(self):
        raises_text(self, "Invalid private key size for signing.",
                    Crypto.sign, self.message, Crypto.generate_kx_keypair().private_key)

    def test_byte_list_kinds(self):
        for message in (tuple(self.message), bytearray(self.message)):
            with self.subTest(kind=type(message).__name__):
                self.assertTrue(Crypto.verify(Crypto.sign(message, self.pair.private_key),
                                              message, self.pair.public_key))
        for message in (bytes(self.message), "text", [256], None):
            with self.subTest(refused=message):
                with self.assertRaises(TypeError):
                    Crypto.sign(message, self.pair.private_key)
        with self.assertRaises(TypeError):
            Crypto.sign(self.message, None)


class SessionKeysTest(unittest.TestCase):
    def test_both_ends_agree(self):
        client, server = Crypto.generate_kx_keypair(), Crypto.generate_kx_keypair()
        c = Crypto.client_compute_session_keys(client, server.public_key)
        s = Crypto.server_compute_session_keys(server, client.public_key)
        self.assertIsInstance(c, SessionKeys)
        self.assertEqual((c.rx, c.tx), (s.tx, s.rx))
        self.assertEqual([len(c.rx), len(c.tx)], [32, 32])
        self.assertNotEqual(c.rx, c.tx)

    def test_wrong_sizes(self):
        good = Crypto.generate_kx_keypair()
        short = public_key(good.public_key.data[:31])
        signing = Crypto.generate_sign_keypair()  # 64-byte private key
        for compute, side in [(Crypto.client_compute_session_keys, "client"),
                              (Crypto.server_compute_session_keys, "server")]:
            text = f"Invalid key sizes for {side} session key computation."
            cases = {"short peer key": (good, short), "signing pair": (signing, good.public_key),
                     "empty pair": (KeyPair(), good.public_key)}
            for name, (pair, peer) in cases.items():
                with self.subTest(side=side, case=name):
                    raises_text(self, text, compute, pair, peer)

    def test_fields_are_read_write(self):
        keys = SessionKeys()
        self.assertEqual((keys.rx, keys.tx), ([], []))
        keys.rx, keys.tx = [1], (2, 3)
        self.assertEqual((keys.rx, keys.tx), ([1], [2, 3]))


class EncryptDecryptTest(unittest.TestCase):
    def setUp(self):
        self.key = Crypto.generate_kx_keypair().public_key.data  # any 32 bytes
        self.payload = PayloadBuilder(513).add_param("hello").add_param(7).build()

    def test_round_trip(self):
        for counter in (0, 1, 2**64 - 1):
            with self.subTest(counter=counter):
                packet = Crypto.encrypt(self.payload, counter, self.key)
                self.assertEqual(len(packet), len(self.payload.serialize()) + 36)
                result = Crypto.decrypt(packet, self.key)
                self.assertIsInstance(result, DecryptedResult)
                self.assertEqual(result.counter, counter)
                self.assertEqual((result.payload.op_code, result.payload.parameters),
                                 (513, self.payload.parameters))

    def test_result_fields(self):
        result = Crypto.decrypt(Crypto.encrypt(self.payload, 5, self.key), self.key)
        alive = weakref.ref(result)
        inner = result.payload  # refers into the result and keeps it alive
        inner.op_code = 9
        self.assertEqual(result.payload.op_code, 9)
        result.counter = 6
        self.assertEqual(result.counter, 6)
        result.payload = Payload()
        self.assertEqual(inner.op_code, 0)
        del result
        gc.collect()
        self.assertIsNotNone(alive())
        with self.assertRaises(TypeError):
            alive().counter = -1

    def test_failures(self):
        packet = Crypto.encrypt(self.payload, 1, self.key)
        tampered = list(packet)
        tampered[-1] ^= 1
        cases = [
            ("Invalid key size for encryption.", Crypto.encrypt, self.payload, 1, self.key[:31]),
            ("Invalid key size for decryption.", Crypto.decrypt, packet, self.key + [0]),
            ("Packet too small to be valid.", Crypto.decrypt, packet[:35], self.key),
            ("Failed to decrypt message. Authentication tag may be invalid.",
             Crypto.decrypt, tampered, self.key),
            ("Failed to decrypt message. Authentication tag may be invalid.",
             Crypto.decrypt, packet, [0] * 32),
        ]
        for text, call, *args in cases:
            with self.subTest(text=text):
                raises_text(self, text, call, *args)

    def test_argument_types(self):
        for counter in (-1, 2**64, 1.0):
            with self.subTest(counter=counter):
                with self.assertRaises(TypeError):
                    Crypto.encrypt(self.payload, counter, self.key)
        with self.assertRaises(TypeError):
            Crypto.encrypt(None, 1, self.key)
        with self.assertRaises(TypeError):
            Crypto.decrypt(bytes(Crypto.encrypt(self.payload, 1, self.key)), self.key)
        packet = Crypto.encrypt(self.payload, 1, tuple(self.key))
        self.assertEqual(Crypto.decrypt(bytearray(packet), bytearray(self.key)).counter, 1)


class VersionNegotiatorTest(unittest.TestCase):
    def test_negotiate(self):
        cases = [
            (([257, 256], [256]), 256),
            (([256, 257], [257, 256]), 256),  # the first list's order wins
            (([], [256]), None),
            (([258], [256, 257]), None),
            (((257,), (257,)), 257),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(VersionNegotiator.negotiate(*args), expected)

    def test_out_of_range(self):
        for args in (([65536], []), ([-1], [1]), (b"\x01", [1])):
            with self.subTest(args=args):
                with self.assertRaises(TypeError):
                    VersionNegotiator.negotiate(*args)


if __name__ == "__main__":
    unittest.main()
