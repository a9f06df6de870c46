/*
 * Derives the pre-session bounds from the descriptor limit, and keeps each host's handles by
 * arrival, split into upgrading and opened. Two load-ordered indexes point at the hosts, and
 * change() keeps them in step with every edit. Each victim choice reads the first entry of one
 * index.
 */
#include "net/server/pre_session_queue.h"

#include <sys/resource.h>

#include <algorithm>

namespace Tamvix::net {

PreSessionBounds PreSessionBounds::for_descriptor_limit(uint64_t limit) {
    // For example, a limit of 1024 gives a total of 256 and 64 per address. A limit of 40 gives
    // 10, which is raised to 16, and 4 per address.
    const size_t total = static_cast<size_t>(std::clamp<uint64_t>(limit / kDescriptorShare, kLeast, kMost));
    return {total, std::clamp<size_t>(total / kPerAddressShare, 1, kPerAddressMost)};
}

PreSessionBounds PreSessionBounds::for_this_process() {
    rlimit limit{};
    // When the limit cannot be read or is unlimited, the input is chosen to give a total of 4096
    // and, after its clamp, 256 per address.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return for_descriptor_limit(uint64_t{kMost} * kDescriptorShare);
    return for_descriptor_limit(limit.rlim_cur);
}

// Requires a non-empty host. Arrivals are unique, so the smaller of the two first keys is the
// oldest.
uint64_t PreSessionQueue::Host::oldest() const {
    if (upgrading.empty()) return opened.begin()->first;
    if (opened.empty()) return upgrading.begin()->first;
    return std::min(upgrading.begin()->first, opened.begin()->first);
}

const PreSessionQueue::Handle& PreSessionQueue::Host::oldest_handle() const {
    // Unlike oldest(), this prefers an upgrading connection even when an opened one is older.
    return upgrading.empty() ? opened.begin()->second : upgrading.begin()->second;
}

template <typename Change>
void PreSessionQueue::change(const std::string& name, Change&& apply) {
    Host& host = hosts_[name];
    if (host.size() != 0) {
        // The loads are erased under their old keys before apply changes the size or the oldest
        // arrival. Erased afterwards, the lookup would miss them and stale entries would stay.
        by_load_.erase({host.size(), host.oldest()});
        if (!host.upgrading.empty()) upgrading_by_load_.erase({host.size(), host.upgrading.begin()->first});
    }
    const size_t before = host.size();
    apply(host);
    size_ = size_ + host.size() - before;
    if (host.size() == 0) {
        hosts_.erase(name);
        return;
    }
    // Storing &host is sound because unordered_map elements keep their address across rehashing.
    by_load_.emplace(Load{host.size(), host.oldest()}, &host);
    if (!host.upgrading.empty()) upgrading_by_load_.emplace(Load{host.size(), host.upgrading.begin()->first}, &host);
}

void PreSessionQueue::add(const std::string& host, uint64_t arrival, const Handle& hdl) {
    change(host, [&](Host& entry) { entry.upgrading.emplace(arrival, hdl); });
}

void PreSessionQueue::opened(const std::string& host, uint64_t arrival) {
    change(host, [&](Host& entry) {
        const auto found = entry.upgrading.find(arrival);
        // An unknown arrival, one already opened or removed, changes nothing.
        if (found == entry.upgrading.end()) return;
        entry.opened.emplace(arrival, found->second);
        entry.upgrading.erase(found);
    });
}

void PreSessionQueue::remove(const std::string& host, uint64_t arrival) {
    // Without this check, hosts_[name] in change() would create the host only to erase it.
    if (hosts_.count(host) == 0) return;
    change(host, [&](Host& entry) {
        entry.upgrading.erase(arrival);
        entry.opened.erase(arrival);
    });
}

size_t PreSessionQueue::size(const std::string& host) const {
    const auto entry = hosts_.find(host);
    return entry == hosts_.end() ? 0 : entry->second.size();
}

// The total shared evenly among the hosts that hold any: a host at or above
// that holds more than a genuine client's few.
bool PreSessionQueue::holds_fair_share(size_t count, const PreSessionBounds& bounds) const {
    // For example, with a total of 16 and 4 hosts, a host needs at least 4.
    return count * hosts_.size() >= bounds.total;
}

std::optional<PreSessionQueue::Handle> PreSessionQueue::victim_for_upgrading(const std::string& host,
                                                                             const PreSessionBounds& bounds) const {
    const auto own = hosts_.find(host);
    // The newcomer is already added, so it counts here and may itself be the oldest one.
    if (own != hosts_.end() && own->second.size() > std::max<size_t>(bounds.per_address, 1) &&
        !own->second.upgrading.empty())
        return own->second.upgrading.begin()->second;
    if (size_ <= std::max<size_t>(bounds.total, 1) || upgrading_by_load_.empty()) return std::nullopt;
    // This is the heaviest host that has an upgrading connection, and its oldest upgrading one
    // goes.
    const auto& [load, heaviest] = *upgrading_by_load_.begin();
    if (!holds_fair_share(load.count, bounds)) return std::nullopt;
    return heaviest->upgrading.begin()->second;
}

std::optional<PreSessionQueue::Handle> PreSessionQueue::victim_for_opened(const PreSessionBounds& bounds) const {
    if (size_ <= std::max<size_t>(bounds.total, 1)) return std::nullopt;
    // This index covers every host, so the victim may be an opened connection, the newcomer
    // included.
    return victim_for_descriptor();
}

// Past the total the heaviest host always holds more than its fair share.
std::optional<PreSessionQueue::Handle> PreSessionQueue::victim_for_descriptor() const {
    if (by_load_.empty()) return std::nullopt;
    return by_load_.begin()->second->oldest_handle();
}

}  // namespace Tamvix::net
