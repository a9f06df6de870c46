"""A sample of the docstrings, signature line and documentation text alike,
as Python's help() shows them."""

import unittest

import _tamvix as t

P = "_tamvix.PayloadBuilder"
DOCS = [
    (t.PayloadBuilder.__init__,
     f"__init__(self: {P}, arg0: int) -> None\n\nConstructor that takes an opcode.\n"),
    (t.PayloadBuilder.build,
     f"build(self: {P}) -> _tamvix.Payload\n\nBuilds the final Payload object.\n"),
    (t.PayloadBuilder.add_param,
     "add_param(*args, **kwargs)\nOverloaded function.\n\n" + "\n".join(
         f"{i}. add_param(self: {P}, arg0: {kind}) -> {P}\n"
         for i, kind in enumerate(["List[int]", "str", "str", "bool"] + ["int"] * 8
                                  + ["float", "float"], start=1))),
    (t.Payload.__init__, "__init__(self: _tamvix.Payload) -> None\n\nDefault constructor\n"),
    (t.Payload.deserialize,
     "deserialize(arg0: List[int]) -> _tamvix.Payload\n\n"
     "Deserializes a byte vector into a Payload object.\n"),
    (t.Payload.op_code, "The operation code."),
    (t.PayloadReader.__init__,
     "__init__(self: _tamvix.PayloadReader, arg0: _tamvix.Payload) -> None\n\n"
     "Constructor that takes a payload to read from.\n"),
    (t.PayloadReader.read_float,
     "read_float(self: _tamvix.PayloadReader) -> float\n\n"
     "Reads a float or double, determining its size from the packet and returning it as a double.\n"),
    (t.Crypto.init, "init() -> int\n"),
    (t.Crypto.sign, "sign(arg0: List[int], arg1: _tamvix.PrivateKey) -> _tamvix.Signature\n"),
    (t.Crypto.verify,
     "verify(arg0: _tamvix.Signature, arg1: List[int], arg2: _tamvix.PublicKey) -> bool\n"),
    # Crypto is registered before the classes of these, so the C++ names show.
    (t.Crypto.client_compute_session_keys,
     "client_compute_session_keys(arg0: _tamvix.KeyPair, arg1: _tamvix.PublicKey)"
     " -> Tamvix::Crypto::SessionKeys\n"),
    (t.Crypto.encrypt, "encrypt(arg0: Tamvix::Payload, arg1: int, arg2: List[int]) -> List[int]\n"),
    (t.Crypto.decrypt,
     "decrypt(arg0: List[int], arg1: List[int]) -> Tamvix::Crypto::DecryptedResult\n"),
    (t.VersionNegotiator.negotiate,
     "negotiate(arg0: List[int], arg1: List[int]) -> Optional[int]\n"),
    (t.Config.from_yaml, "from_yaml(arg0: str) -> _tamvix.Config\n"),
    (t.Config.with_defaults, "with_defaults() -> _tamvix.Config\n"),
    (t.Config.rate_limit.fget, "(self: _tamvix.Config) -> _tamvix.RateLimitConfig\n"),
    (t.Config.supported_versions.fset,
     "(self: _tamvix.Config, arg0: List[int]) -> None\n"),
    (t.TimeoutConfig.defaults, "defaults() -> _tamvix.TimeoutConfig\n"),
    (t.ClientHello.deserialize, "deserialize(arg0: List[int]) -> _tamvix.ClientHello\n"),
    (t.PublicKey.__eq__, "__eq__(self: _tamvix.PublicKey, arg0: _tamvix.PublicKey) -> bool\n"),
    (t.PrivateKey.data.fget, "(self: _tamvix.PrivateKey) -> List[int]\n"),
    (t.PrivateKey.data.fset, "(self: _tamvix.PrivateKey, arg0: List[int]) -> None\n"),
    (t.Role.__init__, "__init__(self: _tamvix.Role, value: int) -> None\n"),
]


class DocstringTest(unittest.TestCase):
    def test_sample(self):
        for obj, expected in DOCS:
            with self.subTest(name=getattr(obj, "__qualname__", expected.split("(")[0])):
                self.assertEqual(obj.__doc__, expected)

    def test_classes_have_no_docstring(self):
        for name in ("Config", "PublicKey", "Crypto", "Payload", "PayloadReader", "DecryptedResult"):
            with self.subTest(name=name):
                self.assertIsNone(getattr(t, name).__doc__)


if __name__ == "__main__":
    unittest.main()
