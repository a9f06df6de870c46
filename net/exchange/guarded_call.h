// guarded: how both endpoints run application code (handlers, callbacks)
// and the loops that call it. Anything thrown is caught, whatever its
// type, and handed on as the text of its line, so that a handler that
// throws an int fails as one that throws a std::exception does, instead
// of ending the process or unwinding through the WebSocket library.
//
// Threads: a plain function, safe from any thread.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <utility>

namespace Tamvix::net {

// What a line says of a thrown object that is no std::exception.
inline constexpr const char* unknown_exception_text = "unknown exception";

// Runs body(); when it throws, runs on_failure(text) in its place, text
// being the exception's what(), or unknown_exception_text for anything
// thrown that is no std::exception. A thread being ended by force
// (pthread_exit, or an interpreter that ends a thread wanting its lock)
// unwinds on: it must not be stopped.
template <typename Body, typename OnFailure>
void guarded(Body&& body, OnFailure&& on_failure) {
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& error) {
        on_failure(error.what());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        on_failure(unknown_exception_text);
    }
}

}  // namespace Tamvix::net
