// Test main for the endpoint suites: libsodium initialised, as an
// application must do before using keys.
#include <gtest/gtest.h>

#include "core/crypto.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (Tamvix::Crypto::init() != 0) return 2;
    return RUN_ALL_TESTS();
}
