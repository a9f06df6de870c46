// Before Crypto::init() libsodium cannot hand out secure memory; asking
// for it must fail with an error instead of aborting the process.
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/exceptions.h"
#include "support/expect_error.h"

using namespace Tamvix;

TEST(Uninitialised, SecureMemoryIsRefused) {
    const char* text = "Secure memory is not available before Crypto.init() is called.";
    EXPECT_ERROR(Crypto::generate_sign_keypair(), LogicError, text);
    SecureBuffer buffer;
    EXPECT_ERROR(buffer.resize(32), LogicError, text);
    EXPECT_TRUE(buffer.empty());
    // Empty buffers need no memory and keep working.
    SecureBuffer copy(buffer);
    EXPECT_TRUE(copy.empty());
}

TEST(Uninitialised, InitThenWorks) {
    ASSERT_EQ(Crypto::init(), 0);
    EXPECT_EQ(Crypto::generate_sign_keypair().private_key.data.size(), 64u);
}
