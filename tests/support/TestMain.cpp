#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // A tool that exits before reading all of its input must not kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
