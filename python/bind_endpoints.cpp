// ConnectionHdl, WsServer and WsClient. Handlers that concern a server
// connection reach the server through small adapters that wrap its
// connection handle for Python. Every call that may wait for a network
// thread, or for a lock a network thread holds while it takes the
// interpreter lock, releases the interpreter lock: run, stop, the
// synchronous requests, stream starts, every registration (once its
// handler is made), and deletion. Both endpoint types let the cycle
// collector see the callables they hold.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "net/ws_client_wrapper.h"
#include "net/ws_server_wrapper.h"
#include "python/bindings.h"
#include "python/callables.h"
#include "python/direct_calls.h"
#include "python/interpreter.h"
#include "python/live_endpoints.h"

namespace tamvix_python {

using namespace Tamvix;
using net::connection_hdl;
using net::WsClientWrapper;
using net::WsServerWrapper;

namespace {

using H = WsConnectionHdlWrapper;

// What every call on an endpoint inherited through fork() raises.
constexpr const char* inherited_text =
    "This endpoint was made before fork() in the parent process: its network thread and connections are the "
    "parent's, so it cannot be used in the child.";

// An endpoint made in this process, refused otherwise.
template <typename Endpoint>
Endpoint& usable(Endpoint& endpoint) {
    if (LiveEndpoints::instance().inherited(&endpoint)) throw std::runtime_error(inherited_text);
    return endpoint;
}

// A deletion cannot raise: Ctrl-C during its wait is left pending for
// Python to raise once the deletion has returned, and the deletion goes on
// on a thread of its own, which nothing waits for any more.
struct Interrupted {};

void note_interrupt() {
    if (interpreter_closing()) park_thread();
    py::gil_scoped_acquire gil;
    if (PyOS_InterruptOccurred() == 0) return;
    PyErr_SetInterrupt();
    throw Interrupted{};
}

// Deleting an endpoint joins its network thread, which may need the
// interpreter lock to finish a handler first: the lock is released while it
// waits, and the wait gives way to Ctrl-C as above. A handler that drops
// the last reference runs the deletion on the network thread itself, which
// cannot join itself; the deletion then moves to a thread of its own, which
// the module waits for before the interpreter finalises. An endpoint
// inherited through fork() is never destroyed: its threads and connections
// are the parent's.
template <typename Endpoint>
struct EndpointDeleter {
    void operator()(Endpoint* endpoint) const {
        if (endpoint == nullptr) return;
        LiveEndpoints& live = LiveEndpoints::instance();
        if (live.inherited(endpoint)) {
            live.remove(endpoint);
            return;
        }
        auto deletion = [endpoint, &live] {
            live.remove(endpoint);
            delete endpoint;
        };
        if (endpoint->is_network_thread()) {
            live.defer(deletion);
            return;
        }
        unlocked([&] {
            try {
                live.shut_down(endpoint, note_interrupt);
            } catch (const Interrupted&) {
                live.abandon(endpoint, deletion);
                return;
            }
            deletion();
        });
    }
};

using ServerHolder = std::unique_ptr<WsServerWrapper, EndpointDeleter<WsServerWrapper>>;
using ClientHolder = std::unique_ptr<WsClientWrapper, EndpointDeleter<WsClientWrapper>>;

ServerHolder make_server(KeyPair keypair, Config config) {
    ServerHolder server(new WsServerWrapper(std::move(keypair), std::move(config)));
    LiveEndpoints::instance().add(server.get(), [endpoint = server.get()] { endpoint->stop(); });
    return server;
}

ClientHolder make_client(KeyPair keypair, Config config) {
    ClientHolder client(new WsClientWrapper(std::move(keypair), std::move(config)));
    LiveEndpoints::instance().add(client.get(), [endpoint = client.get()] { endpoint->disconnect(); });
    return client;
}

// stop() and disconnect(): on the network thread they only start the
// shutdown; elsewhere the caller waits for it, and Ctrl-C ends the wait
// but not the shutdown, which the next call or the exit waits for.
template <typename Endpoint, typename Start>
void shut_down(Endpoint& endpoint, Start&& start_on_network_thread) {
    usable(endpoint);
    unlocked([&] {
        if (endpoint.is_network_thread())
            start_on_network_thread();
        else
            LiveEndpoints::instance().shut_down(&endpoint, run_signal_handlers);
    });
}

// What an endpoint holds for the collector: its own callables, and those
// of the streams in its table, which the table keeps alive (a stream whose
// handler is its owner's bound method makes a cycle through the table). An
// endpoint inherited through fork() shows only its own: its table's lock
// may have been held by a thread of the parent.
template <typename Endpoint>
void endpoint_callables(PyObject* self, const std::function<void(const CallableOwnerPtr&)>& with) {
    const Endpoint* endpoint = native_of<Endpoint>(self);
    if (endpoint == nullptr) return;
    LiveEndpoints& live = LiveEndpoints::instance();
    with(live.callables(endpoint));
    if (live.inherited(endpoint)) return;
    endpoint->for_each_stream([&](const Stream& stream) {
        if (CallableOwnerPtr owner = known_stream_callables(stream)) with(owner);
    });
}

CallableOwnerPtr callables(const void* endpoint) { return LiveEndpoints::instance().callables(endpoint); }

// Registers a handler made under the interpreter lock with the lock
// released: the endpoint's tables may be busy with a network thread that
// waits for the lock.
template <typename Handler, typename Register>
void install(Handler handler, Register&& register_handler) {
    unlocked([&] { register_handler(std::move(handler)); });
}

// ---- Server handlers: the endpoint's handle becomes a ConnectionHdl. ----

using PyOpHandler = PyCallable<void(H, Payload)>;
using PyRequestHandler = PyCallable<Payload(H, PayloadReader)>;
using PyConnectionCallback = PyCallable<void(H)>;
using PyIdentityHandler = PyCallable<bool(H, PublicKey)>;
using PyStreamHandler = PyCallable<void(std::shared_ptr<Stream>)>;

// An empty Python-side handler installs an empty native one, which the
// endpoint treats as no handler (or, in a table, as an entry that hides
// the lower levels).
WsServerWrapper::OpHandler adapt(const void* server, PyOpHandler handler) {
    return hold<void(connection_hdl, Payload)>(
        callables(server), std::move(handler.callable),
        [](const py::object& f, connection_hdl hdl, Payload payload) {
            call_directly(f, new_object(H{std::move(hdl)}), new_object(std::move(payload)));
        });
}

WsServerWrapper::ConnectionCallback adapt(const void* server, PyConnectionCallback callback) {
    return hold<void(connection_hdl)>(callables(server), std::move(callback.callable),
                                      [](const py::object& f, connection_hdl hdl) { f(H{std::move(hdl)}); });
}

WsServerWrapper::IdentityHandler adapt(const void* server, PyIdentityHandler handler) {
    return hold<bool(connection_hdl, PublicKey)>(
        callables(server), std::move(handler.callable), [](const py::object& f, connection_hdl hdl, PublicKey identity) {
            return f(H{std::move(hdl)}, std::move(identity)).cast<bool>();
        });
}

WsServerWrapper::RequestHandler adapt(const void* server, PyRequestHandler handler) {
    return hold<Payload(connection_hdl, PayloadReader&)>(
        callables(server), std::move(handler.callable),
        [](const py::object& f, connection_hdl hdl, PayloadReader& reader) {
            return call_request_handler(f, reader, H{std::move(hdl)});
        });
}

net::StreamHandler adapt(const void* endpoint, PyStreamHandler handler) {
    return hold<void(std::shared_ptr<Stream>)>(callables(endpoint), std::move(handler.callable));
}

void bind_connection_hdl(py::module_& m) {
    py::class_<WsConnectionHdlWrapper>(m, "ConnectionHdl")
        .def(py::init<>())
        .def("__repr__", [](const WsConnectionHdlWrapper&) { return "<tamvix.ConnectionHdl>"; });
}

void bind_server(py::module_& m) {
    using S = WsServerWrapper;
    py::class_<S, ServerHolder>(m, "WsServer", collected_callables<endpoint_callables<S>>())
        .def(py::init(&make_server), py::arg("keypair"), py::arg("config") = Config::with_defaults())
        .def(
            "run", [](S& s, uint16_t port) { unlocked([&] { usable(s).run(port); }); },
            "Runs the server in a background thread.")
        .def(
            "stop", [](S& s) { shut_down(s, [&] { s.stop(); }); }, "Stops the server thread.")
        .def(
            "send", [](S& s, const H& h, const Payload& p) { usable(s).send(h.hdl, p); },
            "Send a payload to a specific client.")
        // The calls that release the lock work on copies of their arguments,
        // made while they still hold it: another thread may change a Payload
        // meanwhile.
        .def(
            "sync_request",
            [](S& s, const H& h, const Payload& p) {
                usable(s);
                const connection_hdl hdl = h.hdl;
                const Payload request = p;
                return unlocked([&] { return s.sync_request(hdl, request, run_signal_handlers); });
            },
            "Sends a request to a client and returns a response.")
        .def(
            "register_op_handler",
            [](S& s, uint16_t op, PyOpHandler f) {
                install(adapt(&usable(s), std::move(f)), [&](S::OpHandler h) { s.register_op_handler(op, std::move(h)); });
            },
            "Register a handler for a specific opcode.")
        .def(
            "register_request_handler",
            [](S& s, uint16_t op, PyRequestHandler f) {
                install(adapt(&usable(s), std::move(f)), [&](S::RequestHandler h) { s.register_request_handler(op, std::move(h)); });
            },
            "Register a request handler for a specific opcode, expecting a Payload response.")
        .def(
            "set_default_payload_handler",
            [](S& s, PyOpHandler f) {
                install(adapt(&usable(s), std::move(f)), [&](S::OpHandler h) { s.set_default_payload_handler(std::move(h)); });
            },
            "Sets the default handler for unhandled opcodes.")
        .def(
            "start_stream",
            [](S& s, const H& hdl) {
                usable(s);
                const connection_hdl target = hdl.hdl;
                return unlocked([&] { return s.start_stream(target); });
            },
            py::arg("hdl"), "Start a new outgoing stream to a specific client.")
        .def(
            "start_stream",
            [](S& s, const H& hdl, uint16_t op) {
                usable(s);
                const connection_hdl target = hdl.hdl;
                return unlocked([&] { return s.start_stream(target, op); });
            },
            py::arg("hdl"), py::arg("stream_op_code"),
            "Start a new outgoing stream to a specific client with a specific op_code.")
        .def(
            "register_incoming_stream_handler",
            [](S& s, PyStreamHandler f) {
                install(adapt(&usable(s), std::move(f)),
                        [&](S::StreamHandler h) { s.register_incoming_stream_handler(std::move(h)); });
            },
            "Register a handler for incoming streams from clients.")
        .def(
            "register_stream_handler",
            [](S& s, uint16_t op, PyStreamHandler f) {
                install(adapt(&usable(s), std::move(f)), [&](S::StreamHandler h) { s.register_stream_handler(op, std::move(h)); });
            },
            py::arg("op_code"), py::arg("callback"),
            "Register a handler for incoming authenticated streams with a specific op_code.")
        .def(
            "register_anon_stream_handler",
            [](S& s, uint16_t op, PyStreamHandler f) {
                install(adapt(&usable(s), std::move(f)),
                        [&](S::StreamHandler h) { s.register_anon_stream_handler(op, std::move(h)); });
            },
            py::arg("op_code"), py::arg("callback"),
            "Register a handler for incoming anonymous streams with a specific op_code.")
        .def(
            "send_anonymous", [](S& s, const H& h, const Payload& p) { usable(s).send_anonymous(h.hdl, p); },
            "Send a payload to an anonymous session.")
        .def(
            "register_anon_op_handler",
            [](S& s, uint16_t op, PyOpHandler f) {
                install(adapt(&usable(s), std::move(f)), [&](S::OpHandler h) { s.register_anon_op_handler(op, std::move(h)); });
            },
            "Register a handler for a specific opcode on anonymous sessions.")
        .def(
            "register_anon_request_handler",
            [](S& s, uint16_t op, PyRequestHandler f) {
                install(adapt(&usable(s), std::move(f)),
                        [&](S::RequestHandler h) { s.register_anon_request_handler(op, std::move(h)); });
            },
            "Register a request handler for anonymous sessions.")
        .def(
            "set_anon_default_payload_handler",
            [](S& s, PyOpHandler f) {
                install(adapt(&usable(s), std::move(f)), [&](S::OpHandler h) { s.set_anon_default_payload_handler(std::move(h)); });
            },
            "Sets the default handler for unhandled opcodes from anonymous clients.")
        .def(
            "set_client_identity_handler",
            [](S& s, PyIdentityHandler f) {
                install(adapt(&usable(s), std::move(f)),
                        [&](S::IdentityHandler h) { s.set_client_identity_handler(std::move(h)); });
            },
            "Sets a handler that is called when a client authenticates with an identity key.")
        .def(
            "get_client_identity", [](S& s, const H& h) { return usable(s).get_client_identity(h.hdl); },
            "Gets the verified identity public key for an authenticated session.")
        .def(
            "send_to_identity",
            [](S& s, const PublicKey& identity, const Payload& p) { usable(s).send_to_identity(identity, p); },
            "Send a payload to a specific client identified by their public key.")
        .def(
            "sync_request_to_identity",
            [](S& s, const PublicKey& identity, const Payload& p) {
                usable(s);
                const PublicKey target = identity;
                const Payload request = p;
                return unlocked([&] { return s.sync_request_to_identity(target, request, run_signal_handlers); });
            },
            "Sends a synchronous request to a specific client identified by their public key.")
        .def(
            "set_on_open_callback",
            [](S& s, PyConnectionCallback f) {
                install(adapt(&usable(s), std::move(f)), [&](S::ConnectionCallback h) { s.set_on_open_callback(std::move(h)); });
            },
            "Registers a callback called when a new WebSocket connection is opened.")
        .def(
            "set_on_close_callback",
            [](S& s, PyConnectionCallback f) {
                install(adapt(&usable(s), std::move(f)), [&](S::ConnectionCallback h) { s.set_on_close_callback(std::move(h)); });
            },
            "Registers a callback called when a WebSocket connection is closed.")
        .def(
            "send_response",
            [](S& s, const H& h, uint32_t id, const Payload& p) { usable(s).send_response(h.hdl, id, p); },
            "Sends a response to a specific request.");
}

// ---- Client handlers ----

using PyCallback = PyCallable<void()>;
using PyPayloadHandler = PyCallable<void(Payload)>;
using PyClientRequestHandler = PyCallable<Payload(PayloadReader)>;

WsClientWrapper::Callback adapt(const void* client, PyCallback callback) {
    return hold<void()>(callables(client), std::move(callback.callable));
}

WsClientWrapper::OpHandler adapt(const void* client, PyPayloadHandler handler) {
    return hold<void(Payload)>(callables(client), std::move(handler.callable));
}

WsClientWrapper::RequestHandler adapt(const void* client, PyClientRequestHandler handler) {
    return hold<Payload(PayloadReader&)>(
        callables(client), std::move(handler.callable),
        [](const py::object& f, PayloadReader& reader) { return call_request_handler(f, reader); });
}

// Sent with the interpreter lock held, from the caller's Payload: a
// one-way send never waits (a full queue throws at once) and takes
// only the client's send lock, its writer's lock and the network
// loop's posting locks. No thread holds any of them while it waits
// for the interpreter lock: the client thread calls no handler under
// them, and the threads that send with the interpreter lock released
// take it back only once the send returned. Holding it keeps the
// Payload from changing under the send, so no copy is needed, and
// saves the release and retaking on every message.
void send_to_server(WsClientWrapper& c, const Payload& p) { usable(c).send(p); }

void bind_client(py::module_& m) {
    using C = WsClientWrapper;
    py::class_<C, ClientHolder> client(m, "WsClient", collected_callables<endpoint_callables<C>>());
    client.def(py::init(&make_client), py::arg("keypair"), py::arg("config") = Config::with_defaults())
        .def(
            "connect", [](C& c, const std::string& uri) { unlocked([&] { usable(c).connect(uri); }); },
            "Connects to the server and performs handshake.")
        .def(
            "disconnect", [](C& c) { shut_down(c, [&] { c.disconnect(); }); }, "Disconnects from the server.")
        .def("send", &send_to_server, "Sends a payload to the server.")
        .def(
            "sync_request",
            [](C& c, const Payload& p) {
                usable(c);
                const Payload request = p;
                return unlocked([&] { return c.sync_request(request, run_signal_handlers); });
            },
            "Sends a request to the server and returns a response.")
        .def(
            "set_client_identity", [](C& c, KeyPair identity) { usable(c).set_client_identity(std::move(identity)); },
            "Sets the client's Ed25519 identity keypair for authentication.")
        .def("set_on_ready_callback",
             [](C& c, PyCallback f) {
                 install(adapt(&usable(c), std::move(f)), [&](C::Callback h) { c.set_on_ready_callback(std::move(h)); });
             })
        .def("set_on_disconnect_callback",
             [](C& c, PyCallback f) {
                 install(adapt(&usable(c), std::move(f)), [&](C::Callback h) { c.set_on_disconnect_callback(std::move(h)); });
             })
        .def("register_op_handler",
             [](C& c, uint16_t op, PyPayloadHandler f) {
                 install(adapt(&usable(c), std::move(f)), [&](C::OpHandler h) { c.register_op_handler(op, std::move(h)); });
             })
        .def(
            "register_request_handler",
            [](C& c, uint16_t op, PyClientRequestHandler f) {
                install(adapt(&usable(c), std::move(f)), [&](C::RequestHandler h) { c.register_request_handler(op, std::move(h)); });
            },
            "Register a request handler for a specific opcode, expecting a Payload response.")
        .def("set_default_payload_handler",
             [](C& c, PyPayloadHandler f) {
                 install(adapt(&usable(c), std::move(f)), [&](C::OpHandler h) { c.set_default_payload_handler(std::move(h)); });
             })
        .def(
            "send_response", [](C& c, uint32_t id, const Payload& p) { usable(c).send_response(id, p); },
            "Sends a response to a specific server-initiated request.")
        .def(
            "start_stream", [](C& c) { return unlocked([&] { return usable(c).start_stream(); }); },
            "Start a new outgoing stream to the server.")
        .def(
            "start_stream", [](C& c, uint16_t op) { return unlocked([&] { return usable(c).start_stream(op); }); },
            py::arg("stream_op_code"),
            "Start a new outgoing stream to the server with a specific op_code.")
        .def(
            "register_incoming_stream_handler",
            [](C& c, PyStreamHandler f) {
                install(adapt(&usable(c), std::move(f)),
                        [&](C::StreamHandler h) { c.register_incoming_stream_handler(std::move(h)); });
            },
            "Register a handler for incoming streams from the server.")
        .def(
            "register_stream_handler",
            [](C& c, uint16_t op, PyStreamHandler f) {
                install(adapt(&usable(c), std::move(f)), [&](C::StreamHandler h) { c.register_stream_handler(op, std::move(h)); });
            },
            py::arg("op_code"), py::arg("callback"), "Register a handler for incoming streams with a specific op_code.");
    // The one call a sending loop makes per message.
    call_method_directly<C, Payload, &send_to_server>(client, "send");
}

}  // namespace

void bind_endpoints(py::module_& m) {
    bind_connection_hdl(m);
    bind_server(m);
    bind_client(m);
}

}  // namespace tamvix_python
