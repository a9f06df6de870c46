// RawClient: a small test peer for the server, built from websocketpp's
// client and a client Session. It can speak the protocol properly (hello,
// encrypted payloads) or send any bytes at all, and it records what the
// server sends and how it closes the connection.
#pragma once

#include "net/transport/asio_setup.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "core/crypto.h"
#include "core/session.h"
#include "support/sealed_packet.h"

namespace tamvix_test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

class RawClient {
public:
    struct Closed {
        uint16_t code = 0;
        std::string reason;
    };

    // Connects to ws://host:port/ on a thread of its own.
    RawClient(const std::string& host, uint16_t port) {
        endpoint_.clear_access_channels(websocketpp::log::alevel::all);
        endpoint_.clear_error_channels(websocketpp::log::elevel::all);
        endpoint_.init_asio();
        // Small messages must not wait for Nagle's algorithm: a test that
        // sends a burst and then waits for an answer would wait for the
        // server's delayed acknowledgement.
        endpoint_.set_tcp_pre_init_handler([this](websocketpp::connection_hdl hdl) {
            std::error_code ignored;
            endpoint_.get_con_from_hdl(hdl)->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
        });
        endpoint_.set_open_handler([this](websocketpp::connection_hdl hdl) {
            const std::string name = server_side_name_of(hdl);
            notify([&] {
                open_ = true;
                name_ = name;
            });
        });
        endpoint_.set_fail_handler([this](websocketpp::connection_hdl) { notify([&] { failed_ = true; }); });
        endpoint_.set_close_handler([this](websocketpp::connection_hdl hdl) {
            auto connection = endpoint_.get_con_from_hdl(hdl);
            notify([&] {
                closed_ = Closed{connection->get_remote_close_code(), connection->get_remote_close_reason()};
            });
        });
        endpoint_.set_message_handler([this](websocketpp::connection_hdl, client_type::message_ptr message) {
            if (message->get_opcode() != websocketpp::frame::opcode::binary) return;
            const std::string& raw = message->get_payload();
            notify([&] { messages_.emplace_back(raw.begin(), raw.end()); });
        });
        std::error_code error;
        const std::string uri = "ws://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                                std::to_string(port) + "/";
        connection_ = endpoint_.get_connection(uri, error);
        if (error) throw std::runtime_error("bad uri " + uri);
        endpoint_.connect(connection_);
        thread_ = std::thread([this] { endpoint_.run(); });
    }

    ~RawClient() {
        if (is_open()) close();
        wait_for([&] { return closed_.has_value() || failed_; }, 2s);
        endpoint_.stop();
        thread_.join();
    }

    bool wait_open(std::chrono::milliseconds timeout = 5s) {
        return wait_for([&] { return open_ || failed_ || closed_.has_value(); }, timeout) && open_;
    }
    bool is_open() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_ && !closed_;
    }
    // How the server names this connection (get_remote_ip): "[address]:port",
    // an IPv4 address in its IPv4-mapped form. Empty until open.
    std::string server_side_name() {
        std::lock_guard<std::mutex> lock(mutex_);
        return name_;
    }
    // The close the server sent, once the connection has closed.
    std::optional<Closed> wait_closed(std::chrono::milliseconds timeout = 5s) {
        wait_for([&] { return closed_.has_value() || failed_; }, timeout);
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }
    // The next binary message from the server.
    std::optional<Bytes> next_message(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return !messages_.empty() || closed_.has_value(); }) ||
            messages_.empty())
            return std::nullopt;
        Bytes message = std::move(messages_.front());
        messages_.pop_front();
        return message;
    }

    // Sends and closes run on the client's own thread, in the order asked:
    // the WebSocket library does not guard a connection's state against
    // other threads. Errors (a connection already closed) are the test's to
    // notice elsewhere.
    void send_binary(const Bytes& bytes) {
        on_client_thread(
            [this, bytes] { (void)connection_->send(bytes.data(), bytes.size(), websocketpp::frame::opcode::binary); });
    }
    void send_text(const std::string& text) {
        on_client_thread([this, text] { (void)connection_->send(text, websocketpp::frame::opcode::text); });
    }
    void close(uint16_t code = websocketpp::close::status::normal) {
        on_client_thread([this, code] {
            std::error_code ignored;
            connection_->close(code, "", ignored);
        });
    }

    // The protocol's handshake: true when the ServerHello verified.
    bool handshake(const Tamvix::PublicKey& server_key, const std::optional<Tamvix::KeyPair>& identity = std::nullopt,
                   std::vector<uint16_t> versions = {Tamvix::V1_1, Tamvix::V1_0}) {
        Tamvix::KeyPair pinned;
        pinned.public_key = server_key;
        session_.emplace(Tamvix::Role::CLIENT, std::move(pinned), std::move(versions));
        if (identity) session_->set_client_identity_key(*identity);
        if (!wait_open()) return false;
        hello_ = session_->client_initiate_handshake().serialize();
        send_binary(hello_);
        const std::optional<Bytes> reply = next_message();
        if (!reply) return false;
        session_->client_finalize_handshake(Tamvix::ServerHello::deserialize(*reply));
        return session_->is_handshake_complete();
    }

    // The handshake done by hand, keeping the session keys, so that packets
    // around any plaintext can be built (seal_plain). From then on seal()
    // and next_payload() use those keys. Does not check the server's
    // signature; the Session-based handshake above does.
    bool raw_handshake(const std::optional<Tamvix::KeyPair>& identity = std::nullopt) {
        const Tamvix::KeyPair ephemeral = Tamvix::Crypto::generate_kx_keypair();
        Tamvix::ClientHello hello;
        hello.supported_versions = {Tamvix::V1_1, Tamvix::V1_0};
        hello.ephemeral_pk = ephemeral.public_key;
        if (identity) {
            hello.has_client_identity = true;
            hello.identity_pk = identity->public_key;
            hello.identity_sig = Tamvix::Crypto::sign(ephemeral.public_key.data, identity->private_key);
        }
        if (!wait_open()) return false;
        hello_ = hello.serialize();
        send_binary(hello_);
        const std::optional<Bytes> reply = next_message();
        if (!reply) return false;
        raw_keys_ = Tamvix::Crypto::client_compute_session_keys(ephemeral,
                                                                Tamvix::ServerHello::deserialize(*reply).ephemeral_pk);
        raw_ = true;
        return true;
    }
    // A packet of the wire format around `plain`, with the next counter of
    // the raw handshake's keys.
    Bytes seal_plain(const Bytes& plain) { return tamvix_test::seal_plain(plain, ++raw_counter_, raw_keys_.tx); }

    // The ClientHello that either handshake sent, for a peer that replays it.
    const Bytes& hello_sent() const { return hello_; }

    Tamvix::Session& session() { return *session_; }
    Bytes seal(const Tamvix::Payload& payload) {
        return raw_ ? seal_plain(payload.serialize()) : session_->encrypt_payload(payload);
    }
    void send_payload(const Tamvix::Payload& payload) { send_binary(seal(payload)); }
    std::optional<Tamvix::Payload> next_payload(std::chrono::milliseconds timeout = 5s) {
        std::optional<Bytes> packet = next_message(timeout);
        if (!packet) return std::nullopt;
        if (raw_) return Tamvix::Crypto::decrypt(*packet, raw_keys_.rx).payload;
        return session_->decrypt_packet(*packet);
    }

private:
    using client_type = websocketpp::client<websocketpp::config::asio_client>;

    template <typename Work>
    void on_client_thread(Work work) {
        asio::post(endpoint_.get_io_service(), std::move(work));
    }
    template <typename Change>
    void notify(Change change) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            change();
        }
        changed_.notify_all();
    }
    template <typename Ready>
    bool wait_for(Ready ready, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, ready);
    }

    // Runs on the client thread, in the open handler.
    std::string server_side_name_of(websocketpp::connection_hdl hdl) {
        std::error_code error;
        const auto local = endpoint_.get_con_from_hdl(hdl)->get_raw_socket().local_endpoint(error);
        if (error) return "";
        const std::string address =
            local.address().is_v4() ? "::ffff:" + local.address().to_string() : local.address().to_string();
        return "[" + address + "]:" + std::to_string(local.port());
    }

    client_type endpoint_;
    client_type::connection_ptr connection_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool failed_ = false;
    std::optional<Closed> closed_;
    std::deque<Bytes> messages_;
    std::optional<Tamvix::Session> session_;
    std::string name_;
    Bytes hello_;
    Tamvix::Crypto::SessionKeys raw_keys_;
    uint64_t raw_counter_ = 0;
    bool raw_ = false;
};

}  // namespace tamvix_test
