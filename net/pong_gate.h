// PongGate: the one pong a connection may have waiting, and the WebSocket
// configurations of the two endpoints, whose connections carry it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "net/send_queue.h"

namespace Tamvix::net {

// The WebSocket library answers every ping with a pong in a queue of its
// own that no bound sees: a peer that pings and never reads would make it
// grow without end. Here a connection has at most one pong waiting; pings
// that arrive meanwhile are answered once it is written, by one pong with
// the latest of them (RFC 6455 lets an endpoint answer only the latest).
class PongGate {
public:
    // On the network thread, for a ping with `payload`.
    template <typename Connection>
    static void answer(const std::shared_ptr<Connection>& connection, std::string payload) {
        const std::shared_ptr<State> state = static_cast<PongGate&>(*connection).state_;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->waiting) {
                state->owed = std::move(payload);
                return;
            }
            state->waiting = true;
        }
        send(connection, state, payload);
    }

private:
    struct State {
        std::mutex mutex;
        bool waiting = false;              // a pong is queued and not yet written
        std::optional<std::string> owed;   // the latest ping since, unanswered
    };

    // The library lets go of a pong once it is written (on the network
    // thread, holding none of its locks) or when the connection is gone;
    // only then may the next one be queued.
    template <typename Connection>
    static void send(const std::shared_ptr<Connection>& connection, const std::shared_ptr<State>& state,
                     const std::string& payload) {
        const std::weak_ptr<Connection> weak = connection;
        MessagePtr pong = pong_message(payload, !connection->is_server(), [state, weak] {
            std::optional<std::string> next;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                next.swap(state->owed);
                state->waiting = next.has_value();
            }
            if (!next) return;
            if (const std::shared_ptr<Connection> alive = weak.lock()) {
                send(alive, state, *next);
            } else {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->waiting = false;
            }
        });
        // A refusal (the connection closing) releases the pong at once.
        connection->send(std::move(pong));
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The library's configurations, with a PongGate in every connection.
struct ServerWsConfig : websocketpp::config::asio {
    using type = ServerWsConfig;
    using connection_base = PongGate;
};

struct ClientWsConfig : websocketpp::config::asio_client {
    using type = ClientWsConfig;
    using connection_base = PongGate;
};

}  // namespace Tamvix::net
