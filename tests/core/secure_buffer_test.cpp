/*
 * Checks SecureBuffer's value behaviour: a default buffer holds no block and a null pointer,
 * copies are deep while a copy of an empty buffer takes no block, and moves hand over the same
 * block and leave the source empty. It also checks that resize, assign and clear keep or drop
 * contents as the tests state. Each test builds its input with filled, so every byte's position
 * can be told from its value.
 */
#include "core/secure_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

using Tamvix::SecureBuffer;

namespace {

// Byte i holds first + i, wrapping past 255, so filled(4, 1) holds 1, 2, 3, 4 and filled(3, 50)
// holds 50, 51, 52.
SecureBuffer filled(size_t n, uint8_t first) {
    SecureBuffer buffer;
    buffer.resize(n);
    for (size_t i = 0; i < n; ++i) buffer.data()[i] = static_cast<uint8_t>(first + i);
    return buffer;
}

}  // namespace

TEST(SecureBuffer, StartsEmpty) {
    SecureBuffer buffer;
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_TRUE(buffer.empty());
}

TEST(SecureBuffer, CopyIsDeepAndEmptyCopyAllocatesNothing) {
    const SecureBuffer source = filled(4, 10);
    SecureBuffer copy(source);
    ASSERT_EQ(copy.size(), 4u);
    EXPECT_NE(copy.data(), source.data());
    EXPECT_EQ(std::memcmp(copy.data(), source.data(), 4), 0);

    const SecureBuffer empty;
    const SecureBuffer empty_copy(empty);
    EXPECT_EQ(empty_copy.data(), nullptr);
}

TEST(SecureBuffer, CopyAssignment) {
    SecureBuffer target = filled(8, 1);
    const uint8_t* before = target.data();
    // The last byte of filled(8, 1) is 1 + 7 = 8, so the check below shows the contents survived
    // as well as the pointer.
    target = *&target;  // self-assignment changes nothing
    EXPECT_EQ(target.data(), before);
    EXPECT_EQ(target.data()[7], 8);

    target = filled(3, 50);
    ASSERT_EQ(target.size(), 3u);
    EXPECT_EQ(target.data()[2], 52);

    const SecureBuffer empty;
    target = empty;  // the old secret goes and nothing new is taken
    EXPECT_EQ(target.data(), nullptr);
    EXPECT_EQ(target.size(), 0u);
}

TEST(SecureBuffer, MoveLeavesTheSourceEmpty) {
    SecureBuffer source = filled(5, 1);
    const uint8_t* block = source.data();
    SecureBuffer moved(std::move(source));
    // The moved-to buffer owns the very block the source had.
    EXPECT_EQ(moved.data(), block);
    EXPECT_EQ(source.data(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.size(), 0u);

    SecureBuffer target = filled(2, 9);
    target = std::move(moved);
    EXPECT_EQ(target.data(), block);
    EXPECT_EQ(target.size(), 5u);
    EXPECT_EQ(moved.size(), 0u);  // NOLINT(bugprone-use-after-move)
}

TEST(SecureBuffer, ResizeKeepsThePrefix) {
    SecureBuffer buffer = filled(4, 1);
    const uint8_t* block = buffer.data();
    buffer.resize(4);
    EXPECT_EQ(buffer.data(), block);  // same size: unchanged

    // Growing from 4 to 6 keeps bytes 1 to 4; the two new bytes are not checked.
    buffer.resize(6);
    ASSERT_EQ(buffer.size(), 6u);
    EXPECT_EQ(std::memcmp(buffer.data(), "\x01\x02\x03\x04", 4), 0);
    // Shrinking to 2 keeps the first two bytes, so index 1 still holds 2.
    buffer.resize(2);
    ASSERT_EQ(buffer.size(), 2u);
    EXPECT_EQ(buffer.data()[1], 2);
}

TEST(SecureBuffer, AssignAndClear) {
    SecureBuffer buffer = filled(4, 1);
    const uint8_t bytes[] = {7, 8, 9};
    buffer.assign(bytes, 3);
    ASSERT_EQ(buffer.size(), 3u);
    EXPECT_EQ(std::memcmp(buffer.data(), bytes, 3), 0);
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.data(), nullptr);
}
