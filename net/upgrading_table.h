// UpgradingTable: the server's connections that were accepted and are still
// in the WebSocket upgrade, so that stop() can end them. Used by the
// network thread alone; its two counts may be read from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include <websocketpp/common/connection_hdl.hpp>

namespace Tamvix::net {

class UpgradingTable {
public:
    using Handles = std::set<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>>;

    // A connection that ended without an open or a failure would leave its
    // handle behind. Such handles are swept out once the table has doubled
    // since the last sweep: a sweep walks the table, and walking it on every
    // accept would make a crowd of silent peers cost the square of their
    // number.
    void insert(const websocketpp::connection_hdl& hdl) {
        if (handles_.size() >= sweep_at_) sweep();
        handles_.insert(hdl);
        publish();
    }
    void erase(const websocketpp::connection_hdl& hdl) {
        handles_.erase(hdl);
        publish();
    }
    // Drops the handles whose connection is gone.
    void sweep() {
        visits_.fetch_add(handles_.size(), std::memory_order_relaxed);
        for (auto entry = handles_.begin(); entry != handles_.end();)
            entry = entry->expired() ? handles_.erase(entry) : std::next(entry);
        sweep_at_ = std::max(kFirstSweep, 2 * handles_.size());
        publish();
    }
    // Empties the table; its handles, for the caller to end.
    Handles take() {
        Handles taken = std::exchange(handles_, {});
        sweep_at_ = kFirstSweep;
        publish();
        return taken;
    }

    size_t size() const { return size_.load(std::memory_order_relaxed); }
    // Handles looked at by all sweeps so far: the work the table has cost.
    uint64_t visits() const { return visits_.load(std::memory_order_relaxed); }

private:
    static constexpr size_t kFirstSweep = 64;

    void publish() { size_.store(handles_.size(), std::memory_order_relaxed); }

    Handles handles_;
    size_t sweep_at_ = kFirstSweep;
    std::atomic<size_t> size_{0};
    std::atomic<uint64_t> visits_{0};
};

}  // namespace Tamvix::net
