// The two ways the endpoints key their per-connection tables, so that a
// table's tests run once for each: the server by connection handle, the
// client, which has one connection, by the one key std::monostate{}.
#pragma once

#include "net/transport/asio_setup.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <websocketpp/common/connection_hdl.hpp>

namespace endpoint_keys {

// Each handle stands for a connection that lives as long as the fixture,
// unless a test drops its owner.
struct ServerKeys {
    using Key = websocketpp::connection_hdl;
    using Less = std::owner_less<websocketpp::connection_hdl>;

    Key key(size_t index) {
        while (owners.size() <= index) owners.push_back(std::make_shared<int>(0));
        return owners[index];
    }
    std::vector<std::shared_ptr<int>> owners;
};

struct ClientKeys {
    using Key = std::monostate;
    using Less = std::less<std::monostate>;

    Key key(size_t) { return {}; }
};

using Both = ::testing::Types<ServerKeys, ClientKeys>;

struct Names {
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, ServerKeys> ? "Server" : "Client";
    }
};

inline bool same_connection(const websocketpp::connection_hdl& a, const websocketpp::connection_hdl& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace endpoint_keys
