// The main of every test program: runs a child role when the command line
// names one (child_process.h), the tests otherwise.
#include "support/child_process.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    int exitCode = 0;
    if (tarn::test::runChildRoleIfNamed(argc, argv, exitCode)) return exitCode;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
