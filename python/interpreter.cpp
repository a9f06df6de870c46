#include "python/interpreter.h"

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tamvix_python {

namespace {

std::atomic<std::thread::id> finalising_thread{};

struct Entries {
    std::mutex mutex;
    std::condition_variable left;
    bool closed = false;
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

bool exit_begun_elsewhere() {
    if (on_network_thread || std::this_thread::get_id() == finalising_thread.load()) return false;
    Entries& gate = entries();
    std::lock_guard<std::mutex> lock(gate.mutex);
    return gate.closed;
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
