"""Configuration classes: defaults, reference semantics of the sections,
fresh lists, range errors and the file loader."""

import contextlib
import gc
import os
import sys
import tempfile
import unittest

from _tamvix import (Config, ConnectionLimitConfig, MessageLimitConfig, RateLimitConfig,
                     ReservedOpcodes, TimeoutConfig)

DEFAULTS = {
    RateLimitConfig: {"enabled": True, "messages_per_second": 100, "burst_size": 200,
                      "handshake_attempts_per_minute": 10, "connections_per_minute": 30},
    ConnectionLimitConfig: {"enabled": True, "max_per_ip": 10, "max_total": 1000},
    MessageLimitConfig: {"enabled": True, "max_ws_frame_size": 1048576,
                         "max_decrypted_payload": 65535},
    TimeoutConfig: {"enabled": True, "handshake_ms": 10000, "idle_ms": 300000,
                    "check_interval_ms": 5000},
    ReservedOpcodes: {"RESPONSE": 0xFFFF, "STREAM_START": 0xFFFD, "STREAM_DATA": 0xFFFC,
                      "STREAM_END": 0xFFFB, "STREAM_CANCEL": 0xFFFA},
}
SECTIONS = {"rate_limit": RateLimitConfig, "connection_limits": ConnectionLimitConfig,
            "message_limits": MessageLimitConfig, "timeouts": TimeoutConfig,
            "opcodes": ReservedOpcodes}


def fields(record):
    return {name: getattr(record, name) for name in DEFAULTS[type(record)]}


def as_dict(config):
    out = {name: fields(getattr(config, name)) for name in SECTIONS}
    out["supported_versions"] = config.supported_versions
    return out


@contextlib.contextmanager
def native_stderr():
    """Collects what native code writes to file descriptor 2 (not sys.stderr)."""
    captured = []
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 2)
        try:
            yield captured
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            sink.seek(0)
            captured.append(sink.read().decode())


class SectionRecordTest(unittest.TestCase):
    def test_defaults_of_constructor_and_factory(self):
        for cls, expected in DEFAULTS.items():
            with self.subTest(cls=cls.__name__):
                self.assertEqual(fields(cls()), expected)
                self.assertEqual(fields(cls.defaults()), expected)

    def test_numeric_range(self):
        cases = [  # (class, field, value, accepted)
            (TimeoutConfig, "idle_ms", 4294967295, True),
            (TimeoutConfig, "idle_ms", 0, True),
            (TimeoutConfig, "idle_ms", -1, False),
            (TimeoutConfig, "idle_ms", 2**32, False),
            (TimeoutConfig, "idle_ms", 1.0, False),
            (TimeoutConfig, "idle_ms", "1", False),
            (RateLimitConfig, "burst_size", 0, True),  # stored as given, not checked
            (ReservedOpcodes, "RESPONSE", 65535, True),
            (ReservedOpcodes, "RESPONSE", 65536, False),
            (ReservedOpcodes, "STREAM_END", -1, False),
        ]
        for cls, name, value, accepted in cases:
            with self.subTest(field=name, value=value):
                record = cls()
                before = getattr(record, name)
                if accepted:
                    setattr(record, name, value)
                    self.assertEqual(getattr(record, name), value)
                else:
                    with self.assertRaises(TypeError):
                        setattr(record, name, value)
                    self.assertEqual(getattr(record, name), before)

    def test_enabled_takes_truth_values_of_numbers_and_none(self):
        for value, stored in [(False, False), (None, False), (0, False), (2, True), (0.5, True)]:
            with self.subTest(value=value):
                record = RateLimitConfig()
                record.enabled = not stored
                record.enabled = value
                self.assertIs(record.enabled, stored)
        record = RateLimitConfig()
        for value in ("no", [], object()):
            with self.subTest(value=value):
                with self.assertRaises(TypeError):
                    record.enabled = value
                self.assertIs(record.enabled, True)


class ConfigTest(unittest.TestCase):
    def test_constructor_and_with_defaults_differ_only_in_versions(self):
        plain, full = as_dict(Config()), as_dict(Config.with_defaults())
        self.assertEqual(plain.pop("supported_versions"), [])
        self.assertEqual(full.pop("supported_versions"), [257, 256])
        self.assertEqual(plain, full)
        self.assertEqual(plain, {name: DEFAULTS[cls] for name, cls in SECTIONS.items()})

    def test_sections_refer_into_the_config(self):
        config = Config()
        config.rate_limit.enabled = False
        self.assertFalse(config.rate_limit.enabled)
        timeouts = config.timeouts
        timeouts.idle_ms = 7
        self.assertEqual(config.timeouts.idle_ms, 7)

    def test_section_outlives_the_last_other_reference(self):
        config = Config()
        opcodes = config.opcodes
        del config
        gc.collect()
        opcodes.RESPONSE = 1
        self.assertEqual(opcodes.RESPONSE, 1)
        self.assertEqual(opcodes.STREAM_START, 0xFFFD)

    def test_assigning_a_record_copies_it(self):
        config = Config()
        record = TimeoutConfig()
        record.idle_ms = 5
        config.timeouts = record
        record.idle_ms = 6
        self.assertEqual(config.timeouts.idle_ms, 5)

    def test_section_refuses_other_types(self):
        config = Config()
        for name in SECTIONS:
            for value in (None, TimeoutConfig() if name != "timeouts" else RateLimitConfig()):
                with self.subTest(section=name, value=type(value).__name__):
                    with self.assertRaises(TypeError):
                        setattr(config, name, value)
        self.assertEqual(as_dict(config), as_dict(Config()))

    def test_supported_versions_reads_a_fresh_list(self):
        config = Config()
        config.supported_versions.append(256)
        self.assertEqual(config.supported_versions, [])
        config.supported_versions = (257, 256)
        self.assertEqual(config.supported_versions, [257, 256])

    def test_supported_versions_refuses(self):
        config = Config.with_defaults()
        for value in ([65536], [-1], "ab", b"ab", [1.0], None):
            with self.subTest(value=value):
                with self.assertRaises(TypeError):
                    config.supported_versions = value
                self.assertEqual(config.supported_versions, [257, 256])


class FromYamlTest(unittest.TestCase):
    def test_reads_a_file(self):
        text = ("rate_limiting:\n  enabled: false\n  burst_size: 7\n"
                "timeouts:\n  idle_ms: abc\n  handshake_ms: 0x10\n"
                "opcodes:\n  RESPONSE: 100\n"
                "supported_versions: [0x0101]\n")
        with tempfile.NamedTemporaryFile("w", suffix=".yaml", delete=False) as file:
            file.write(text)
        self.addCleanup(os.unlink, file.name)
        with native_stderr() as err:
            config = Config.from_yaml(file.name)
        expected = as_dict(Config())
        expected["rate_limit"].update(enabled=False, burst_size=7)
        expected["timeouts"]["handshake_ms"] = 16
        expected["opcodes"]["RESPONSE"] = 100
        expected["supported_versions"] = [257]
        self.assertEqual(as_dict(config), expected)
        self.assertEqual(err[0], "[Tamvix] Warning: invalid value at line 5 ('abc'): stoul\n")

    def test_missing_path_gives_defaults_and_one_warning_on_fd_2(self):
        path = os.path.join(tempfile.gettempdir(), "tamvix-no-such-dir", "absent.yaml")
        for given in (path, path.encode()):
            with self.subTest(path_type=type(given).__name__):
                with native_stderr() as err:
                    config = Config.from_yaml(given)
                self.assertEqual(as_dict(config), as_dict(Config()))
                self.assertEqual(
                    err[0], f"[Tamvix] Warning: could not open config file '{path}'. Using defaults.\n")

    def test_reads_a_pipe_and_an_empty_device(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        with os.fdopen(write_end, "w") as writer:
            writer.write("max_total: 5\n")
        expected = as_dict(Config())
        expected["connection_limits"]["max_total"] = 5
        for path, want in ((f"/dev/fd/{read_end}", expected), ("/dev/null", as_dict(Config()))):
            with self.subTest(path=path):
                with native_stderr() as err:
                    config = Config.from_yaml(path)
                self.assertEqual(as_dict(config), want)
                self.assertEqual(err[0], "")

    def test_path_must_be_text(self):
        for value in (None, 1, ["a"]):
            with self.subTest(value=value):
                with self.assertRaises(TypeError):
                    Config.from_yaml(value)


if __name__ == "__main__":
    unittest.main()
