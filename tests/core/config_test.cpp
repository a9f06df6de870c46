/*
 * Tests how Config::from_yaml reads a line-based YAML-like file, which warnings it prints on
 * stderr, and what it falls back to when a path cannot be read or is too long. load_text writes
 * the given text to a temporary file, and load_path loads it while capturing stderr, so each case
 * yields a Config together with the exact warning text. fields() turns every field of a Config
 * into one string, and each case compares that string with a default-constructed Config after the
 * case's own changes. The tests also cover the defaults themselves, paths that cannot be opened,
 * pipes and devices, and the 1 MiB read bound.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core/handshake.h"

using namespace Tamvix;
using Versions = std::vector<uint16_t>;

namespace {

// Every field on one line, so that a mismatch shows which field moved and
// a case cannot change a field it does not name without failing.
std::string fields(const Config& c) {
    // Fields are printed in declaration order, separated by spaces, so a case that sets a
    // neighbouring field by mistake shows up as a shifted number rather than passing.
    std::ostringstream out;
    const RateLimitConfig& r = c.rate_limit;
    out << "rate_limit{" << r.enabled << ' ' << r.messages_per_second << ' ' << r.burst_size << ' '
        << r.handshake_attempts_per_minute << ' ' << r.connections_per_minute << "} ";
    const ConnectionLimitConfig& l = c.connection_limits;
    out << "connection_limits{" << l.enabled << ' ' << l.max_per_ip << ' ' << l.max_total << "} ";
    const MessageLimitConfig& m = c.message_limits;
    out << "message_limits{" << m.enabled << ' ' << m.max_ws_frame_size << ' ' << m.max_decrypted_payload << "} ";
    const TimeoutConfig& t = c.timeouts;
    out << "timeouts{" << t.enabled << ' ' << t.handshake_ms << ' ' << t.idle_ms << ' ' << t.check_interval_ms
        << "} ";
    const ReservedOpcodes& o = c.opcodes;
    // std::hex stays set on the stream from here on, so op codes and versions print in
    // hexadecimal, for example 0xFFFF as ffff and 0x0101 as 101, while the limits before it print
    // in decimal.
    out << std::hex << "opcodes{" << o.RESPONSE << ' ' << o.STREAM_START << ' ' << o.STREAM_DATA << ' '
        << o.STREAM_END << ' ' << o.STREAM_CANCEL << "} versions[";
    // Each version is preceded by a space, so an empty list prints as "versions[ ]" and {0x0101,
    // 0x0100} prints as "versions[ 101 100 ]".
    for (uint16_t v : c.supported_versions) out << ' ' << v;
    out << " ]";
    return out.str();
}

// The process id keeps parallel test runs from sharing a file.
std::string temp_path(const std::string& name) {
    return testing::TempDir() + "tamvix_config_" + std::to_string(getpid()) + "_" + name;
}

// Pairs the loaded Config with everything written to stderr while it was loaded, so cases can
// check warnings exactly, including when there are none.
struct Loaded {
    Config config;
    std::string warnings;
};

Loaded load_path(const std::string& path) {
    // Capture must start before from_yaml runs so that warnings printed during parsing land in the
    // string; the Config is built in its own statement, which keeps all of its output inside the
    // capture.
    testing::internal::CaptureStderr();
    Config config = Config::from_yaml(path);
    return {std::move(config), testing::internal::GetCapturedStderr()};
}

Loaded load_text(const std::string& text) {
    // Every call writes to the same name, so calls must not overlap; the long-file test relies on
    // this name to build the path its expected warning names.
    const std::string path = temp_path("case.yaml");
    {
        // Binary mode with truncation writes the case's bytes exactly as given, including carriage
        // returns, NUL and non-UTF-8 bytes. The inner scope closes the stream so the file is
        // complete before it is loaded.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text;
    }
    Loaded loaded = load_path(path);
    std::remove(path.c_str());
    return loaded;
}

// Expected text for a rejected value: the 1-based line number counted over every line of the file,
// the raw value after trimming and comment removal, and what, which defaults to "stoul" as every
// bad-value case here expects.
std::string invalid(int line, const std::string& value, const char* what = "stoul") {
    return "[Tamvix] Warning: invalid value at line " + std::to_string(line) + " ('" + value + "'): " + what + "\n";
}

std::string cannot_open(const std::string& path) {
    return "[Tamvix] Warning: could not open config file '" + path + "'. Using defaults.\n";
}

std::string too_long(const std::string& path) {
    // 1048576 is 1 << 20, the bound the stream tests read up to.
    return "[Tamvix] Warning: config file '" + path + "' is longer than 1048576 bytes; the rest is ignored.\n";
}

}  // namespace

// A default-constructed Config has an empty version list; with_defaults differs from it only by
// listing V1_1 then V1_0.
TEST(Config, ThreeWaysDifferOnlyInVersions) {
    const Config plain;
    EXPECT_EQ(fields(plain),
              "rate_limit{1 100 200 10 30} connection_limits{1 10 1000} message_limits{1 1048576 65535} "
              "timeouts{1 10000 300000 5000} opcodes{ffff fffd fffc fffb fffa} versions[ ]");

    // Copy the plain Config and change only the versions, so any other difference in with_defaults
    // fails the comparison.
    Config expected = plain;
    expected.supported_versions = {V1_1, V1_0};
    EXPECT_EQ(fields(Config::with_defaults()), fields(expected));

    // Each record's defaults() is its default constructor.
    Config from_records;
    from_records.rate_limit = RateLimitConfig::defaults();
    from_records.connection_limits = ConnectionLimitConfig::defaults();
    from_records.message_limits = MessageLimitConfig::defaults();
    from_records.timeouts = TimeoutConfig::defaults();
    from_records.opcodes = ReservedOpcodes::defaults();
    EXPECT_EQ(fields(from_records), fields(plain));

    // A file that sets nothing keeps the empty version list.
    const Loaded empty = load_text("");
    // Loading starts from Config(), not from with_defaults, so a file that names no versions
    // yields no versions.
    EXPECT_EQ(fields(empty.config), fields(plain));
    EXPECT_EQ(empty.warnings, "");
}

// Each case gives a file text, the changes it should make to a default Config, and the exact
// warnings it should print; an empty warnings string asserts that none were printed.
TEST(Config, FileLinesGiveFieldsAndWarnings) {
    struct Case {
        const char* what;
        std::string text;
        std::function<void(Config&)> expect;  // applied to Config()
        std::string warnings;
    };
    const auto none = [](Config&) {};
    // 21 digits is more than the 20 digits of 2^64 - 1 (18446744073709551615), so the value is out
    // of range and keeps its default with a warning.
    const std::string huge21 = "123456789012345678901";
    const Case cases[] = {
        {"sections, hex, key outside its section",
         "rate_limiting:\nenabled: no\ntimeouts:\nidle_ms: 0x10\nmax_total: 5",
         [](Config& c) {
             // Only enabled depends on the current section; max_total lies under timeouts yet
             // still sets connection_limits, so other keys apply wherever they appear.
             c.rate_limit.enabled = false;
             c.timeouts.idle_ms = 16;
             c.connection_limits.max_total = 5;
         },
         ""},
        {"enabled before any section", "enabled: false", none, ""},
        {"enabled under an unknown section", "logging:\nenabled: no", none, ""},
        {"enabled under a table key used as section", "supported_versions:\nenabled: no", none, ""},
        {"each section's flag, booleans that are false",
         "rate_limiting:\nenabled: True\nconnection_limits:\nenabled: on\nmessage_limits:\nenabled: 0\n"
         "timeouts:\nenabled: false",
         [](Config& c) {
             // True and on read as false just like 0 and false; the next case shows that true, yes
             // and 1 read as true, and later cases show that booleans never warn.
             c.rate_limit.enabled = false;
             c.connection_limits.enabled = false;
             c.message_limits.enabled = false;
             c.timeouts.enabled = false;
         },
         ""},
        {"booleans that are true, later line wins",
         "rate_limiting:\nenabled: no\nenabled: yes\ntimeouts:\nenabled: no\nenabled: 1\n"
         "message_limits:\nenabled: no\nenabled: true",
         none, ""},
        {"indentation plays no part", "timeouts:\n    enabled: no\n  \tmax_total :  9  ",
         [](Config& c) {
             // Spaces and tabs before a key, after it and around its value are trimmed, so "
             // \tmax_total :  9  " sets max_total to 9.
             c.timeouts.enabled = false;
             c.connection_limits.max_total = 9;
         },
         ""},
        {"every number key",
         "messages_per_second: 1\nburst_size: 2\nhandshake_attempts_per_minute: 3\nconnections_per_minute: 4\n"
         "max_per_ip: 5\nmax_total: 6\nmax_ws_frame_size: 7\nmax_decrypted_payload: 8\nhandshake_ms: 9\n"
         "idle_ms: 10\ncheck_interval_ms: 11\nRESPONSE: 12\nSTREAM_START: 13\nSTREAM_DATA: 14\n"
         "STREAM_END: 15\nSTREAM_CANCEL: 16",
         [](Config& c) {
             // Aggregate order follows the order that fields() prints: the enabled flag, then each
             // limit; the opcodes record has no flag.
             c.rate_limit = {true, 1, 2, 3, 4};
             c.connection_limits = {true, 5, 6};
             c.message_limits = {true, 7, 8};
             c.timeouts = {true, 9, 10, 11};
             c.opcodes = {12, 13, 14, 15, 16};
         },
         ""},
        {"keys are case-sensitive, unknown keys ignored", "Max_Total: 5\nMAX_TOTAL: 5\ncolour: blue", none, ""},
        {"later line overrides", "max_total: 5\nmax_total: 6",
         [](Config& c) { c.connection_limits.max_total = 6; }, ""},
        {"no space after the colon, tab before the value", "messages_per_second:5\nmax_total:\t12",
         [](Config& c) {
             // The value starts right after the colon and is trimmed, so both
             // "messages_per_second:5" and "max_total:\t12" parse.
             c.rate_limit.messages_per_second = 5;
             c.connection_limits.max_total = 12;
         },
         ""},
        {"split at the first colon", "max_total: 5:6", [](Config& c) { c.connection_limits.max_total = 5; }, ""},
        {"no colon", "max_total 5\n- 7", none, ""},
        {"only a colon names the empty section", ":\nenabled: no", none, ""},
        {"empty key", ": 5", none, ""},
        {"comment lines and trailing comments", "# max_total: 1\n  # x\nburst_size: 300 # tokens\nidle_ms: 5#7",
         [](Config& c) {
             // A '#' starts a comment even without a space before it, so "idle_ms: 5#7" yields 5.
             c.rate_limit.burst_size = 300;
             c.timeouts.idle_ms = 5;
         },
         ""},
        {"a value cut to nothing by a comment names a section", "burst_size: # 300\nenabled: no", none, ""},
        {"section line with a comment", "rate_limiting: # limits\nenabled: 0",
         [](Config& c) { c.rate_limit.enabled = false; }, ""},
        {"carriage returns at line ends", "timeouts:\r\nenabled: no\r\nmax_per_ip: 7\r\r\n",
         [](Config& c) {
             // The carriage returns are stripped: "timeouts:\r" still names the timeouts section,
             // so enabled: no reaches timeouts.enabled.
             c.timeouts.enabled = false;
             c.connection_limits.max_per_ip = 7;
         },
         ""},
        {"upper-case hex prefix", "check_interval_ms: 0X1F4", [](Config& c) { c.timeouts.check_interval_ms = 500; },
         ""},
        {"0x alone is base 10", "check_interval_ms: 0x", [](Config& c) { c.timeouts.check_interval_ms = 0; }, ""},
        {"hex stops at the first non-digit", "handshake_ms: 0x1g", [](Config& c) { c.timeouts.handshake_ms = 1; },
         ""},
        {"leading digits only", "idle_ms: 100ms", [](Config& c) { c.timeouts.idle_ms = 100; }, ""},
        {"leading zeros", "max_total: " + std::string(5000, '0') + "42",
         [](Config& c) { c.connection_limits.max_total = 42; }, ""},
        {"minus wraps", "idle_ms: -1", [](Config& c) { c.timeouts.idle_ms = 0xFFFFFFFF; }, ""},
        {"2^32 drops to 0", "idle_ms: 4294967296", [](Config& c) { c.timeouts.idle_ms = 0; }, ""},
        {"largest unsigned long kept to 32 bits", "idle_ms: 18446744073709551615",
         [](Config& c) { c.timeouts.idle_ms = 0xFFFFFFFF; }, ""},
        {"op code kept to 16 bits", "STREAM_DATA: 65537\nRESPONSE: 0x12345",
         [](Config& c) {
             // Op codes keep the low 16 bits: 65537 is 0x10001 and becomes 1, and 0x12345 becomes
             // 0x2345, with no warning.
             c.opcodes.STREAM_DATA = 1;
             c.opcodes.RESPONSE = 0x2345;
         },
         ""},
        {"2^64 is out of range", "idle_ms: 18446744073709551616", none, invalid(1, "18446744073709551616")},
        {"21 digits after blank and comment lines keep the default", "\n# idle\nidle_ms: " + huge21, none,
         invalid(3, huge21)},
        {"no digit: the line number counts every line", "\n\n# a\n\nx: y\n-\nidle_ms: abc", none, invalid(7, "abc")},
        {"lone x", "check_interval_ms: x", none, invalid(1, "x")},
        {"a bad op code keeps its value", "STREAM_END: zz\nmax_total: 3",
         [](Config& c) { c.connection_limits.max_total = 3; }, invalid(1, "zz")},
        {"booleans never warn", "timeouts:\nenabled: maybe", [](Config& c) { c.timeouts.enabled = false; }, ""},
        {"non-UTF-8 bytes", "\xff\xfe: 1\nidle_ms: \xc3\x28\nmax_total: 4\x80",
         [](Config& c) { c.connection_limits.max_total = 4; }, invalid(2, "\xc3\x28")},
        {"a NUL ends the number", std::string("max_total: 4\0 9", 15),
         [](Config& c) { c.connection_limits.max_total = 4; }, ""},
        {"a very long line", std::string(100000, 'k') + ": 1\nmax_total: 3\nidle_ms: " + std::string(100000, '9'),
         [](Config& c) { c.connection_limits.max_total = 3; }, invalid(3, std::string(100000, '9'))},
        {"versions in brackets", "supported_versions: [0x0101, 0x0100]",
         [](Config& c) { c.supported_versions = {0x0101, 0x0100}; }, ""},
        {"versions are always base 16", "supported_versions: 257, 256",
         [](Config& c) { c.supported_versions = {0x0257, 0x0256}; }, ""},
        {"prefix optional, dots separate, low 16 bits kept", "supported_versions: 0101 101 1.2 0x10203",
         [](Config& c) { c.supported_versions = {0x0101, 0x0101, 1, 2, 0x0203}; }, ""},
        {"a YAML list is a section and skipped lines", "supported_versions:\n- 0x0101\n- 0x0100", none, ""},
        {"a value without runs leaves the list", "supported_versions: [0x0101]\nsupported_versions: [, ]",
         [](Config& c) { c.supported_versions = {0x0101}; }, ""},
        {"a bad run leaves the whole list", "supported_versions: [0x0101]\nsupported_versions: [0x0100, x]",
         [](Config& c) { c.supported_versions = {0x0101}; }, invalid(2, "[0x0100, x]")},
        {"an over-long run", "supported_versions: 123456789abcdef012345", none,
         invalid(1, "123456789abcdef012345")},
        {"two warnings, reading goes on", "idle_ms: abc\nmax_total: 8\nburst_size: -",
         [](Config& c) { c.connection_limits.max_total = 8; }, invalid(1, "abc") + invalid(3, "-")},
    };
    // Every case starts from a fresh Config, so fields a case does not name must come out at their
    // defaults.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Config() rather than with_defaults(), because loading keeps the empty version list
        // unless the file sets one.
        Config expected;
        c.expect(expected);
        const Loaded loaded = load_text(c.text);
        EXPECT_EQ(fields(loaded.config), fields(expected));
        EXPECT_EQ(loaded.warnings, c.warnings);
    }
}

// Three paths that cannot be read as a file: one under a directory that does not exist, a
// directory, and the empty path. Each gives the plain defaults and a warning that quotes the path,
// which for the empty path is ''.
TEST(Config, PathThatCannotBeReadGivesDefaults) {
    const std::string missing = temp_path("missing/none.yaml");
    const std::string directory = testing::TempDir();
    for (const std::string& path : {missing, directory, std::string()}) {
        SCOPED_TRACE(path);
        const Loaded loaded = load_path(path);
        EXPECT_EQ(fields(loaded.config), fields(Config()));
        EXPECT_EQ(loaded.warnings, cannot_open(path));
    }
}

// Whatever opens and reads as a stream is a configuration file: pipes and
// devices too, with an endless one cut off at 1 MiB.
TEST(Config, StreamsAreReadUpToABound) {
    // 24 bytes: small enough to sit whole in a pipe's buffer before anything reads it.
    const std::string text = "max_total: 5\nidle_ms: 7\n";
    const auto expect_loaded = [](const Loaded& loaded) {
        Config expected;
        expected.connection_limits.max_total = 5;
        expected.timeouts.idle_ms = 7;
        EXPECT_EQ(fields(loaded.config), fields(expected));
        EXPECT_EQ(loaded.warnings, "");
    };
    {
        SCOPED_TRACE("named FIFO with a writer");
        const std::string fifo = temp_path("config.fifo");
        // mkfifo fails if the path already exists, so any leftover entry is removed first.
        std::remove(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Opening a FIFO blocks until the other end is opened too, so the writer runs on its own
        // thread. Its stream closes at the end of the statement, which gives the reader
        // end-of-file.
        std::thread writer([&] { std::ofstream(fifo) << text; });
        const Loaded loaded = load_path(fifo);
        writer.join();
        std::remove(fifo.c_str());
        expect_loaded(loaded);
    }
    {
        SCOPED_TRACE("pipe through /dev/fd");
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        // The text is written and the write end is closed before loading, so the reader gets the
        // whole text and then end-of-file instead of blocking.
        ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(ends[1]);
        const Loaded loaded = load_path("/dev/fd/" + std::to_string(ends[0]));
        close(ends[0]);
        expect_loaded(loaded);
    }
    // An empty device reads as an empty file: defaults and no warning, unlike a path that cannot
    // be opened.
    const Loaded empty = load_path("/dev/null");
    EXPECT_EQ(fields(empty.config), fields(Config()));
    EXPECT_EQ(empty.warnings, "");
    // /dev/zero never ends, so reading stops at the bound and warns. Its NUL bytes set no field.
    const Loaded endless = load_path("/dev/zero");
    EXPECT_EQ(fields(endless.config), fields(Config()));
    EXPECT_EQ(endless.warnings, too_long("/dev/zero"));
}

TEST(Config, LongFileKeepsItsWholeLinesWithinTheBound) {
    // The first line ends 13 bytes short of the bound; the second straddles
    // it and would read as max_total: 12 if it were cut there.
    std::string text = "idle_ms: 7" + std::string((1 << 20) - 24, ' ') + "\n";
    text += "max_total: 123456\n";
    const Loaded loaded = load_text(text);
    Config expected;
    expected.timeouts.idle_ms = 7;
    EXPECT_EQ(fields(loaded.config), fields(expected));
    // Only the warnings are checked here: a copy cut at exactly 1 << 20 bytes ends in the partial
    // line "max_total: 12", which is a whole line of that smaller file.
    const std::string at_bound = load_text(text.substr(0, 1 << 20)).warnings;
    EXPECT_EQ(at_bound, "") << "exactly 1 MiB is within the bound";
    // The warning names load_text's path, which every call reuses within this process.
    EXPECT_EQ(loaded.warnings, too_long(temp_path("case.yaml")));
}

TEST(Config, UnreadableFileGivesDefaults) {
    // Root reads a file whatever its mode says.
    if (geteuid() == 0) GTEST_SKIP() << "running as root";
    const std::string path = temp_path("unreadable.yaml");
    {
        std::ofstream file(path);
        file << "max_total: 5\n";
    }
    // Mode 0 removes every permission, so opening fails for a user other than root and the warning
    // matches the one for a missing file.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    const Loaded loaded = load_path(path);
    std::remove(path.c_str());
    EXPECT_EQ(fields(loaded.config), fields(Config()));
    EXPECT_EQ(loaded.warnings, cannot_open(path));
}
