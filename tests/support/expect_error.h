// EXPECT_ERROR(statement, Type, "text"): the statement throws exactly
// Type (or a subclass) whose what() equals the text.
#pragma once

#include <gtest/gtest.h>

#include <string>

// Both sides of the comparison become std::string, so the text may be a literal or a string. The
// flag is set only inside the catch, so a statement that completes fails the second check. An
// exception of any other type is not caught here and leaves the macro. The do-while(0) keeps the
// macro a single statement.
#define EXPECT_ERROR(statement, Type, text)                                         \
    do {                                                                            \
        bool tamvix_thrown_ = false;                                                \
        try {                                                                       \
            statement;                                                              \
        } catch (const Type& tamvix_error_) {                                       \
            tamvix_thrown_ = true;                                                  \
            EXPECT_EQ(std::string(tamvix_error_.what()), std::string(text));        \
        }                                                                           \
        EXPECT_TRUE(tamvix_thrown_) << #statement " did not throw " #Type;          \
    } while (0)
