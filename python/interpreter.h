// What the module asks of the interpreter's state, and Unlocked, its own
// release of the interpreter lock around a call that may wait.
//
// Once the interpreter finalises, a thread other than the finalising one
// that takes the interpreter lock is ended by the interpreter with a forced
// unwind. Code that would take the lock then either skips Python (network
// threads: no callback is entered any more), parks the thread (a Python
// thread returning from a call that released the lock), or lets the unwind
// pass; it never catches it.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <exception>

namespace tamvix_python {

// Records the thread that runs the exit hooks: the one that finalises the
// interpreter, which may still run Python to the end.
void note_finalising_thread();

// Whether Python may no longer run on this thread: the interpreter is gone
// or finalises, and this is not the finalising thread.
bool interpreter_closing();

// The way into Python for a destructor on a thread that does not hold the
// interpreter lock. A destructor cannot let the interpreter end its thread,
// so once the module's exit hook has closed the way (finalisation comes
// after it) it must not take the lock: enter() says false. The hook waits,
// with the lock released, for the threads already on their way in.
bool enter_python();
void leave_python();
void close_python_entries();  // no interpreter lock held
// Whether the exit hook has closed the way and this is another thread
// made by Python (a network thread still serves to its shutdown).
bool exit_begun_elsewhere();
// Marks the calling thread as one of the endpoints' own.
void note_network_thread();

// The interpreter lock for one call of a Python handler, on any thread.
//
// A thread that Python did not make (a network thread) has no Python
// thread state, and one made and destroyed for each call would cost an
// munmap of its frame stack, which makes the kernel flush the TLB of every
// CPU the process runs on: a third of a Python server's time per request
// went there once. Such a thread is given one at its first call and keeps
// it until it ends.
//
// A network thread inside its loop keeps the lock when a handler returns
// at the top of its stack: the handlers of the messages it reads next, in
// the same pass of its loop, find it taken, instead of taking and letting
// go of it once per message. It is let go
//   - at the loop's tail (net/loop_tail.h): once the loop has run the
//     events at hand, before it may sleep on the sockets, unless a handler
//     ran meanwhile; so it is never kept while the thread waits, and a
//     Python thread that waits for it gets it as soon as traffic pauses;
//   - when another thread has asked for it: a thread that waits for the
//     lock asks for it once it has waited for the interpreter's switch
//     interval with the lock held throughout, and the next handler's
//     Python code, or the handler's end, hands it over, as between any
//     two Python threads; so the other thread waits at most that interval
//     and one handler's run;
//   - when the thread ends.
// Letting go of it on a bound of calls or time instead would be worse for
// the other thread: each time the lock changes hands, a waiting thread
// starts its switch interval anew, and a network thread that takes the
// lock straight back keeps it from ever asking.
//
// Why keeping it cannot deadlock: between two handlers the network thread
// takes the endpoint's locks (records, tables, queues, the library's) with
// the interpreter lock held, so the lock order is interpreter lock first
// (net/lock_order.h has the whole order).
// No thread ever waits for the interpreter lock while it holds one of
// those: handlers and callables are called and destroyed with no lock of
// an endpoint held, the wait hooks run with none held, and a call that
// released the lock (Unlocked) takes it back only after its native call
// returned. Nor does a network thread wait for another thread while it
// keeps the lock: it joins no thread, and stop() and disconnect() only
// start the shutdown there.
class HandlerLock {
public:
    HandlerLock();
    ~HandlerLock();
    HandlerLock(const HandlerLock&) = delete;
    HandlerLock& operator=(const HandlerLock&) = delete;

    // The interpreter ended this thread inside the call (it finalised
    // meanwhile): the lock is no longer this thread's.
    void disarm() { disarmed_ = true; }

private:
    PyGILState_STATE python_thread_{};  // a thread Python made: its own state
    bool on_python_thread_ = false;
    bool release_ = false;  // taken for this call alone
    bool disarmed_ = false;
};

// Never returns: the thread waits for the process to end.
[[noreturn]] void park_thread();

// The hook of a wait without the interpreter lock (a synchronous request,
// a shutdown): it runs Python's signal handlers, so that Ctrl-C ends a wait
// that does not end, and throws what they raise. A thread that would take
// the lock while the interpreter finalises is parked here instead.
void run_signal_handlers();

// Releases the interpreter lock for its scope. A thread that comes back
// once the program ends (a daemon thread: the others have been joined by
// then) is parked instead of being ended by the interpreter, which would
// unwind it through Python mid-way; should the interpreter end it as it
// retakes the lock, the unwind is let through. Not for a scope that an
// exception may leave: see unlocked().
class Unlocked {
public:
    Unlocked() : state_(PyEval_SaveThread()) {}
    ~Unlocked() noexcept(false) {
        if (state_ == nullptr) return;
        if (interpreter_closing() || exit_begun_elsewhere()) park_thread();
        PyEval_RestoreThread(state_);
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

    // For a thread that the interpreter ends meanwhile: the lock stays as it is.
    void disarm() { state_ = nullptr; }

private:
    PyThreadState* state_;
};

// Runs call() with the interpreter lock released and gives back its result,
// which is then converted with the lock held again. An exception of call()
// is held while the lock is retaken and thrown afterwards: retaking it can
// end the thread (a forced unwind), which must not meet another unwind.
template <typename Call>
decltype(auto) unlocked(Call&& call) {
    std::exception_ptr failure;
    {
        Unlocked released;
        try {
            return call();
        } catch (abi::__forced_unwind&) {
            released.disarm();  // ended while it waited: it never holds the lock again
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    std::rethrow_exception(failure);
}

}  // namespace tamvix_python
