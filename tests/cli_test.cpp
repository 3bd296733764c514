// The three command-line programs, run as processes: messages, exit
// statuses, usage text and the files each run leaves behind.
#include "support/process.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kProgress = "Generating Nimbrel...";
const std::string kWarning =
    "Warning: No output file was set thus the unfiltered and filtered Nimbrels and the Epic "
    "matches are saved under predefined filenames.";
const std::string kEmptyImage = "At least one input image is invalid/empty ... exiting";
// Stands for the usage text of the program in an expected output.
const std::string kUsage = "<usage>";

std::string usageText(const std::string& program)
{
    std::string siftFlowLine;
    if (program != "Nimbrels-census")
        siftFlowLine = std::string("  -SIFTFlow\t\tUse SIFTFlow data term with S = ") +
                       (program == "Nimbrels" ? "30" : "3") +
                       " instead of census transform. Note: to change S you have to recompile "
                       "this application. S_2 != S is currently not supported. If you require "
                       "it for an experiment please contact us.\n";
    return "  Usage: ./Nimbrels imageFilename1 imageFilename2 [options] \n\n"
           "  Options are:\n"
           "  -r <int>(6)\t\tPatchradius. Patchsize for matching is p*2+1 \n"
           "  -r2 <int>(5)\t\tPatchradius2 (for 2. consistency check). Set to 0 for no 2. "
           "consistency check. \n"
           "  -k <int>(3)\t\tk parameter from paper. There is probably a logarithmic correlation "
           "between image size and optimal k i.e use larger k for larger images. \n"
           "  -e <int>(4)\t\te parameter from paper. Valid range: 1-9.\n"
           "  -s <int>(50)\t\ts parameter from paper.\n"
           "  -epsilon <float>(5)\tepsilon parameter from paper. Even if you do not want to tune "
           "parameters consider to test epsilon = 1 as alternative setting.\n" +
           siftFlowLine +
           "  -ouff <File>\t\tOutput raw/unfiltered Nimbrel to specified file. File is saved in "
           "the Middlebury format. \n"
           "  -offf <File>\t\tOutput outlier filtered Nimbrel to specified file. Filtered flows "
           "are set to the value infinity. File is saved in the Middlebury format.\n"
           "  -osm <File>\t\tOutput sparse matches to specified file (Section 3.5 in paper). "
           "These can be processed by Epicflow (http://thoth.inrialpes.fr/src/epicflow/) to "
           "create optical flow.\n\n"
           "  If neither -ouff nor -offf nor -osm is specified all 3 outputs will be written "
           "using meaningful filenames (see source).\n"
           "  Please read our paper and paper supplementary material to get an idea on how to "
           "set the parameters. The SIFTFlow data term e.g. requires usually smaller r and r_2 "
           "than the census transform data term.\n"
           "\n";
}

std::string expectedOutput(const std::string& program, const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line == kUsage ? usageText(program) : line + "\n";
    return text;
}

using support::ProgramRun;
using support::readWholeFile;

struct RunOptions {
    rlim_t maxFileSize = RLIM_INFINITY;  // writes beyond it fail (EFBIG)
    bool oneThread = false;              // reproducible flow maps
};

// Runs a program of the build in `workDir`; standard output and standard
// error go to run.stdout and run.stderr in `ioDir`.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const fs::path& workDir, const fs::path& ioDir, RunOptions options = {})
{
    std::vector<std::string> argv{std::string(NIMBRELS_BIN_DIR) + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    support::RunOptions run;
    // Keeps OpenCV's own warnings (such as on a missing image file) off
    // standard error, which then shows only failures.
    run.env = {"OPENCV_LOG_LEVEL=ERROR"};
    if (options.oneThread)
        run.env.push_back("OMP_NUM_THREADS=1");
    run.workDir = workDir.string();
    run.maxFileSize = options.maxFileSize;
    return support::runProgram(argv, (ioDir / "run").string(), run);
}

// Every file below `dir`, as paths relative to it.
std::set<std::string> filesBelow(const fs::path& dir)
{
    std::set<std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir))
        if (!entry.is_directory())
            files.insert(fs::relative(entry.path(), dir).string());
    return files;
}

std::uint32_t littleEndian32(const std::string& bytes, size_t offset)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes.at(offset + i));
    return value;
}

// Four finite numbers, each followed by one blank.
bool isMatchLine(const std::string& line)
{
    const char* next = line.c_str();
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        const double value = std::strtod(next, &end);
        if (end == next || *next == ' ' || *end != ' ' || !std::isfinite(value))
            return false;
        next = end + 1;
    }
    return *next == '\0';
}

// A flow file (tagged "PIEH") of a map of the given size, or a match file
// of whole lines of four numbers, each followed by a blank.
void expectValidOutput(const fs::path& file, cv::Size size)
{
    const std::string bytes = readWholeFile(file);
    if (bytes.compare(0, 4, "PIEH") == 0) {
        EXPECT_EQ(bytes.size(), 12u + 8u * size.area()) << file;
        ASSERT_GE(bytes.size(), 12u) << file;
        EXPECT_EQ(littleEndian32(bytes, 4), static_cast<std::uint32_t>(size.width)) << file;
        EXPECT_EQ(littleEndian32(bytes, 8), static_cast<std::uint32_t>(size.height)) << file;
        return;
    }
    std::istringstream lines(bytes);
    for (std::string text; std::getline(lines, text);)
        ASSERT_TRUE(isMatchLine(text)) << file << ": \"" << text.substr(0, 80) << "\"";
    EXPECT_TRUE(bytes.empty() || bytes.back() == '\n') << file;
}

// A textured colour image and a copy shifted by (3, 2) pixels.
void writeShiftedPair(const fs::path& file1, const fs::path& file2, cv::Size size, int seed)
{
    cv::Mat3b texture(size.height + 8, size.width + 8);
    cv::RNG rng(seed);
    rng.fill(texture, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(texture, texture, cv::Size(5, 5), 1.0);
    ASSERT_TRUE(cv::imwrite(file1.string(), texture(cv::Rect(cv::Point(4, 4), size))));
    ASSERT_TRUE(cv::imwrite(file2.string(), texture(cv::Rect(cv::Point(1, 2), size))));
}

// Input files of the runs, made once and copied into every work directory:
// a.png/b.png and sub/a.png/sub/b.png (64x48), small.png (60x40),
// narrow1/2.png (16x40), tiny1/2.png (7x2, 28 pixels together),
// five1/2.png (5x3, 30 pixels together),
// notimage.png (text).
class CliTest : public testing::Test {
protected:
    static fs::path& inputs()
    {
        static fs::path dir;
        return dir;
    }

    static void SetUpTestSuite()
    {
        inputs() = support::scratchDirectory("cli/inputs");
        fs::create_directories(inputs() / "sub");
        writeShiftedPair(inputs() / "a.png", inputs() / "b.png", {64, 48}, 1);
        fs::copy(inputs() / "a.png", inputs() / "sub" / "a.png");
        fs::copy(inputs() / "b.png", inputs() / "sub" / "b.png");
        writeShiftedPair(inputs() / "small.png", inputs() / "small2.png", {60, 40}, 2);
        writeShiftedPair(inputs() / "narrow1.png", inputs() / "narrow2.png", {16, 40}, 3);
        writeShiftedPair(inputs() / "tiny1.png", inputs() / "tiny2.png", {7, 2}, 4);
        writeShiftedPair(inputs() / "five1.png", inputs() / "five2.png", {5, 3}, 5);
        std::ofstream(inputs() / "notimage.png") << "not an image\n";
    }

    // A fresh work directory holding the inputs, and a directory for the
    // captured streams.
    void SetUp() override
    {
        const fs::path root = support::testScratchDirectory("cli");
        work = root / "work";
        io = root / "io";
        fs::create_directories(io);
        fs::copy(inputs(), work, fs::copy_options::recursive);
        inputFiles = filesBelow(work);
    }

    ProgramRun run(const std::string& program, const std::vector<std::string>& args,
                  RunOptions options = {})
    {
        return runProgram(program, args, work, io, options);
    }

    // Files the run added to the work directory.
    std::set<std::string> newFiles()
    {
        std::set<std::string> added;
        for (const std::string& file : filesBelow(work))
            if (inputFiles.count(file) == 0)
                added.insert(file);
        return added;
    }

    fs::path work;
    fs::path io;
    std::set<std::string> inputFiles;
};

TEST_F(CliTest, UsageTextOfEachBuild)
{
    for (const std::string program : {"Nimbrels", "Nimbrels-s3", "Nimbrels-census"}) {
        const ProgramRun result = run(program, {});
        EXPECT_EQ(result.out, "Not enough arguments.\n" + usageText(program)) << program;
        EXPECT_EQ(result.status, 1) << program;
    }
}

struct CliCase {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> out;    // standard output, line by line
    int status;
    std::vector<std::string> files;  // what the run writes into its directory
};

const std::string kCensus = "Nimbrels-census";
const std::string kSift30 = "Nimbrels";
const std::string kSift3 = "Nimbrels-s3";

const CliCase kCliCases[] = {
    // Arguments.
    {kCensus, {"a.png"}, {"Not enough arguments.", kUsage}, 1, {}},
    {kCensus, {"a.png", "b.png", "-r=5"}, {"Unknown argument: -r=5", kUsage}, 1, {}},
    {kCensus, {"a.png", "b.png", "-R", "5"}, {"Unknown argument: -R", kUsage}, 1, {}},
    {kCensus, {"a.png", "b.png", "-ouff", "-r", "out.flo"}, {"Unknown argument: out.flo", kUsage}, 1, {}},
    {kCensus, {"a.png", "b.png", "-SIFTFlow", "5"}, {"Unknown argument: 5", kUsage}, 1, {}},
    {kSift30, {"a.png", "b.png", "-SIFTFlow", "5"}, {"Unknown argument: 5", kUsage}, 1, {}},
    {kCensus, {"-r", "5", "a.png", "b.png"}, {"Unknown argument: a.png", kUsage}, 1, {}},
    {kCensus, {"a.png", "b.png", "-r"}, {"Missing value for option: -r", kUsage}, 1, {}},
    {kSift3, {"a.png", "b.png", "-ouff", "x.flo", "-osm"}, {"Missing value for option: -osm", kUsage}, 1, {}},
    // Images and the build.
    {kCensus, {"a.png", "missing.png"}, {kWarning, kEmptyImage}, 1, {}},
    {kCensus, {"a.png", "notimage.png", "-ouff", "x.flo"}, {kEmptyImage}, 1, {}},
    {kCensus, {"a.png", "b.png", "-SIFTFlow"}, {kWarning, "Error: compiled without SIFTFlow support!"}, 1, {}},
    {kCensus, {"missing.png", "b.png", "-SIFTFlow"}, {kWarning, kEmptyImage}, 1, {}},
    // Limits of the run.
    {kCensus, {"a.png", "small.png", "-ouff", "x.flo"},
     {"Error: the two input images differ in size (64x48 and 60x40)."}, 1, {}},
    {kCensus, {"a.png", "b.png", "-r", "-1", "-ouff", "x.flo"},
     {"Error: r and r2 must be at least 0 (r = -1, r2 = 5)."}, 1, {}},
    {kCensus, {"a.png", "b.png", "-r2", "-2xyz", "-ouff", "x.flo"},
     {"Error: r and r2 must be at least 0 (r = 6, r2 = -2)."}, 1, {}},
    {kCensus, {"a.png", "b.png", "-k", "7abc", "-ouff", "x.flo"},
     {"Error: k must lie between 0 and 30 with 2^k smaller than both image sides (64x48), got k = 7."}, 1, {}},
    {kCensus, {"a.png", "b.png", "-k", "-1", "-ouff", "x.flo"},
     {"Error: k must lie between 0 and 30 with 2^k smaller than both image sides (64x48), got k = -1."}, 1, {}},
    {kCensus, {"a.png", "b.png", "-k", "31", "-ouff", "x.flo"},
     {"Error: k must lie between 0 and 30 with 2^k smaller than both image sides (64x48), got k = 31."}, 1, {}},
    {kCensus, {"narrow1.png", "narrow2.png", "-k", "4", "-ouff", "x.flo"},
     {"Error: k must lie between 0 and 30 with 2^k smaller than both image sides (16x40), got k = 4."}, 1, {}},
    {kSift30, {"tiny1.png", "tiny2.png", "-SIFTFlow", "-k", "0", "-ouff", "x.flo"},
     {"Error: -SIFTFlow needs at least 30 pixels in the two images together, got 28."}, 1, {}},
    {kSift30, {"five1.png", "five2.png", "-SIFTFlow", "-k", "0", "-ouff", "x.flo"}, {kProgress}, 0, {"x.flo"}},
    // Output names that cannot be written are refused before any computation.
    {kCensus, {"a.png", "b.png", "-ouff", "nodir/x.flo"},
     {"Error: cannot write output file nodir/x.flo: No such file or directory"}, 1, {}},
    {kCensus, {"a.png", "b.png", "-offf", "out.flo", "-osm", "sub"},
     {"Error: cannot write output file sub: Is a directory"}, 1, {}},
    {kCensus, {"a.png", "b.png", "-osm", "a.png/m.txt"},
     {"Error: cannot write output file a.png/m.txt: Not a directory"}, 1, {}},
    // Complete runs: one progress line per flow map computed.
    {kCensus, {"a.png", "b.png"}, {kWarning, kProgress, kProgress, kProgress}, 0,
     {"a.png.match", "a.png_unfiltered.flo", "a.png_filtered.flo"}},
    {kCensus, {"sub/a.png", "sub/b.png"}, {kWarning, kProgress, kProgress, kProgress}, 0,
     {"sub/a.png.match", "sub/a.png_unfiltered.flo", "sub/a.png_filtered.flo"}},
    {kCensus, {"a.png", "b.png", "-ouff", ""}, {kWarning, kProgress, kProgress, kProgress}, 0,
     {"a.png.match", "a.png_unfiltered.flo", "a.png_filtered.flo"}},
    {kCensus, {"a.png", "b.png", "-r2", "0"}, {kWarning, kProgress, kProgress}, 0,
     {"a.png.match", "a.png_unfiltered.flo", "a.png_filtered.flo"}},
    {kCensus, {"a.png", "b.png", "-r2", "abc", "-osm", "m.txt"}, {kProgress, kProgress}, 0, {"m.txt"}},
    {kCensus, {"a.png", "b.png", "-ouff", "raw.flo"}, {kProgress}, 0, {"raw.flo"}},
    {kCensus, {"a.png", "b.png", "-osm", "m.txt"}, {kProgress, kProgress, kProgress}, 0, {"m.txt"}},
    {kCensus, {"a.png", "b.png", "-offf", "f.flo", "-e", "10"}, {kProgress, kProgress, kProgress}, 0, {"f.flo"}},
    {kCensus, {"a.png", "b.png", "-ouff", "-r"}, {kProgress}, 0, {"-r"}},
    {kCensus, {"a.png", "b.png", "-k", "abc", "-ouff", "raw.flo"}, {kProgress}, 0, {"raw.flo"}},
    {kCensus, {"narrow1.png", "narrow2.png", "-k", "3", "-ouff", "n.flo"}, {kProgress}, 0, {"n.flo"}},
    {kSift3, {"a.png", "b.png", "-ouff", "raw.flo"}, {kProgress}, 0, {"raw.flo"}},
    // A failed write is reported; the other outputs are still written.
    {kCensus, {"a.png", "b.png", "-ouff", "/dev/full", "-osm", "m.txt"},
     {kProgress, "Error: could not write output file /dev/full: No space left on device", kProgress, kProgress},
     1, {"m.txt"}},
};

TEST_F(CliTest, RunsOfTheTable)
{
    int index = 0;
    for (const CliCase& c : kCliCases) {
        std::string label = "case " + std::to_string(index++) + ": " + c.program;
        for (const std::string& arg : c.args)
            label += " '" + arg + "'";
        SCOPED_TRACE(label);

        fs::remove_all(work);
        fs::copy(inputs(), work, fs::copy_options::recursive);
        const ProgramRun result = run(c.program, c.args);
        EXPECT_EQ(result.out, expectedOutput(c.program, c.out));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, "");
        const std::set<std::string> expected(c.files.begin(), c.files.end());
        EXPECT_EQ(newFiles(), expected);
        if (!c.files.empty()) {
            const cv::Mat first = cv::imread((work / c.args[0]).string());
            for (const std::string& file : c.files)
                expectValidOutput(work / file, first.size());
        }
    }
}

// Values read like strtol and strtod, and repeated options, give the same
// files as the plain spelling of the value that wins.
TEST_F(CliTest, ValueSpellingsGiveTheSameFlow)
{
    struct Pair {
        std::vector<std::string> args;
        std::vector<std::string> plain;
        std::string output;
    };
    const Pair pairs[] = {
        {{"-r", "7abc"}, {"-r", "7"}, "-ouff"},
        {{"-r", "3", "-r", "4"}, {"-r", "4"}, "-ouff"},
        {{"-epsilon", "1e-1"}, {"-epsilon", "0.1"}, "-offf"},
        {{"-s", " +20x", "-e", "3.9"}, {"-s", "20", "-e", "3"}, "-osm"},
    };
    for (const Pair& pair : pairs) {
        std::vector<std::string> spelled{"a.png", "b.png", pair.output, "spelled"};
        spelled.insert(spelled.end(), pair.args.begin(), pair.args.end());
        std::vector<std::string> plain{"a.png", "b.png", pair.output, "plain"};
        plain.insert(plain.end(), pair.plain.begin(), pair.plain.end());
        SCOPED_TRACE(pair.args.at(1));
        ASSERT_EQ(run(kCensus, spelled, {RLIM_INFINITY, true}).status, 0);
        ASSERT_EQ(run(kCensus, plain, {RLIM_INFINITY, true}).status, 0);
        EXPECT_EQ(readWholeFile(work / "spelled"), readWholeFile(work / "plain"));
    }
}

// A named pipe is opened only when its output is written, written in
// place and left a named pipe.
TEST_F(CliTest, NamedPipeIsWrittenInPlace)
{
    const fs::path pipe = work / "pipe.flo";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    inputFiles.insert("pipe.flo");

    std::string received;
    std::thread reader([&] { received = readWholeFile(pipe); });
    const ProgramRun result = run(kCensus, {"a.png", "b.png", "-ouff", "pipe.flo"});
    // Lets the reader finish even if the program never opened the pipe.
    const int unblock = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0)
        close(unblock);
    reader.join();

    EXPECT_EQ(result.out, kProgress + "\n");
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(received.size(), 12u + 8 * 64 * 48);
    EXPECT_EQ(received.substr(0, 4), "PIEH");
    EXPECT_EQ(littleEndian32(received, 4), 64u);
    EXPECT_EQ(littleEndian32(received, 8), 48u);
    struct stat status;
    ASSERT_EQ(stat(pipe.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_TRUE(newFiles().empty());
}

// /dev/stdout is written in place even when standard output is a regular
// file: that file is written, not replaced by another one (whose name the
// caller's redirection would no longer reach).
TEST_F(CliTest, StandardOutputIsWrittenInPlace)
{
    const fs::path out = io / "run.stdout";
    { std::ofstream create(out); }
    struct stat before;
    ASSERT_EQ(stat(out.c_str(), &before), 0);

    const ProgramRun result = run(kCensus, {"a.png", "b.png", "-osm", "/dev/stdout"});
    EXPECT_EQ(result.status, 0);
    struct stat after;
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Opening /dev/stdout truncates the file, so the matches stand first.
    const std::string firstLine = result.out.substr(0, result.out.find('\n') + 1);
    EXPECT_EQ(std::count(firstLine.begin(), firstLine.end(), ' '), 4) << firstLine;
    EXPECT_TRUE(newFiles().empty());
    EXPECT_TRUE(filesBelow(io) == std::set<std::string>({"run.stdout", "run.stderr"}));
}

// A write that fails halfway (here: beyond the file size limit, which the
// 24588-byte flow file exceeds and the match file does not) leaves the old
// file as it was and no temporary file behind.
TEST_F(CliTest, FailedWriteKeepsTheOldFile)
{
    std::ofstream(work / "raw.flo") << "old contents\n";
    std::ofstream(work / "m.txt") << "old matches\n";
    inputFiles.insert({"raw.flo", "m.txt"});

    const ProgramRun result =
        run(kCensus, {"a.png", "b.png", "-ouff", "raw.flo", "-osm", "m.txt"}, {16384, false});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, expectedOutput(kCensus, {kProgress,
                                                   "Error: could not write output file raw.flo: "
                                                   "File too large",
                                                   kProgress, kProgress}));
    EXPECT_EQ(readWholeFile(work / "raw.flo"), "old contents\n");
    EXPECT_NE(readWholeFile(work / "m.txt"), "old matches\n");
    EXPECT_TRUE(newFiles().empty());
}

// An existing file is replaced whole, keeps its permissions, and is reached
// through a symbolic link without replacing the link.
TEST_F(CliTest, ExistingFilesAreReplacedWhole)
{
    std::ofstream(work / "raw.flo") << std::string(100000, 'x');
    fs::permissions(work / "raw.flo", fs::perms::owner_read | fs::perms::owner_write |
                                          fs::perms::group_read);
    std::ofstream(work / "target.flo") << std::string(100000, 'y');
    fs::create_symlink("target.flo", work / "link.flo");
    inputFiles.insert({"raw.flo", "target.flo", "link.flo"});

    const ProgramRun result =
        run(kCensus, {"a.png", "b.png", "-ouff", "raw.flo", "-offf", "link.flo"});
    ASSERT_EQ(result.status, 0);
    expectValidOutput(work / "raw.flo", {64, 48});
    expectValidOutput(work / "target.flo", {64, 48});
    EXPECT_EQ(fs::status(work / "raw.flo").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(fs::is_symlink(work / "link.flo"));
    EXPECT_TRUE(newFiles().empty());
}

}  // namespace
