/*
 * Keeps two maps under one mutex, from each identity to the connection it reaches and from each
 * connection to its identity. bind writes both, and unbind erases the identity's entry only while
 * that entry still names the connection being unbound.
 */
#include "net/server/identity_table.h"

namespace Tamvix::net {

namespace {

// Equality by owner, matching the owner_less ordering of the handle map: two handles are the same
// when neither orders before the other.
bool same_connection(const connection_hdl& a, const connection_hdl& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

void IdentityTable::bind(const PublicKey& identity, const connection_hdl& hdl) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Rebinding an identity replaces its connection, but the earlier connection keeps its own
    // entry in connection_to_identity_.
    identity_to_connection_[identity] = hdl;
    connection_to_identity_[hdl] = identity;
}

void IdentityTable::unbind(const connection_hdl& hdl) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = connection_to_identity_.find(hdl);
    if (entry == connection_to_identity_.end()) return;
    const auto owner = identity_to_connection_.find(entry->second);
    // When a later bind has moved the identity to another connection, its entry stays, so that
    // connection is still reachable.
    if (owner != identity_to_connection_.end() && same_connection(owner->second, hdl))
        identity_to_connection_.erase(owner);
    connection_to_identity_.erase(entry);
}

void IdentityTable::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_to_connection_.clear();
    connection_to_identity_.clear();
}

size_t IdentityTable::identity_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return identity_to_connection_.size();
}

size_t IdentityTable::connection_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_to_identity_.size();
}

}  // namespace Tamvix::net
