// Output files replaced whole: a signal that ends the process while the
// temporary file is written leaves the old file and no temporary file.
#include "outputFile.h"

#include "support/process.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

std::set<std::string> namesIn(const fs::path& dir)
{
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Writes half a file, then receives `signal`.
bool writeHalfAndReceive(const std::string& file, int signal)
{
    std::ofstream(file) << std::string(8192, 'n');
    raise(signal);
    return true;
}

TEST(OutputFileDeathTest, SignalDuringWriteRemovesTheTemporaryFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const fs::path dir = support::testScratchDirectory("outputFile");
        std::ofstream(dir / "m.match") << "old\n";
        const std::string name = (dir / "m.match").string();
        EXPECT_EXIT(
            {
                removeTemporaryFileOnSignals();
                std::string reason;
                writeOutputFile(
                    name, [signal](const std::string& file) { return writeHalfAndReceive(file, signal); },
                    reason);
            },
            testing::KilledBySignal(signal), "");
        EXPECT_EQ(namesIn(dir), std::set<std::string>{"m.match"});
        EXPECT_EQ(support::readWholeFile(dir / "m.match"), "old\n");
    }
}

// A signal the process ignores (as under nohup) stays ignored.
TEST(OutputFile, IgnoredSignalStaysIgnored)
{
    const fs::path dir = support::testScratchDirectory("outputFile");
    struct sigaction previous;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &previous), 0);
    removeTemporaryFileOnSignals();
    std::string reason;
    EXPECT_TRUE(writeOutputFile(
        (dir / "m.match").string(),
        [](const std::string& file) { return writeHalfAndReceive(file, SIGHUP); }, reason))
        << reason;
    EXPECT_EQ(support::readWholeFile(dir / "m.match"), std::string(8192, 'n'));
    EXPECT_EQ(namesIn(dir), std::set<std::string>{"m.match"});
    sigaction(SIGHUP, &previous, nullptr);
}

// A failed write keeps the old file also under /dev/ (files in /dev/shm are
// replaced like any other); only names of open descriptors, such as
// /dev/fd/N, are written in place.
TEST(OutputFile, FailedWriteUnderDevKeepsTheOldFile)
{
    if (!fs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no /dev/shm";
    const fs::path dir = fs::path("/dev/shm") / ("nimbrels-test-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directory(dir);
    const std::string name = (dir / "x.flo").string();
    std::ofstream(name) << "old\n";
    std::string reason;
    EXPECT_FALSE(writeOutputFile(
        name, [](const std::string& file) { return !(std::ofstream(file) << "half").fail() && false; },
        reason));
    EXPECT_EQ(support::readWholeFile(name), "old\n");
    EXPECT_EQ(namesIn(dir), std::set<std::string>{"x.flo"});
    fs::remove_all(dir);
}

}  // namespace
