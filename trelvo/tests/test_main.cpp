/*
 * Lets ensure_private_network see the arguments before GoogleTest, then runs the tests.
 */
#include "support.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    trelvo_test::ensure_private_network(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
