/*
 * Checks that a Result returned from a plain value holds it, and one from fail() holds the error
 * text.
 */
#include "common/result.hpp"

#include <gtest/gtest.h>

namespace sbx {
namespace {

Result<int> half(int x) {
    if (x % 2 != 0) {
        return fail("odd");
    }
    return x / 2;
}

TEST(Result, CarriesValueOrError) {
    auto a = half(4);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, 2);
    auto b = half(3);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), "odd");
}

}  // namespace
}  // namespace sbx
