// IdentityTable: the connection that each client identity reaches, and the
// identity of each authenticated connection. A later connection with the
// same identity takes the identity over; the earlier one keeps its session.
//
// Threads: every member may be called from any thread. with_connection
// holds the table's lock while it calls `use`, so this lock comes before
// any lock that `use` takes (net/lock_order.h puts it above the server's
// records).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "net/endpoint_types.h"

#include "core/exceptions.h"
#include "core/keys.h"

namespace Tamvix::net {

class IdentityTable {
public:
    void bind(const PublicKey& identity, const connection_hdl& hdl);
    // Forgets the connection, and its identity while that still names it.
    void unbind(const connection_hdl& hdl);
    void clear();

    // use(hdl) for the identity's connection, with the table's lock held
    // (so the lock comes before any lock that `use` takes). Throws
    // LogicError "Identity is not connected." when no connection has it.
    template <typename Use>
    auto with_connection(const PublicKey& identity, Use&& use) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto entry = identity_to_connection_.find(identity);
        if (entry == identity_to_connection_.end()) throw LogicError("Identity is not connected.");
        return use(entry->second);
    }

    size_t identity_count() const;
    size_t connection_count() const;

private:
    struct KeyLess {
        bool operator()(const PublicKey& a, const PublicKey& b) const { return a.data < b.data; }
    };

    mutable std::mutex mutex_;  // both maps
    std::map<PublicKey, connection_hdl, KeyLess> identity_to_connection_;
    std::map<connection_hdl, PublicKey, std::owner_less<connection_hdl>> connection_to_identity_;
};

}  // namespace Tamvix::net
