// Test main for the endpoint suites: libsodium initialised, as an
// application must do before using keys.
#include <gtest/gtest.h>

#include "core/crypto.h"

// A request that fails hands one exception object from the network thread
// to the thread that waits on it; whichever lets go of it last destroys it.
// The count that orders those two lives in the C++ runtime, which
// ThreadSanitizer does not see into, so it takes the destruction for a race
// with the waiter's what(). Only that destruction and that freeing are excused.
extern "C" const char* __tsan_default_suppressions() {
    return "race:Tamvix::Exception::~Exception\n"
           "race:std::__exception_ptr::exception_ptr::_M_release\n";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (Tamvix::Crypto::init() != 0) return 2;
    return RUN_ALL_TESTS();
}
