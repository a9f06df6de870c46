// ConnectionHdl, WsServer and WsClient. Handlers that concern a server
// connection reach the server through small adapters that wrap its
// connection handle for Python. Every call that may wait for a network
// thread, or for a lock a network thread holds while it takes the
// interpreter lock, releases the interpreter lock: run, stop, the
// synchronous requests, stream starts, every registration, and deletion.

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <thread>
#include <utility>

#include "net/ws_client_wrapper.h"
#include "net/ws_server_wrapper.h"
#include "python/bindings.h"
#include "python/callables.h"

namespace tamvix_python {

using namespace Tamvix;
using net::connection_hdl;
using net::WsClientWrapper;
using net::WsServerWrapper;

namespace {

using release = py::call_guard<py::gil_scoped_release>;

// Deleting an endpoint joins its network thread, which may need the
// interpreter lock to finish a handler first: the lock is released around
// the destructor. A handler that drops the last reference runs the
// deletion on the network thread itself, which cannot join itself; the
// deletion then moves to a thread of its own.
template <typename Endpoint>
struct EndpointDeleter {
    void operator()(Endpoint* endpoint) const {
        if (endpoint == nullptr) return;
        if (endpoint->is_network_thread()) {
            std::thread([endpoint] { delete endpoint; }).detach();
            return;
        }
        py::gil_scoped_release unlocked;
        delete endpoint;
    }
};

using ServerHolder = std::unique_ptr<WsServerWrapper, EndpointDeleter<WsServerWrapper>>;
using ClientHolder = std::unique_ptr<WsClientWrapper, EndpointDeleter<WsClientWrapper>>;

// ---- Server adapters: the endpoint's handle becomes a ConnectionHdl. ----

using PyOpHandler = std::function<void(WsConnectionHdlWrapper, Payload)>;
using PyConnectionCallback = std::function<void(WsConnectionHdlWrapper)>;
using PyIdentityHandler = std::function<bool(WsConnectionHdlWrapper, PublicKey)>;

// An empty Python-side handler installs an empty native one, which the
// endpoint treats as no handler (or, in a table, as an entry that hides
// the lower levels).
WsServerWrapper::OpHandler adapt(PyOpHandler handler) {
    if (!handler) return {};
    return [handler = std::move(handler)](connection_hdl hdl, Payload payload) {
        ThreadStateKeeper::keep();
        handler(WsConnectionHdlWrapper{std::move(hdl)}, std::move(payload));
    };
}

WsServerWrapper::ConnectionCallback adapt(PyConnectionCallback callback) {
    if (!callback) return {};
    return [callback = std::move(callback)](connection_hdl hdl) {
        ThreadStateKeeper::keep();
        callback(WsConnectionHdlWrapper{std::move(hdl)});
    };
}

WsServerWrapper::IdentityHandler adapt(PyIdentityHandler handler) {
    if (!handler) return {};
    return [handler = std::move(handler)](connection_hdl hdl, PublicKey identity) {
        ThreadStateKeeper::keep();
        return handler(WsConnectionHdlWrapper{std::move(hdl)}, std::move(identity));
    };
}

WsServerWrapper::RequestHandler adapt(ServerRequestCallable callable) {
    if (!callable.handler) return {};
    return [handler = std::move(callable.handler)](connection_hdl hdl, PayloadReader& reader) {
        ThreadStateKeeper::keep();
        py::gil_scoped_acquire gil;
        return call_request_handler(handler.get(), reader, WsConnectionHdlWrapper{std::move(hdl)});
    };
}

WsClientWrapper::RequestHandler adapt(ClientRequestCallable callable) {
    if (!callable.handler) return {};
    return [handler = std::move(callable.handler)](PayloadReader& reader) {
        ThreadStateKeeper::keep();
        py::gil_scoped_acquire gil;
        return call_request_handler(handler.get(), reader);
    };
}

void bind_connection_hdl(py::module_& m) {
    py::class_<WsConnectionHdlWrapper>(m, "ConnectionHdl")
        .def(py::init<>())
        .def("__repr__", [](const WsConnectionHdlWrapper&) { return "<tamvix.ConnectionHdl>"; });
}

void bind_server(py::module_& m) {
    using S = WsServerWrapper;
    using H = WsConnectionHdlWrapper;
    py::class_<S, ServerHolder>(m, "WsServer")
        .def(py::init<KeyPair, Config>(), py::arg("keypair"), py::arg("config") = Config::with_defaults())
        .def("run", &S::run, release(), "Runs the server in a background thread.")
        .def("stop", &S::stop, release(), "Stops the server thread.")
        .def(
            "send", [](S& s, const H& h, const Payload& p) { s.send(h.hdl, p); }, "Send a payload to a specific client.")
        .def(
            "sync_request", [](S& s, const H& h, const Payload& p) { return s.sync_request(h.hdl, p); }, release(),
            "Sends a request to a client and returns a response.")
        .def(
            "register_op_handler", [](S& s, uint16_t op, PyOpHandler f) { s.register_op_handler(op, adapt(std::move(f))); },
            release(), "Register a handler for a specific opcode.")
        .def(
            "register_request_handler",
            [](S& s, uint16_t op, ServerRequestCallable f) { s.register_request_handler(op, adapt(std::move(f))); },
            release(), "Register a request handler for a specific opcode, expecting a Payload response.")
        .def(
            "set_default_payload_handler", [](S& s, PyOpHandler f) { s.set_default_payload_handler(adapt(std::move(f))); },
            release(), "Sets the default handler for unhandled opcodes.")
        .def(
            "start_stream", [](S& s, const H& hdl) { return s.start_stream(hdl.hdl); }, py::arg("hdl"), release(),
            "Start a new outgoing stream to a specific client.")
        .def(
            "start_stream", [](S& s, const H& hdl, uint16_t op) { return s.start_stream(hdl.hdl, op); },
            py::arg("hdl"), py::arg("stream_op_code"), release(),
            "Start a new outgoing stream to a specific client with a specific op_code.")
        .def(
            "register_incoming_stream_handler",
            [](S& s, S::StreamHandler f) { s.register_incoming_stream_handler(keeping_thread_state(std::move(f))); },
            release(), "Register a handler for incoming streams from clients.")
        .def(
            "register_stream_handler",
            [](S& s, uint16_t op, S::StreamHandler f) { s.register_stream_handler(op, keeping_thread_state(std::move(f))); },
            py::arg("op_code"), py::arg("callback"), release(),
            "Register a handler for incoming authenticated streams with a specific op_code.")
        .def(
            "register_anon_stream_handler",
            [](S& s, uint16_t op, S::StreamHandler f) {
                s.register_anon_stream_handler(op, keeping_thread_state(std::move(f)));
            },
            py::arg("op_code"), py::arg("callback"), release(),
            "Register a handler for incoming anonymous streams with a specific op_code.")
        .def(
            "send_anonymous", [](S& s, const H& h, const Payload& p) { s.send_anonymous(h.hdl, p); },
            "Send a payload to an anonymous session.")
        .def(
            "register_anon_op_handler",
            [](S& s, uint16_t op, PyOpHandler f) { s.register_anon_op_handler(op, adapt(std::move(f))); }, release(),
            "Register a handler for a specific opcode on anonymous sessions.")
        .def(
            "register_anon_request_handler",
            [](S& s, uint16_t op, ServerRequestCallable f) { s.register_anon_request_handler(op, adapt(std::move(f))); },
            release(), "Register a request handler for anonymous sessions.")
        .def(
            "set_anon_default_payload_handler",
            [](S& s, PyOpHandler f) { s.set_anon_default_payload_handler(adapt(std::move(f))); }, release(),
            "Sets the default handler for unhandled opcodes from anonymous clients.")
        .def(
            "set_client_identity_handler",
            [](S& s, PyIdentityHandler f) { s.set_client_identity_handler(adapt(std::move(f))); }, release(),
            "Sets a handler that is called when a client authenticates with an identity key.")
        .def(
            "get_client_identity", [](S& s, const H& h) { return s.get_client_identity(h.hdl); },
            "Gets the verified identity public key for an authenticated session.")
        .def("send_to_identity", &S::send_to_identity,
             "Send a payload to a specific client identified by their public key.")
        .def("sync_request_to_identity", &S::sync_request_to_identity, release(),
             "Sends a synchronous request to a specific client identified by their public key.")
        .def(
            "set_on_open_callback", [](S& s, PyConnectionCallback f) { s.set_on_open_callback(adapt(std::move(f))); },
            release(), "Registers a callback called when a new WebSocket connection is opened.")
        .def(
            "set_on_close_callback", [](S& s, PyConnectionCallback f) { s.set_on_close_callback(adapt(std::move(f))); },
            release(), "Registers a callback called when a WebSocket connection is closed.")
        .def(
            "send_response", [](S& s, const H& h, uint32_t id, const Payload& p) { s.send_response(h.hdl, id, p); },
            "Sends a response to a specific request.");
}

void bind_client(py::module_& m) {
    using C = WsClientWrapper;
    py::class_<C, ClientHolder>(m, "WsClient")
        .def(py::init<KeyPair, Config>(), py::arg("keypair"), py::arg("config") = Config::with_defaults())
        .def("connect", &C::connect, release(), "Connects to the server and performs handshake.")
        .def("disconnect", &C::disconnect, release(), "Disconnects from the server.")
        .def("send", &C::send, release(), "Sends a payload to the server.")
        .def("sync_request", &C::sync_request, release(), "Sends a request to the server and returns a response.")
        .def("set_client_identity", &C::set_client_identity,
             "Sets the client's Ed25519 identity keypair for authentication.")
        .def(
            "set_on_ready_callback",
            [](C& c, C::Callback f) { c.set_on_ready_callback(keeping_thread_state(std::move(f))); }, release())
        .def(
            "set_on_disconnect_callback",
            [](C& c, C::Callback f) { c.set_on_disconnect_callback(keeping_thread_state(std::move(f))); }, release())
        .def(
            "register_op_handler",
            [](C& c, uint16_t op, C::OpHandler f) { c.register_op_handler(op, keeping_thread_state(std::move(f))); },
            release())
        .def(
            "register_request_handler",
            [](C& c, uint16_t op, ClientRequestCallable f) { c.register_request_handler(op, adapt(std::move(f))); },
            release(), "Register a request handler for a specific opcode, expecting a Payload response.")
        .def(
            "set_default_payload_handler",
            [](C& c, C::OpHandler f) { c.set_default_payload_handler(keeping_thread_state(std::move(f))); }, release())
        .def("send_response", &C::send_response, "Sends a response to a specific server-initiated request.")
        .def(
            "start_stream", [](C& c) { return c.start_stream(); }, release(), "Start a new outgoing stream to the server.")
        .def(
            "start_stream", [](C& c, uint16_t op) { return c.start_stream(op); }, py::arg("stream_op_code"), release(),
            "Start a new outgoing stream to the server with a specific op_code.")
        .def(
            "register_incoming_stream_handler",
            [](C& c, C::StreamHandler f) { c.register_incoming_stream_handler(keeping_thread_state(std::move(f))); },
            release(), "Register a handler for incoming streams from the server.")
        .def(
            "register_stream_handler",
            [](C& c, uint16_t op, C::StreamHandler f) { c.register_stream_handler(op, keeping_thread_state(std::move(f))); },
            py::arg("op_code"), py::arg("callback"), release(),
            "Register a handler for incoming streams with a specific op_code.");
}

}  // namespace

void bind_endpoints(py::module_& m) {
    bind_connection_hdl(m);
    bind_server(m);
    bind_client(m);
}

}  // namespace tamvix_python
