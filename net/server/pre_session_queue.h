// PreSessionQueue: the server's connections that are accepted but not yet
// in a session, by host and order of arrival, with the bounds on them and
// the choice of which one goes when they are too many.
//
// Threads: no lock of its own; the server's records lock guards it with
// the table of records it belongs to (connection_record.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/endpoint_types.h"

namespace Tamvix::net {

// How many connections may be accepted and not yet in a session, in all and
// from one address. Each holds a descriptor: the total stays well under the
// process's descriptor limit, leaving the rest to sessions and to the
// process's own files, and one address takes only a share of it.
struct PreSessionBounds {
    static constexpr size_t kDescriptorShare = 4;   // a quarter of the limit
    static constexpr size_t kLeast = 16;            // however low the limit
    static constexpr size_t kMost = 4096;           // however high the limit
    static constexpr size_t kPerAddressShare = 4;   // a quarter of the total
    static constexpr size_t kPerAddressMost = 256;

    size_t total;
    size_t per_address;

    static PreSessionBounds for_descriptor_limit(uint64_t limit);
    // From the process's RLIMIT_NOFILE as it is now.
    static PreSessionBounds for_this_process();
};

// Who goes when there are too many. A crowd from a few hosts must not be
// able to push out a genuine client that is slow to send its hello, so a
// victim always comes from the host that holds the most of them, never from
// one that holds less than its fair share (the total shared among the hosts
// that hold any). And a connection that has completed its upgrade and
// passed the admission checks never goes to make room for one that is
// still upgrading: the newcomer may take only connections that are still
// upgrading, and when there are none that it may take it is let be, to be
// weighed again at its own open. Until then the upgrading ones of hosts
// under their share may take the total past its bound, by less than the
// bound itself.
class PreSessionQueue {
public:
    using Handle = connection_hdl;

    // A connection of `host` that is still upgrading; `arrival` orders the
    // connections and is never used twice.
    void add(const std::string& host, uint64_t arrival, const Handle& hdl);
    // It has completed its upgrade and passed the admission checks.
    void opened(const std::string& host, uint64_t arrival);
    void remove(const std::string& host, uint64_t arrival);

    size_t size() const { return size_; }
    size_t size(const std::string& host) const;
    size_t hosts() const { return hosts_.size(); }

    // The one to drop for a newcomer of `host` that is still upgrading:
    // past the bound per address, that host's oldest one still upgrading
    // (the newcomer itself at the last); past the total, the oldest one
    // still upgrading of the heaviest host that has one, when that host
    // holds its fair share. Nothing when the bounds hold, or none may go.
    std::optional<Handle> victim_for_upgrading(const std::string& host, const PreSessionBounds& bounds) const;
    // The one to drop past the total once a newcomer has opened: the
    // heaviest host's oldest, one still upgrading before one that opened.
    std::optional<Handle> victim_for_opened(const PreSessionBounds& bounds) const;
    // The same whatever the total, when a descriptor is wanted for an
    // accept; nothing when the queue is empty.
    std::optional<Handle> victim_for_descriptor() const;

private:
    using ByArrival = std::map<uint64_t, Handle>;
    struct Host {
        ByArrival upgrading;
        ByArrival opened;
        size_t size() const { return upgrading.size() + opened.size(); }
        uint64_t oldest() const;
        const Handle& oldest_handle() const;
    };
    // The heaviest host first; of two that hold as many, the one whose
    // oldest connection came first. No two hosts share an oldest arrival,
    // so no two loads are equal.
    struct Load {
        size_t count;
        uint64_t oldest;
        bool operator<(const Load& other) const {
            return count != other.count ? count > other.count : oldest < other.oldest;
        }
    };
    using ByLoad = std::map<Load, const Host*>;

    // Every change to a host goes through here: its loads are taken out,
    // the change made, and the loads put back (or the host forgotten).
    template <typename Change>
    void change(const std::string& host, Change&& apply);
    bool holds_fair_share(size_t count, const PreSessionBounds& bounds) const;

    std::unordered_map<std::string, Host> hosts_;  // its elements stay where they are
    ByLoad by_load_;            // every host
    ByLoad upgrading_by_load_;  // hosts with one still upgrading, by the oldest of those
    size_t size_ = 0;
};

}  // namespace Tamvix::net
