// The held callables, their owners, and the owners of streams' callables.

#include "python/callables.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace tamvix_python {

using Tamvix::Stream;

HeldCallable::HeldCallable(py::object callable, CallableOwnerPtr owner)
    : callable_(std::move(callable)), owner_(std::move(owner)) {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    owner_->held_.insert(this);
}

namespace {

// References let go on threads that could not take the interpreter lock
// (see the destructor below), dropped by the main thread when it next can.
std::mutex dropped_mutex;
std::vector<PyObject*>* dropped = new std::vector<PyObject*>;  // never destroyed

int drop_later_references(void*) {
    std::vector<PyObject*> taken;
    {
        std::lock_guard<std::mutex> lock(dropped_mutex);
        taken.swap(*dropped);
    }
    for (PyObject* reference : taken) Py_DECREF(reference);
    return 0;
}

}  // namespace

HeldCallable::~HeldCallable() {
    {
        std::lock_guard<std::mutex> lock(owner_->mutex_);
        owner_->held_.erase(this);
    }
    if (!callable_) return;
    // The program is ending: the interpreter would end this thread inside
    // a destructor if it took the lock now.
    if (interpreter_closing()) {
        callable_.release();  // never dropped
        return;
    }
    // Whether this thread holds the lock: PyGILState_Check() answers yes
    // on every thread once the process has made a subinterpreter.
    if (PyThreadState_GetUnchecked() != nullptr) {
        callable_ = py::object();
        return;
    }
    if (enter_python()) {
        {
            py::gil_scoped_acquire gil;
            callable_ = py::object();
        }
        leave_python();
        return;
    }
    // The exit hook has closed the way: the main thread drops it if it
    // still runs Python.
    {
        std::lock_guard<std::mutex> lock(dropped_mutex);
        dropped->push_back(callable_.release().ptr());
    }
    Py_AddPendingCall(drop_later_references, nullptr);
}

int CallableOwner::traverse(visitproc visit, void* arg) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const HeldCallable* held : held_) Py_VISIT(held->callable_.ptr());
    return 0;
}

void CallableOwner::clear() {
    // Taken out first and dropped afterwards: dropping one may run Python
    // code that ends other held callables of this owner.
    std::vector<py::object> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.reserve(held_.size());
        for (HeldCallable* held : held_)
            if (held->callable_) dropped.push_back(std::move(held->callable_));
    }
}

namespace {

// Streams are made by the endpoints, which know nothing of Python, so
// their owners are kept here by the stream's address, each with a weak
// reference that tells a living stream from a later one at the same
// address. Used under the interpreter lock only.
struct StreamEntry {
    std::weak_ptr<const Stream> stream;
    CallableOwnerPtr owner;
};

class StreamOwners {
public:
    CallableOwnerPtr find(const Stream& stream) const {
        const auto entry = entries_.find(&stream);
        if (entry == entries_.end() || !same(entry->second.stream, stream)) return nullptr;
        return entry->second.owner;
    }

    void adopt(const Stream& stream, CallableOwnerPtr owner) {
        if (entries_.size() >= prune_at_) prune();
        entries_[&stream] = {stream.weak_from_this(), std::move(owner)};
    }

private:
    static bool same(const std::weak_ptr<const Stream>& known, const Stream& stream) {
        const std::weak_ptr<const Stream> current = stream.weak_from_this();
        return !known.expired() && !known.owner_before(current) && !current.owner_before(known);
    }

    // Entries of streams that are gone, every time the table has doubled.
    void prune() {
        for (auto entry = entries_.begin(); entry != entries_.end();)
            entry = entry->second.stream.expired() ? entries_.erase(entry) : std::next(entry);
        prune_at_ = std::max<size_t>(64, 2 * entries_.size());
    }

    std::map<const Stream*, StreamEntry> entries_;
    size_t prune_at_ = 64;
};

StreamOwners& stream_owners() {
    static StreamOwners* owners = new StreamOwners;  // never destroyed: used until the process ends
    return *owners;
}

}  // namespace

CallableOwnerPtr stream_callables(const Stream& stream) {
    if (CallableOwnerPtr owner = stream_owners().find(stream)) return owner;
    auto owner = std::make_shared<CallableOwner>();
    stream_owners().adopt(stream, owner);
    return owner;
}

void adopt_stream_callables(const std::shared_ptr<Stream>& stream, CallableOwnerPtr owner) {
    stream_owners().adopt(*stream, std::move(owner));
}

CallableOwnerPtr stream_callables_if_sole_owner(const Stream& stream) {
    if (stream.weak_from_this().use_count() != 1) return nullptr;
    return stream_owners().find(stream);
}

CallableOwnerPtr known_stream_callables(const Stream& stream) { return stream_owners().find(stream); }

}  // namespace tamvix_python
