/*
 * Hands out directories below NIMBRELS_SCRATCH_ROOT, deleting whatever an earlier call left there,
 * so paths from a previous call with the same name lose their files.
 */
#include "support/scratch.h"

#include <gtest/gtest.h>

namespace support {

std::filesystem::path scratchDirectory(const std::string& name)
{
    const std::filesystem::path dir = std::filesystem::path(NIMBRELS_SCRATCH_ROOT) / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

std::filesystem::path testScratchDirectory(const std::string& group)
{
    // Null outside a running test, so call this only from within one.
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    return scratchDirectory(group + "/" + test->test_suite_name() + "." + test->name());
}

}  // namespace support
