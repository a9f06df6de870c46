// RawClient: a small test peer for the server, built from websocketpp's
// client and a client Session. It can speak the protocol properly (hello,
// encrypted payloads) or send any bytes at all, and it records what the
// server sends and how it closes the connection.
#pragma once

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

#include "core/session.h"

namespace tamvix_test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Every handler websocketpp calls runs on thread_. Each state change goes through notify under
// mutex_, and every query waits on changed_ through wait_for, so test threads see the connection's
// state change in order.
class RawClient {
public:
    // Filled in by the close handler from the remote close code and reason that websocketpp
    // reports for the connection.
    struct Closed {
        uint16_t code = 0;
        std::string reason;
    };

    // Connects to ws://host:port/ on a thread of its own.
    RawClient(const std::string& host, uint16_t port) {
        // Turns off all of the library's access and error logging, so tests print nothing from
        // websocketpp.
        endpoint_.clear_access_channels(websocketpp::log::alevel::all);
        endpoint_.clear_error_channels(websocketpp::log::elevel::all);
        endpoint_.init_asio();
        endpoint_.set_open_handler([this](websocketpp::connection_hdl) { notify([&] { open_ = true; }); });
        endpoint_.set_fail_handler([this](websocketpp::connection_hdl) { notify([&] { failed_ = true; }); });
        endpoint_.set_close_handler([this](websocketpp::connection_hdl hdl) {
            auto connection = endpoint_.get_con_from_hdl(hdl);
            notify([&] { closed_ = Closed{connection->get_remote_close_code(), connection->get_remote_close_reason()}; });
        });
        endpoint_.set_message_handler([this](websocketpp::connection_hdl, client_type::message_ptr message) {
            // Frames that are not binary, text included, are dropped; only binary payloads reach
            // messages_.
            if (message->get_opcode() != websocketpp::frame::opcode::binary) return;
            const std::string& raw = message->get_payload();
            notify([&] { messages_.emplace_back(raw.begin(), raw.end()); });
        });
        std::error_code error;
        const std::string uri = "ws://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                                std::to_string(port) + "/";
        connection_ = endpoint_.get_connection(uri, error);
        // This throws before thread_ starts, so a failed constructor leaves no thread behind.
        if (error) throw std::runtime_error("bad uri " + uri);
        endpoint_.connect(connection_);
        // run() blocks on this thread until the destructor calls endpoint_.stop().
        thread_ = std::thread([this] { endpoint_.run(); });
    }

    ~RawClient() {
        std::error_code ignored;
        // The close goes out only while the connection is open; then the destructor waits at most
        // 2 s for the close or a failure before it stops the loop and joins.
        if (is_open()) connection_->close(websocketpp::close::status::normal, "", ignored);
        wait_for([&] { return closed_.has_value() || failed_; }, 2s);
        endpoint_.stop();
        thread_.join();
    }

    bool wait_open(std::chrono::milliseconds timeout = 5s) {
        // This ends early on failure or close, but returns true only when the open handler has
        // run.
        return wait_for([&] { return open_ || failed_ || closed_.has_value(); }, timeout) && open_;
    }
    bool is_open() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_ && !closed_;
    }
    // The close the server sent, once the connection has closed.
    std::optional<Closed> wait_closed(std::chrono::milliseconds timeout = 5s) {
        // The wait's result is ignored: on a timeout or a failed connection, closed_ is returned
        // as it stands, possibly empty.
        wait_for([&] { return closed_.has_value() || failed_; }, timeout);
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }
    // The next binary message from the server.
    std::optional<Bytes> next_message(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        // This returns nothing on a timeout, or when the connection has closed with nothing
        // queued; messages that arrived before the close are still handed out one by one.
        if (!changed_.wait_for(lock, timeout, [&] { return !messages_.empty() || closed_.has_value(); }) ||
            messages_.empty())
            return std::nullopt;
        Bytes message = std::move(messages_.front());
        messages_.pop_front();
        return message;
    }

    // Errors (a connection already closed) are the test's to notice elsewhere.
    void send_binary(const Bytes& bytes) {
        (void)connection_->send(bytes.data(), bytes.size(), websocketpp::frame::opcode::binary);
    }
    void send_text(const std::string& text) { (void)connection_->send(text, websocketpp::frame::opcode::text); }
    void close(uint16_t code = websocketpp::close::status::normal) {
        std::error_code ignored;
        connection_->close(code, "", ignored);
    }

    // The protocol's handshake: true when the ServerHello verified.
    bool handshake(const Tamvix::PublicKey& server_key, const std::optional<Tamvix::KeyPair>& identity = std::nullopt,
                   std::vector<uint16_t> versions = {Tamvix::V1_1, Tamvix::V1_0}) {
        Tamvix::KeyPair pinned;
        pinned.public_key = server_key;
        // Each call replaces any earlier session, and the versions go to it in the order given.
        session_.emplace(Tamvix::Role::CLIENT, std::move(pinned), std::move(versions));
        if (identity) session_->set_client_identity_key(*identity);
        // The hello may only go out once the connection is open. The first binary message after it
        // is taken as the ServerHello, so nothing else may be queued before it.
        if (!wait_open()) return false;
        send_binary(session_->client_initiate_handshake().serialize());
        const std::optional<Bytes> reply = next_message();
        if (!reply) return false;
        session_->client_finalize_handshake(Tamvix::ServerHello::deserialize(*reply));
        return session_->is_handshake_complete();
    }

    // These need handshake() to have made session_; before that, session_ is empty.
    Tamvix::Session& session() { return *session_; }
    Bytes seal(const Tamvix::Payload& payload) { return session_->encrypt_payload(payload); }
    void send_payload(const Tamvix::Payload& payload) { send_binary(seal(payload)); }
    std::optional<Tamvix::Payload> next_payload(std::chrono::milliseconds timeout = 5s) {
        std::optional<Bytes> packet = next_message(timeout);
        if (!packet) return std::nullopt;
        return session_->decrypt_packet(*packet);
    }

private:
    using client_type = websocketpp::client<websocketpp::config::asio_client>;

    // The lock is released before notify_all, so the threads it wakes do not block on mutex_ again
    // at once.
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

    client_type endpoint_;
    client_type::connection_ptr connection_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // These flags and closed_ and messages_ are read and written only under mutex_.
    bool open_ = false;
    bool failed_ = false;
    std::optional<Closed> closed_;
    std::deque<Bytes> messages_;
    std::optional<Tamvix::Session> session_;
};

}  // namespace tamvix_test
