// ScriptedServer: a fake server for client tests where the peer must
// misbehave. It answers the client's hello with a genuine ServerHello
// (which a script may alter before it goes out), keeping the session keys,
// then sends exactly the bytes a test asks for: sealed payloads, sealed
// plaintexts of any kind, or raw bytes. It records the payloads the client
// sends and the close code and reason the client closes with. Clients may
// connect one after another; each opening starts a new session.
#pragma once

#include "net/transport/asio_setup.h"

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "core/crypto.h"
#include "core/handshake.h"
#include "support/event_probes.h"
#include "support/sealed_packet.h"

namespace tamvix_test {

// What a ScriptedServer does besides the plain handshake.
struct ScriptedServerScript {
    // Applied to the genuine ServerHello bytes before they are sent.
    std::function<void(std::vector<uint8_t>&)> alter_hello;
    // A text message goes out before the ServerHello.
    bool text_before_hello = false;
    // The hello is answered only when the test calls answer_hello().
    bool hold_hello = false;
};

class ScriptedServer {
public:
    using Bytes = std::vector<uint8_t>;
    using Script = ScriptedServerScript;
    struct Closed {
        uint16_t code = 0;
        std::string reason;
    };

    // Listens on `host` at a free port; signs its hellos with `keys`.
    explicit ScriptedServer(Tamvix::KeyPair keys, Script script = {}, const std::string& host = "127.0.0.1")
        : signing_keys_(std::move(keys)), script_(std::move(script)), host_(host) {
        endpoint_.clear_access_channels(websocketpp::log::alevel::all);
        endpoint_.clear_error_channels(websocketpp::log::elevel::all);
        endpoint_.init_asio();
        endpoint_.set_reuse_addr(true);
        // The accepted socket is open only from here on.
        endpoint_.set_tcp_pre_init_handler([this](websocketpp::connection_hdl hdl) {
            std::error_code ignored;
            endpoint_.get_con_from_hdl(hdl)->get_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
        });
        endpoint_.set_open_handler([this](websocketpp::connection_hdl hdl) {
            std::lock_guard<std::mutex> lock(mutex_);
            connection_ = hdl;
            keys_.reset();
            sent_ = received_counter_ = 0;
        });
        endpoint_.set_close_handler([this](websocketpp::connection_hdl hdl) {
            auto connection = endpoint_.get_con_from_hdl(hdl);
            closed_.put(Closed{connection->get_remote_close_code(), connection->get_remote_close_reason()});
        });
        endpoint_.set_message_handler([this](websocketpp::connection_hdl hdl, server_type::message_ptr message) {
            if (message->get_opcode() != websocketpp::frame::opcode::binary) return;
            const std::string& raw = message->get_payload();
            on_binary(hdl, Bytes(raw.begin(), raw.end()));
        });
        endpoint_.listen(asio::ip::tcp::endpoint(asio::ip::make_address(host), 0));
        endpoint_.start_accept();
        std::error_code ignored;
        port_ = endpoint_.get_local_endpoint(ignored).port();
        thread_ = std::thread([this] { endpoint_.run(); });
    }

    ~ScriptedServer() {
        // The acceptor and the connections belong to the loop's thread.
        asio::post(endpoint_.get_io_service(), [this] {
            std::error_code ignored;
            endpoint_.stop_listening(ignored);
            endpoint_.stop();
        });
        thread_.join();
    }

    uint16_t port() const { return port_; }
    std::string uri() const { return ws_uri(host_, port_); }

    // Whether the client's hello has arrived.
    bool wait_hello(std::chrono::milliseconds timeout = 5s) { return hellos_.wait_for(1, timeout); }
    // Answers a hello held back by the script.
    void answer_hello() {
        Bytes hello;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hold_ = false;
            hello = std::move(held_hello_);
        }
        if (!hello.empty()) on_loop([this, hdl = connection(), hello] { answer(hdl, hello); });
    }

    // Sent as given, on the one connection.
    void send_raw(const Bytes& bytes) {
        on_loop([this, hdl = connection(), &bytes] {
            std::error_code ignored;
            endpoint_.send(hdl, bytes.data(), bytes.size(), websocketpp::frame::opcode::binary, ignored);
        });
    }
    void send_text(const std::string& text) {
        on_loop([this, hdl = connection(), &text] {
            std::error_code ignored;
            endpoint_.send(hdl, text, websocketpp::frame::opcode::text, ignored);
        });
    }
    // The next packet of the established session, not yet sent.
    Bytes seal(const Tamvix::Payload& payload) { return seal_plain(payload.serialize()); }
    // The same around any plaintext, one too short to be a payload included.
    Bytes seal_plain(const Bytes& plain) {
        std::lock_guard<std::mutex> lock(mutex_);
        return tamvix_test::seal_plain(plain, ++sent_, keys_->tx);
    }
    // A packet that no key of the session opens.
    Bytes seal_with_another_key(const Bytes& plain) {
        std::lock_guard<std::mutex> lock(mutex_);
        return tamvix_test::seal_plain(plain, ++sent_, Bytes(keys_->tx.size(), 0x5A));
    }
    void send_payload(const Tamvix::Payload& payload) { send_raw(seal(payload)); }

    // What the client sent after the handshake, decrypted, in order.
    std::optional<Tamvix::Payload> next_payload(std::chrono::milliseconds timeout = 5s) {
        return received_.take(timeout);
    }
    // The close frame the client sent (code 1005 for none), once closed.
    std::optional<Closed> wait_closed(std::chrono::milliseconds timeout = 5s) { return closed_.take(timeout); }

private:
    using server_type = websocketpp::server<websocketpp::config::asio>;

    websocketpp::connection_hdl connection() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connection_;
    }

    // Runs `task` on the loop's thread and waits for it: the library's
    // connections are not safe to use from the test's thread.
    template <typename Task>
    void on_loop(Task task) {
        std::promise<void> done;
        asio::post(endpoint_.get_io_service(), [&] {
            task();
            done.set_value();
        });
        done.get_future().wait();
    }

    void on_binary(websocketpp::connection_hdl hdl, const Bytes& bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!keys_) {
            const bool hold = hold_;
            if (hold) held_hello_ = bytes;
            lock.unlock();
            hellos_.hit();
            if (!hold) answer(hdl, bytes);
            return;
        }
        try {
            Tamvix::Crypto::DecryptedResult opened = Tamvix::Crypto::decrypt(bytes, keys_->rx);
            if (opened.counter <= received_counter_) return;
            received_counter_ = opened.counter;
            lock.unlock();
            received_.put(std::move(opened.payload));
        } catch (const std::exception&) {
            // Tests look at what arrived; a packet that does not open is not among it.
        }
    }

    void answer(websocketpp::connection_hdl hdl, const Bytes& client_hello) {
        // The server's half of the handshake done by hand, keeping the keys.
        const Tamvix::ClientHello request = Tamvix::ClientHello::deserialize(client_hello);
        const Tamvix::KeyPair ephemeral = Tamvix::Crypto::generate_kx_keypair();
        Tamvix::ServerHello reply;
        reply.selected_version =
            Tamvix::VersionNegotiator::negotiate(request.supported_versions, Tamvix::SUPPORTED_VERSIONS)
                .value_or(Tamvix::V1_1);
        reply.ephemeral_pk = ephemeral.public_key;
        reply.signature = Tamvix::Crypto::sign(ephemeral.public_key.data, signing_keys_.private_key);
        Bytes hello = reply.serialize();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            keys_ = Tamvix::Crypto::server_compute_session_keys(ephemeral, request.ephemeral_pk);
        }
        if (script_.alter_hello) script_.alter_hello(hello);
        std::error_code ignored;
        if (script_.text_before_hello)
            endpoint_.send(hdl, "before the hello", websocketpp::frame::opcode::text, ignored);
        endpoint_.send(hdl, hello.data(), hello.size(), websocketpp::frame::opcode::binary, ignored);
    }

    Tamvix::KeyPair signing_keys_;
    Script script_;
    std::string host_;
    server_type endpoint_;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    websocketpp::connection_hdl connection_;
    std::optional<Tamvix::Crypto::SessionKeys> keys_;
    uint64_t sent_ = 0;
    uint64_t received_counter_ = 0;
    bool hold_ = script_.hold_hello;
    Bytes held_hello_;
    Counter hellos_;
    Mailbox<Tamvix::Payload> received_;
    Mailbox<Closed> closed_;
};

}  // namespace tamvix_test
