"""The module itself: its attributes, its classes, Role, and how library
failures reach Python."""

import pickle
import subprocess
import sys
import textwrap
import unittest

import _tamvix
from _tamvix import Config, Crypto, Payload, PayloadReader, Role, VersionNegotiator

CLASSES = [
    "VersionNegotiator", "RateLimitConfig", "ConnectionLimitConfig", "MessageLimitConfig",
    "TimeoutConfig", "ReservedOpcodes", "Config", "PublicKey", "PrivateKey", "KeyPair",
    "Signature", "ClientHello", "ServerHello", "Crypto", "SessionKeys", "DecryptedResult",
    "Payload", "PayloadBuilder", "PayloadReader", "Role",
]


def run_fresh(code):
    """Runs code in a new interpreter (same flags for -X dev) and returns it."""
    flags = ["-X", "dev"] if sys.flags.dev_mode else []
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=60)


class ModuleAttributesTest(unittest.TestCase):
    def test_docstring_is_one_line_naming_the_library_and_cpp(self):
        doc = _tamvix.__doc__
        self.assertNotIn("\n", doc)
        self.assertIn("Tamvix", doc)
        self.assertIn("C++", doc)

    def test_version_constants(self):
        self.assertEqual((_tamvix.V1_0, _tamvix.V1_1), (0x0100, 0x0101))
        self.assertEqual(_tamvix.SUPPORTED_VERSIONS, [257, 256])

    def test_constants_are_copies(self):
        _tamvix.SUPPORTED_VERSIONS.append(1)
        try:
            self.assertEqual(Config.with_defaults().supported_versions, [257, 256])
        finally:
            _tamvix.SUPPORTED_VERSIONS.remove(1)

    def test_classes_are_registered_under_their_names(self):
        for name in CLASSES:
            with self.subTest(name=name):
                cls = getattr(_tamvix, name)
                self.assertIsInstance(cls, type)
                self.assertEqual(cls.__name__, name)
                self.assertEqual(cls.__module__, "_tamvix")

    def test_static_only_classes_have_no_constructor(self):
        for cls in (Crypto, VersionNegotiator):
            with self.subTest(cls=cls.__name__):
                with self.assertRaises(TypeError) as caught:
                    cls()
                self.assertEqual(str(caught.exception), f"_tamvix.{cls.__name__}: No constructor defined!")


class RoleTest(unittest.TestCase):
    def test_members_are_exported(self):
        self.assertIs(_tamvix.CLIENT, Role.CLIENT)
        self.assertIs(_tamvix.SERVER, Role.SERVER)
        self.assertEqual(list(Role.__members__), ["CLIENT", "SERVER"])

    def test_values_and_conversions(self):
        self.assertEqual(Role.CLIENT.value, 0)
        self.assertEqual(int(Role.SERVER), 1)
        self.assertEqual([10, 20][Role.SERVER], 20)  # __index__
        self.assertEqual(hash(Role.SERVER), 1)

    def test_construction_by_value(self):
        role = Role(1)
        self.assertEqual(role, Role.SERVER)
        self.assertIsNot(role, Role.SERVER)
        self.assertEqual(Role(7).name, "???")
        with self.assertRaises(TypeError):
            Role(2**31)

    def test_never_equal_to_an_int(self):
        self.assertFalse(Role.CLIENT == 0)
        self.assertTrue(Role.CLIENT != 0)
        self.assertNotEqual(Role.CLIENT, Role.SERVER)

    def test_texts(self):
        self.assertEqual(repr(Role.SERVER), "<Role.SERVER: 1>")
        self.assertEqual(str(Role.CLIENT), "Role.CLIENT")

    def test_pickles_by_value(self):
        self.assertEqual(pickle.loads(pickle.dumps(Role.SERVER)), Role.SERVER)


class ExceptionTranslationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        Crypto.init()

    def test_every_library_kind_becomes_runtime_error_with_its_text(self):
        reader = PayloadReader(Payload.deserialize([0, 1, 0, 3, 1, 2, 3]))
        cases = [
            # the library's RuntimeError
            (lambda: Payload.deserialize([1]), "Data too small to be a valid payload."),
            # its InvalidArgument, a LogicError
            (lambda: Crypto.sign([1], Crypto.generate_kx_keypair().private_key),
             "Invalid private key size for signing."),
            # raised by the module itself
            (reader.read_int, "Invalid size for a signed integer parameter: 3"),
        ]
        for call, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(RuntimeError) as caught:
                    call()
                self.assertIs(type(caught.exception), RuntimeError)
                self.assertEqual(str(caught.exception), text)


class SecureMemoryBeforeInitTest(unittest.TestCase):
    def test_refused_with_runtime_error_until_init(self):
        # A fresh interpreter: the suite's own process has called init.
        result = run_fresh("""
            import _tamvix
            from _tamvix import Crypto, KeyPair, PrivateKey
            KeyPair(); PrivateKey().data = []   # no secure memory needed
            try:
                Crypto.generate_sign_keypair()
            except RuntimeError as error:
                print("refused:", error)
            Crypto.init()
            print("after init:", len(Crypto.generate_sign_keypair().private_key.data))
        """)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "refused: Secure memory is not available before Crypto.init() is called.",
            "after init: 64",
        ])


if __name__ == "__main__":
    unittest.main()
