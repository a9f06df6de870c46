// Every handler and callback of both endpoints, throwing a std::exception,
// an int or a plain struct: each is written under its handler's line
// ("unknown exception" after the prefix for what is no std::exception) and
// treated alike. The client ends its connection (a disconnect callback's
// exception ends the client thread); the server drops the one message, or
// refuses the one hello, and serves on.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "support/endpoint_pair.h"
#include "support/expect_error.h"

using namespace tamvix_test;
using namespace Tamvix;

namespace {

using Raise = std::function<void()>;
// A thrown type with no base and no message, which the guard can only report as an unknown
// exception.
struct Plain {};

// One way to fail: a name for the trace, the throw itself, and the text expected after the
// handler's prefix in the logged line.
struct Thrown {
    const char* name;
    Raise raise;
    const char* text;  // after the line's prefix
};

// Each kind of handler below is tried with each of these three throws; only the std::exception
// keeps its own message.
const Thrown kThrown[] = {
    {"a std::exception", [] { throw std::runtime_error("Handler broke."); }, "Handler broke."},
    {"an int", [] { throw 42; }, "unknown exception"},
    {"a plain struct", [] { throw Plain{}; }, "unknown exception"},
};

// kUnhandled has no op or request handler on either side, so it reaches the default handler;
// kStreamOp sends a stream to the stream handler rather than the incoming-stream handler.
constexpr uint16_t kOp = 10, kRequest = 11, kUnhandled = 12, kStreamOp = 7;

// The stream's data, end or cancel handler raises.
void raise_on(const char* which, const std::shared_ptr<Stream>& stream, const Raise& raise) {
    // Matched by name; a name other than the three installs nothing.
    const std::string kind = which;
    if (kind == "data") stream->set_data_handler([raise](std::vector<uint8_t>) { raise(); });
    if (kind == "end") stream->set_end_handler(raise);
    if (kind == "cancel") stream->set_cancel_handler(raise);
}

// The three frames a stream's peer sends after its start.
void send_frame(const char* which, Stream& stream) {
    // The names match raise_on's, so one name installs the throwing handler on one side and sends
    // the frame that calls it from the other.
    const std::string kind = which;
    if (kind == "data") stream.write({1, 2, 3});
    if (kind == "end") stream.end();
    if (kind == "cancel") stream.cancel();
}

// EndpointPair whose server gets one extra throwing handler, through install_on_server_, as it is
// configured.
class HandlerGuard : public EndpointPair {
protected:
    void configure(net::WsServerWrapper& s) override {
        // The pair's own configuration runs first; the test's install, when set, comes after it.
        EndpointPair::configure(s);
        if (install_on_server_) install_on_server_(s);
    }

    // The server's answer to a ping: it still serves the connection.
    static bool served(net::WsClientWrapper& client) {
        // A bounded wait, so a server that stopped answering fails the check after five seconds
        // instead of blocking; a throw, such as from a closed session, counts as not served.
        try {
            std::future<Payload> answer = client.async_request(PayloadBuilder(kPing).build());
            return answer.wait_for(5s) == std::future_status::ready && answer.get().op_code == kPing;
        } catch (const std::exception& error) {
            ADD_FAILURE() << "not served: " << error.what();
            return false;
        }
    }

    // Set by the server test before each start(); empty for the client test.
    std::function<void(net::WsServerWrapper&)> install_on_server_;
};

}  // namespace

// Each client handler or callback, throwing each of three ways, must end the client's connection
// once and leave one line under its prefix.
TEST_F(HandlerGuard, EveryClientHandlerEndsTheConnectionWhateverItThrows) {
    struct Kind {
        const char* name;
        // Installs the throwing handler or callback before the client connects.
        std::function<void(net::WsClientWrapper&, const Raise&)> install;
        // Makes the client call it, once it is ready; empty for the ready callback.
        std::function<void(net::WsClientWrapper&, net::connection_hdl)> trigger;
        // The part of the line before the thrown text; the disconnect callback's throw is reported
        // by the client thread, with its own prefix.
        const char* prefix;
    };
    // Requests the server sent to clients whose request handler threw. They are kept past each
    // client and read only after the server stops.
    std::vector<std::future<Payload>> unanswered;
    // The client's incoming-stream handler arms the stream with a throwing data, end or cancel
    // handler, and the server opens a stream and sends that frame.
    const auto stream_callback = [this](const char* which) {
        return Kind{which,
                    [which](net::WsClientWrapper& c, const Raise& raise) {
                        c.register_incoming_stream_handler(
                            [raise, which](std::shared_ptr<Stream> stream) { raise_on(which, stream, raise); });
                    },
                    [this, which](net::WsClientWrapper&, net::connection_hdl hdl) {
                        // No op code, so the stream reaches the client's incoming-stream handler.
                        send_frame(which, *server->start_stream(hdl));
                    },
                    "Message processing failed: "};
    };
    const std::vector<Kind> kinds = {
        {"op handler",
         [](net::WsClientWrapper& c, const Raise& raise) { c.register_op_handler(kOp, [raise](Payload) { raise(); }); },
         [this](net::WsClientWrapper&, net::connection_hdl hdl) { server->send(hdl, PayloadBuilder(kOp).build()); },
         "Message processing failed: "},
        {"request handler",
         [](net::WsClientWrapper& c, const Raise& raise) {
             // Never reached; it gives the lambda its Payload return type.
             c.register_request_handler(kRequest, [raise](PayloadReader&) -> Payload {
                 raise();
                 return PayloadBuilder(1).build();
             });
         },
         [this, &unanswered](net::WsClientWrapper&, net::connection_hdl hdl) {
             // Never answered: it fails as the connection ends (read below).
             unanswered.push_back(server->async_request(hdl, PayloadBuilder(kRequest).build()));
         },
         "Message processing failed: "},
        {"default handler",
         [](net::WsClientWrapper& c, const Raise& raise) {
             c.set_default_payload_handler([raise](Payload) { raise(); });
         },
         [this](net::WsClientWrapper&, net::connection_hdl hdl) {
             // No handler on the client takes kUnhandled, so it falls to the default handler.
             server->send(hdl, PayloadBuilder(kUnhandled).build());
         },
         "Message processing failed: "},
        {"incoming-stream handler",
         [](net::WsClientWrapper& c, const Raise& raise) {
             c.register_incoming_stream_handler([raise](std::shared_ptr<Stream>) { raise(); });
         },
         [this](net::WsClientWrapper&, net::connection_hdl hdl) { server->start_stream(hdl); },
         "Message processing failed: "},
        {"stream handler",
         [](net::WsClientWrapper& c, const Raise& raise) {
             // With kStreamOp the client picks this handler, not the incoming-stream handler.
             c.register_stream_handler(kStreamOp, [raise](std::shared_ptr<Stream>) { raise(); });
         },
         [this](net::WsClientWrapper&, net::connection_hdl hdl) { server->start_stream(hdl, kStreamOp); },
         "Message processing failed: "},
        stream_callback("data"),
        stream_callback("end"),
        stream_callback("cancel"),
        {"ready callback",
         [this](net::WsClientWrapper& c, const Raise& raise) {
             // Captured by value, not through this. It counts before throwing, so wait_ready()
             // still sees the client get ready; with no trigger, this throw alone must end the
             // connection.
             c.set_on_ready_callback([raise, ready = readies_] {
                 ready->hit();
                 raise();
             });
         },
         {},
         "Message processing failed: "},
        {"disconnect callback",
         [this](net::WsClientWrapper& c, const Raise& raise) {
             // Counts first, so wait_disconnected() sees the disconnect before the throw ends the
             // client thread.
             c.set_on_disconnect_callback([raise, gone = disconnects_] {
                 gone->hit();
                 raise();
             });
         },
         [](net::WsClientWrapper& c, net::connection_hdl) { c.disconnect(); }, "Client thread exception: "},
    };
    // One server for all cases; each case makes a new client.
    start();
    for (const Kind& kind : kinds)
        for (const Thrown& thrown : kThrown) {
            SCOPED_TRACE(std::string(kind.name) + " throwing " + thrown.name);
            StderrCapture err;
            // The throwing handler is in place before the client connects.
            auto client = make_client([&](net::WsClientWrapper& c) { kind.install(c, thrown.raise); });
            ASSERT_TRUE(wait_ready());
            // server_side gives the server's handle for this client, which the triggers use to
            // send, request or open streams toward it.
            if (kind.trigger) kind.trigger(*client, server_side(*client));
            ASSERT_TRUE(wait_disconnected());
            client->disconnect();  // joins the client thread, which has written its line
            // Exactly one line: the connection ends after the first throw, so the handler is not
            // reached again.
            EXPECT_EQ(count_line(err.our_lines(), kind.prefix + std::string(thrown.text)), 1u);
            EXPECT_EQ(disconnect_count(), 1u);
        }
    // Each failed as its connection closed; read once the server thread that
    // failed them is joined (see endpoint_pair.h).
    for (std::future<Payload>& answer : unanswered) ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    // Stopping joins the server thread that failed the requests before their results are read.
    server->stop();
    // Only the request handler case adds a future, one per way of throwing.
    ASSERT_EQ(unanswered.size(), std::size(kThrown));
    for (std::future<Payload>& answer : unanswered) EXPECT_ERROR(answer.get(), RuntimeError, "Client disconnected");
}

// Each server handler or callback, throwing each of three ways, leaves one line under its prefix
// and nothing from the server thread. The connection is served on, its hello refused, or, after
// closing, forgotten.
TEST_F(HandlerGuard, EveryServerHandlerFailsAloneWhateverItThrows) {
    enum class Then {
        served,     // the connection is served on
        refused,    // the hello is refused: the client is closed
        forgotten,  // the connection, once closed, leaves nothing behind
    };
    struct Kind {
        const char* name;
        std::function<void(net::WsServerWrapper&, const Raise&)> install;
        // Makes the server call it; the client is ready.
        std::function<void(net::WsClientWrapper&)> trigger;
        const char* prefix;
        Then then;
        // Makes the client present a signing key pair, which the authenticated op handler and the
        // identity handler need before they are called.
        bool with_identity = false;
    };
    // The server's incoming-stream handler arms the stream, and the client opens one without an op
    // code and sends the frame; the client has no identity, so the line carries the anonymous
    // prefix.
    const auto stream_callback = [](const char* which) {
        return Kind{which,
                    [which](net::WsServerWrapper& s, const Raise& raise) {
                        s.register_incoming_stream_handler(
                            [raise, which](std::shared_ptr<Stream> stream) { raise_on(which, stream, raise); });
                    },
                    [which](net::WsClientWrapper& c) { send_frame(which, *c.start_stream()); },
                    "Decryption failed for anonymous session: ", Then::served};
    };
    const std::vector<Kind> kinds = {
        {"op handler",
         [](net::WsServerWrapper& s, const Raise& raise) {
             s.register_anon_op_handler(kOp, [raise](net::connection_hdl, Payload) { raise(); });
         },
         [](net::WsClientWrapper& c) { c.send(PayloadBuilder(kOp).build()); },
         "Decryption failed for anonymous session: ", Then::served},
        {"authenticated op handler",
         [](net::WsServerWrapper& s, const Raise& raise) {
             // Reached only with with_identity set, through the authenticated session.
             s.register_op_handler(kOp, [raise](net::connection_hdl, Payload) { raise(); });
         },
         [](net::WsClientWrapper& c) { c.send(PayloadBuilder(kOp).build()); },
         "Decryption failed for authenticated session: ", Then::served, true},
        {"request handler",
         [](net::WsServerWrapper& s, const Raise& raise) {
             s.register_anon_request_handler(kRequest, [raise](net::connection_hdl, PayloadReader&) -> Payload {
                 raise();
                 return PayloadBuilder(1).build();
             });
         },
         [](net::WsClientWrapper& c) {
             // Sent before the ping on the same connection; once the ping is answered, the
             // throwing handler has run and its request is still pending.
             std::future<Payload> answer = c.async_request(PayloadBuilder(kRequest).build());
             ASSERT_TRUE(served(c));
             // Handled before the ping, and not answered.
             EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
         },
         "Decryption failed for anonymous session: ", Then::served},
        {"default handler",
         [](net::WsServerWrapper& s, const Raise& raise) {
             s.set_anon_default_payload_handler([raise](net::connection_hdl, Payload) { raise(); });
         },
         [](net::WsClientWrapper& c) { c.send(PayloadBuilder(kUnhandled).build()); },
         "Decryption failed for anonymous session: ", Then::served},
        {"incoming-stream handler",
         [](net::WsServerWrapper& s, const Raise& raise) {
             s.register_incoming_stream_handler([raise](std::shared_ptr<Stream>) { raise(); });
         },
         [](net::WsClientWrapper& c) { c.start_stream(); }, "Decryption failed for anonymous session: ", Then::served},
        {"stream handler",
         [](net::WsServerWrapper& s, const Raise& raise) {
             s.register_anon_stream_handler(kStreamOp, [raise](std::shared_ptr<Stream>) { raise(); });
         },
         [](net::WsClientWrapper& c) { c.start_stream(kStreamOp); },
         "Decryption failed for anonymous session: ", Then::served},
        stream_callback("data"),
        stream_callback("end"),
        stream_callback("cancel"),
        {"open callback",
         [](net::WsServerWrapper& s, const Raise& raise) {
             // No trigger: the throw happens as the client connects, and the connection is still
             // served.
             s.set_on_open_callback([raise](net::connection_hdl) { raise(); });
         },
         {},
         "Open callback failed: ",
         Then::served},
        {"identity handler",
         [](net::WsServerWrapper& s, const Raise& raise) {
             // The throw refuses the hello, reported as a handshake failure; return true is never
             // reached.
             s.set_client_identity_handler([raise](net::connection_hdl, PublicKey) {
                 raise();
                 return true;
             });
         },
         {},
         "Handshake failed: ",
         Then::refused,
         true},
        {"close callback",
         [](net::WsServerWrapper& s, const Raise& raise) {
             // Triggered by the client's disconnect; the server must still let go of everything
             // the connection held.
             s.set_on_close_callback([raise](net::connection_hdl) { raise(); });
         },
         [](net::WsClientWrapper& c) { c.disconnect(); }, "Close callback failed: ", Then::forgotten},
    };
    for (const Kind& kind : kinds)
        for (const Thrown& thrown : kThrown) {
            SCOPED_TRACE(std::string(kind.name) + " throwing " + thrown.name);
            // A fresh server per case, started after this is set, so only this case's handler is
            // installed.
            install_on_server_ = [&](net::WsServerWrapper& s) { kind.install(s, thrown.raise); };
            start();
            StderrCapture err;
            auto client = make_client([&](net::WsClientWrapper& c) {
                if (kind.with_identity) c.set_client_identity(Crypto::generate_sign_keypair());
            });
            // A client refused after its hello has been ready on its side.
            // Each case goes on to the next when it fails, so that all are seen.
            if (!wait_ready()) {
                ADD_FAILURE() << "never ready";
                continue;
            }
            if (kind.trigger) kind.trigger(*client);
            switch (kind.then) {
                case Then::served:
                    // Messages are handled in order: the line is written by now.
                    EXPECT_TRUE(served(*client));
                    EXPECT_EQ(disconnect_count(), 0u);
                    break;
                case Then::refused:
                    EXPECT_TRUE(wait_disconnected());
                    break;
                case Then::forgotten:
                    expect_every_connection_forgotten(*server);
                    break;
            }
            // Both endpoints are gone before the lines are read, so whatever either wrote is
            // captured.
            client.reset();
            server->stop();
            const std::vector<std::string> lines = err.our_lines();
            EXPECT_EQ(count_line(lines, kind.prefix + std::string(thrown.text)), 1u);
            // Each throw must be caught around its own handler and never reach the server thread's
            // catch.
            EXPECT_EQ(count_prefix(lines, "Server thread exception: "), 0u);
        }
}
