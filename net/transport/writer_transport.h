// The WebSocket library's configurations for the two endpoints, with a
// transport connection of our own: it hands every write the library makes
// on a connection (the upgrade, close frames, its own messages) to the
// connection's FrameWriter, which the endpoint's frames share, so one
// writer orders, counts and writes everything the socket sends; and the
// pooled messages the library reads frames into.
#pragma once

#include "net/transport/asio_setup.h"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "net/transport/frame_writer.h"
#include "net/transport/message_pool.h"
#include "net/transport/upgrade_answer.h"
#include "net/transport/upgrade_request.h"

namespace Tamvix::net {

template <typename TransportConfig>
class WriterConnection : public websocketpp::transport::asio::connection<TransportConfig> {
    using base = websocketpp::transport::asio::connection<TransportConfig>;

public:
    using type = WriterConnection<TransportConfig>;
    using ptr = std::shared_ptr<type>;

    WriterConnection(bool is_server, const std::shared_ptr<typename TransportConfig::alog_type>& alog,
                     const std::shared_ptr<typename TransportConfig::elog_type>& elog)
        : base(is_server, alog, elog),
          writer_(std::make_shared<FrameWriter>(is_server ? FrameWriter::Side::server : FrameWriter::Side::client)) {}
    // The socket closes with the base: no thread may send on it after.
    ~WriterConnection() { writer_->detach(); }

    const std::shared_ptr<FrameWriter>& writer() const { return writer_; }

    // The library's writes, which it makes on the network thread and one
    // at a time; their completion runs there once their bytes are out.
    void async_write(const char* data, size_t size, websocketpp::transport::write_handler done) {
        const FrameWriter::Bytes part{data, size};
        write_for_library(&part, 1, FrameWriter::LibraryBytes::raw, std::move(done));
    }
    void async_write(const std::vector<websocketpp::transport::buffer>& buffers,
                     websocketpp::transport::write_handler done) {
        std::vector<FrameWriter::Bytes> parts;
        parts.reserve(buffers.size());
        for (const websocketpp::transport::buffer& buffer : buffers) parts.push_back({buffer.buf, buffer.len});
        write_for_library(parts.data(), parts.size(), FrameWriter::LibraryBytes::frames, std::move(done));
    }

    // Once the library shuts the socket down nothing queued can reach the peer.
    void async_shutdown(websocketpp::transport::shutdown_handler done) {
        writer_->shut_down();
        base::async_shutdown(std::move(done));
    }

private:
    // A resume posted or waiting for room. Should the loop end without
    // running it, the library's completions the writer holds (which hold
    // this connection) go with it, so nothing keeps the connection alive.
    struct Turn {
        explicit Turn(std::weak_ptr<type> connection) : connection(std::move(connection)) {}
        ~Turn() {
            if (ran) return;
            if (const ptr alive = connection.lock()) alive->writer_->drop_library_writes();
        }
        void run() {
            ran = true;
            if (const ptr alive = connection.lock()) alive->resume();
        }
        std::weak_ptr<type> connection;
        bool ran = false;
    };
    using strand_ptr = typename base::strand_ptr;

    static void post_resume(std::weak_ptr<type> connection, const strand_ptr& strand) {
        asio::post(*strand, [turn = std::make_shared<Turn>(std::move(connection))] { turn->run(); });
    }
    void post_resume() { post_resume(self(), this->get_strand()); }

    ptr self() { return std::static_pointer_cast<type>(this->get_shared()); }

    void write_for_library(const FrameWriter::Bytes* parts, size_t count, FrameWriter::LibraryBytes kind,
                           websocketpp::transport::write_handler done) {
        if (!writer_->attached()) {
            // The socket is open by the library's first write, and its
            // descriptor stays as it is until the connection is gone.
            // Another thread's kick holds no reference to the connection:
            // a connection must end on its network thread, and no other
            // thread holds one once that thread runs (the client's
            // connect() lets go of its own before it starts the thread).
            writer_->attach(this->get_socket().native_handle(),
                            [weak = std::weak_ptr<type>(self()), strand = this->get_strand()] { post_resume(weak, strand); });
        }
        if (writer_->library_write(parts, count, kind, std::move(done))) post_resume();
    }

    // On the network thread.
    void resume() {
        FrameWriter::Resumed resumed = writer_->resume();
        for (const auto& done : resumed.written) done(std::error_code());
        for (const auto& done : resumed.failed)
            done(websocketpp::transport::error::make_error_code(websocketpp::transport::error::pass_through));
        if (resumed.linger) {
            linger();
            return;
        }
        if (!resumed.blocked) return;
        // A connection that goes meanwhile cancels the wait with its socket.
        auto turn = std::make_shared<Turn>(self());
        this->get_socket().async_wait(asio::socket_base::wait_write,
                                      asio::bind_executor(*this->get_strand(), [turn](const asio::error_code& error) {
                                          if (error)
                                              if (const ptr alive = turn->connection.lock()) alive->writer_->abandon();
                                          turn->run();
                                      }));
    }

    // The next pass of a burst, on the network thread. The timer goes with
    // the connection, which cancels it; the pass then finds nothing alive.
    void linger() {
        if (!linger_timer_) linger_timer_ = std::make_unique<asio::steady_timer>(this->get_strand()->context());
        linger_timer_->expires_after(std::chrono::nanoseconds(FrameWriter::kLingerNs));
        auto turn = std::make_shared<Turn>(self());
        linger_timer_->async_wait(
            asio::bind_executor(*this->get_strand(), [turn](const asio::error_code&) { turn->run(); }));
    }

    const std::shared_ptr<FrameWriter> writer_;
    std::unique_ptr<asio::steady_timer> linger_timer_;
};

// What a send meets once the connection takes no more data: the library's
// own refusal, with its text.
inline websocketpp::exception connection_closing() {
    return websocketpp::exception(websocketpp::error::make_error_code(websocketpp::error::invalid_state));
}

// The library's transport with that connection.
template <typename TransportConfig>
struct WriterTransport : websocketpp::transport::asio::endpoint<TransportConfig> {
    using transport_con_type = WriterConnection<TransportConfig>;
    using transport_con_ptr = typename transport_con_type::ptr;
};

// Both read their messages into pooled buffers. The server reads the
// upgrade request and answers it with types of its own (upgrade_request.h).
struct ServerWsConfig : websocketpp::config::asio {
    using type = ServerWsConfig;
    using request_type = UpgradeRequest;
    using response_type = ServerAnswer;
    using transport_type = WriterTransport<websocketpp::config::asio::transport_config>;
    using message_type = PooledMessageTypes::message_type;
    using con_msg_manager_type = PooledMessageTypes::con_msg_manager_type;
    using endpoint_msg_manager_type = PooledMessageTypes::endpoint_msg_manager_type;
};

// The client reads the server's answer with a type of its own (upgrade_answer.h).
struct ClientWsConfig : websocketpp::config::asio_client {
    using type = ClientWsConfig;
    using response_type = UpgradeAnswer;
    using transport_type = WriterTransport<websocketpp::config::asio_client::transport_config>;
    using message_type = PooledMessageTypes::message_type;
    using con_msg_manager_type = PooledMessageTypes::con_msg_manager_type;
    using endpoint_msg_manager_type = PooledMessageTypes::endpoint_msg_manager_type;
};

}  // namespace Tamvix::net
