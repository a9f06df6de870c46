/*
 * Checks the library's exception family: logic and runtime errors are told apart only by their
 * type, and neither sits under std::runtime_error or std::logic_error. The tests also show that
 * what() returns the given text unchanged, that a null message throws std::logic_error, and that a
 * RuntimeError crosses threads through std::promise and std::future with its type intact.
 */
#include "core/exceptions.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

using namespace Tamvix;

TEST(Exceptions, KindsAreToldByType) {
    EXPECT_THROW(throw InvalidArgument("x"), LogicError);
    bool caught_as_runtime = false;
    try {
        // The outer LogicError handler absorbs the exception, so the flag is set only if
        // InvalidArgument also derives from RuntimeError.
        try {
            throw InvalidArgument("x");
        } catch (const RuntimeError&) {
            caught_as_runtime = true;
        }
    } catch (const LogicError&) {
    }
    EXPECT_FALSE(caught_as_runtime);
    // The family is not part of the standard runtime/logic error types.
    static_assert(!std::is_base_of_v<std::runtime_error, RuntimeError>);
    static_assert(!std::is_base_of_v<std::logic_error, LogicError>);
    static_assert(std::is_base_of_v<std::exception, Exception>);
}

TEST(Exceptions, WhatIsTheExactText) {
    const RuntimeError error("Counter mismatch. Possible replay attack.");
    EXPECT_STREQ(error.what(), "Counter mismatch. Possible replay attack.");
    const LogicError from_string(std::string("Session not ready for sending data."));
    EXPECT_STREQ(from_string.what(), "Session not ready for sending data.");
}

TEST(Exceptions, NullTextFailsBeforeAnyException) {
    const char* null_text = nullptr;
    // LogicError does not derive from std::logic_error (see the static_asserts above), so the
    // std::logic_error caught here is not one of the family's own exceptions.
    EXPECT_THROW(RuntimeError{null_text}, std::logic_error);
}

TEST(Exceptions, SurvivesAPromiseAcrossThreads) {
    std::promise<int> promise;
    std::future<int> future = promise.get_future();
    // The exception_ptr keeps the dynamic type, so get() rethrows it to a RuntimeError handler.
    // The join makes sure it is stored before get() runs.
    std::thread producer([&] { promise.set_exception(std::make_exception_ptr(RuntimeError("Client disconnected"))); });
    producer.join();
    try {
        future.get();
        FAIL() << "no exception";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "Client disconnected");
    }
}
