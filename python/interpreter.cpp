#include "python/interpreter.h"

#include <pybind11/pybind11.h>

#include "net/transport/loop_tail.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace tamvix_python {

namespace {

std::atomic<std::thread::id> finalising_thread{};

struct Entries {
    std::mutex mutex;
    std::condition_variable left;
    std::atomic<bool> closed{false};  // written under the mutex
    size_t inside = 0;
};

Entries& entries() {
    static Entries* gate = new Entries;  // never destroyed: used until the process ends
    return *gate;
}

}  // namespace

bool enter_python() {
    Entries& gate = entries();
    std::lock_guard<std::mutex> lock(gate.mutex);
    if (gate.closed) return false;
    ++gate.inside;
    return true;
}

void leave_python() {
    Entries& gate = entries();
    std::lock_guard<std::mutex> lock(gate.mutex);
    if (--gate.inside == 0) gate.left.notify_all();
}

thread_local bool on_network_thread = false;

void note_network_thread() { on_network_thread = true; }

namespace {

using Clock = std::chrono::steady_clock;

// A call that comes this soon after the one before is part of a burst (a
// pass of the loop over many messages read at once): the lock is kept for
// the calls after it. Calls further apart (a request now and then) take
// it for themselves, and cost the loop no tail.
constexpr std::chrono::microseconds kBurstGap{50};

// The bit of a thread state's eval breaker that another thread sets once
// it has waited for the lock for the interpreter's switch interval without
// the lock changing hands (CPython 3.13, pycore_ceval.h).
constexpr uintptr_t kDropRequest = 1;

bool lock_asked_for(const PyThreadState* state) {
    return (__atomic_load_n(&state->eval_breaker, __ATOMIC_RELAXED) & kDropRequest) != 0;
}

// TAMVIX_KEEP_LOCK=0 in the environment makes every call take the lock for
// itself, for the benchmark that holds the two ways against each other.
bool keeping_allowed() {
    static const bool allowed = [] {
        const char* setting = std::getenv("TAMVIX_KEEP_LOCK");
        return setting == nullptr || std::strcmp(setting, "0") != 0;
    }();
    return allowed;
}

// What a thread that Python did not make keeps of the interpreter: its
// thread state, and whether it keeps the lock between handler calls.
class NativeThread {
public:
    // This thread's, or null on a thread Python made.
    static NativeThread* here() {
        thread_local NativeThread thread;
        return thread.state_ != nullptr ? &thread : nullptr;
    }

    // Whether the call must let the lock go itself.
    bool enter() {
        ++depth_;
        if (PyThreadState_GetUnchecked() != nullptr) return false;  // kept, or taken by the caller
        try {
            PyEval_RestoreThread(state_);
        } catch (abi::__forced_unwind&) {
            --depth_;  // ended while it waited
            throw;
        }
        if (depth_ != 1 || !keeping_allowed()) return true;
        // Kept only for calls that come in a burst.
        if (Clock::now() - last_end_ >= kBurstGap || !queue_tail()) return true;
        kept_ = true;
        return false;
    }

    void leave(bool release, bool disarmed) {
        --depth_;
        if (disarmed) {
            kept_ = false;  // the interpreter took the lock and the thread with it
            return;
        }
        if (depth_ == 0) last_end_ = Clock::now();
        if (release) {
            PyEval_SaveThread();
            return;
        }
        if (depth_ != 0 || !kept_) return;
        called_since_tail_ = true;
        // Another thread has waited for the switch interval: letting go
        // with its request standing hands it the lock before this thread
        // can take it back. A handler's Python code does the same as it
        // runs; this covers handlers that run none.
        if (lock_asked_for(state_)) let_go();
    }

private:
    NativeThread() {
        if (PyGILState_GetThisThreadState() != nullptr) return;
        note_network_thread();
        gil_state_ = PyGILState_Ensure();  // makes the thread state and takes the lock
        state_ = PyEval_SaveThread();      // lets the lock go, keeps the state
    }
    ~NativeThread() {
        // An interpreter that is gone or going away keeps what it has.
        if (state_ == nullptr || !Py_IsInitialized() || Py_IsFinalizing()) return;
        if (!kept_) PyEval_RestoreThread(state_);
        PyGILState_Release(gil_state_);  // drops the state and the lock
    }

    // The lock is kept only while a tail of the loop is queued to end it.
    bool queue_tail() {
        if (!tail_queued_) tail_queued_ = Tamvix::net::LoopTail::defer(&at_tail);
        return tail_queued_;
    }

    // After the events the loop had at hand: a loop whose handlers keep
    // coming keeps the lock for one more pass, unless another thread has
    // asked for it; one that ran none lets it go.
    static void at_tail() {
        NativeThread* thread = here();
        if (thread == nullptr) return;
        thread->tail_queued_ = false;
        if (!thread->kept_ || thread->depth_ != 0) return;
        if (thread->called_since_tail_ && !lock_asked_for(thread->state_) && thread->queue_tail()) {
            thread->called_since_tail_ = false;
            return;
        }
        thread->let_go();
    }

    void let_go() {
        kept_ = false;
        called_since_tail_ = false;
        PyEval_SaveThread();
    }

    PyGILState_STATE gil_state_{};
    PyThreadState* state_ = nullptr;
    unsigned depth_ = 0;  // handler calls under way on this thread
    bool kept_ = false;   // the lock is held between handler calls
    bool tail_queued_ = false;
    bool called_since_tail_ = false;
    Clock::time_point last_end_{};  // of the last handler call
};

}  // namespace

HandlerLock::HandlerLock() {
    NativeThread* thread = NativeThread::here();
    if (thread == nullptr) {
        on_python_thread_ = true;
        python_thread_ = PyGILState_Ensure();
        return;
    }
    release_ = thread->enter();
}

HandlerLock::~HandlerLock() {
    if (on_python_thread_) {
        if (!disarmed_) PyGILState_Release(python_thread_);
        return;
    }
    NativeThread::here()->leave(release_, disarmed_);
}

bool exit_begun_elsewhere() {
    if (on_network_thread || std::this_thread::get_id() == finalising_thread.load()) return false;
    return entries().closed.load();
}

void close_python_entries() {
    Entries& gate = entries();
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.closed = true;
    gate.left.wait(lock, [&] { return gate.inside == 0; });
}

void note_finalising_thread() { finalising_thread = std::this_thread::get_id(); }

bool interpreter_closing() {
    // The finalising thread runs Python to the end, although the
    // interpreter calls itself uninitialised from the start of finalisation.
    if (std::this_thread::get_id() == finalising_thread.load()) return false;
    return !Py_IsInitialized() || Py_IsFinalizing();
}

void park_thread() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void run_signal_handlers() {
    if (interpreter_closing()) park_thread();
    pybind11::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

}  // namespace tamvix_python
