// Configuration records as plain data: every field a read-write property,
// nothing validated on assignment. Reading a section of a Config gives an
// object that refers into that Config (def_readwrite hands it out with
// reference_internal), so `config.timeouts.idle_ms = 0` changes the Config.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/config.h"
#include "python/bindings.h"

namespace tamvix_python {

using namespace Tamvix;

// Binds the five section records first and Config last, since Config holds one of each; a section
// whose type is not bound cannot be read from a Config in Python.
void bind_config(py::module_& m) {
    // Each record here offers two ways to start: the plain constructor and the static defaults()
    // factory, and the code shown does not say whether they give the same values.
    py::class_<RateLimitConfig>(m, "RateLimitConfig")
        .def(py::init<>())
        .def_readwrite("enabled", &RateLimitConfig::enabled)
        .def_readwrite("messages_per_second", &RateLimitConfig::messages_per_second)
        .def_readwrite("burst_size", &RateLimitConfig::burst_size)
        .def_readwrite("handshake_attempts_per_minute", &RateLimitConfig::handshake_attempts_per_minute)
        .def_readwrite("connections_per_minute", &RateLimitConfig::connections_per_minute)
        .def_static("defaults", &RateLimitConfig::defaults);

    py::class_<ConnectionLimitConfig>(m, "ConnectionLimitConfig")
        .def(py::init<>())
        .def_readwrite("enabled", &ConnectionLimitConfig::enabled)
        .def_readwrite("max_per_ip", &ConnectionLimitConfig::max_per_ip)
        .def_readwrite("max_total", &ConnectionLimitConfig::max_total)
        .def_static("defaults", &ConnectionLimitConfig::defaults);

    // As applied in apply_ws_settings, max_ws_frame_size reaches the endpoint only when enabled is
    // true and the size is nonzero: enabled=True with max_ws_frame_size=0 leaves the WebSocket
    // library's own message limit in place, and so does enabled=False with any size.
    py::class_<MessageLimitConfig>(m, "MessageLimitConfig")
        .def(py::init<>())
        .def_readwrite("enabled", &MessageLimitConfig::enabled)
        .def_readwrite("max_ws_frame_size", &MessageLimitConfig::max_ws_frame_size)
        .def_readwrite("max_decrypted_payload", &MessageLimitConfig::max_decrypted_payload)
        .def_static("defaults", &MessageLimitConfig::defaults);

    py::class_<TimeoutConfig>(m, "TimeoutConfig")
        .def(py::init<>())
        .def_readwrite("enabled", &TimeoutConfig::enabled)
        .def_readwrite("handshake_ms", &TimeoutConfig::handshake_ms)
        .def_readwrite("idle_ms", &TimeoutConfig::idle_ms)
        .def_readwrite("check_interval_ms", &TimeoutConfig::check_interval_ms)
        .def_static("defaults", &TimeoutConfig::defaults);

    // The fields keep their upper-case spelling in Python and are writable like every other
    // section, so `config.opcodes.RESPONSE = n` changes the opcodes that Config carries.
    py::class_<ReservedOpcodes>(m, "ReservedOpcodes")
        .def(py::init<>())
        .def_readwrite("RESPONSE", &ReservedOpcodes::RESPONSE)
        .def_readwrite("STREAM_START", &ReservedOpcodes::STREAM_START)
        .def_readwrite("STREAM_DATA", &ReservedOpcodes::STREAM_DATA)
        .def_readwrite("STREAM_END", &ReservedOpcodes::STREAM_END)
        .def_readwrite("STREAM_CANCEL", &ReservedOpcodes::STREAM_CANCEL)
        .def_static("defaults", &ReservedOpcodes::defaults);

    // Assigning a whole section, as in `config.timeouts = t`, copies t into the Config, so later
    // changes to t do not reach it; from_yaml and with_defaults each build a new Config.
    py::class_<Config>(m, "Config")
        .def(py::init<>())
        .def_readwrite("rate_limit", &Config::rate_limit)
        .def_readwrite("connection_limits", &Config::connection_limits)
        .def_readwrite("message_limits", &Config::message_limits)
        .def_readwrite("timeouts", &Config::timeouts)
        .def_readwrite("opcodes", &Config::opcodes)
        .def_readwrite("supported_versions", &Config::supported_versions)
        // The loader writes its warnings to the process's standard error
        // itself, not through sys.stderr.
        .def_static("from_yaml", &Config::from_yaml)
        .def_static("with_defaults", &Config::with_defaults);
}

}  // namespace tamvix_python
