// The three command-line programs, run as processes: messages, exit
// statuses, usage text and the files each run leaves behind.
#include "support/image_files.h"
#include "support/process.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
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
    rlim_t maxMemory = RLIM_INFINITY;    // address space of the program
    uid_t user = 0;                      // not 0: the program runs as this user
    std::string stdoutFile;              // not empty: standard output is this file of the work directory
    bool stdoutPipe = false;             // standard output is a pipe, read by the test
    std::string fifoInput;               // not empty: a named pipe of the work directory ...
    std::string fifoSource;              // ... fed once with this file of it
};

RunOptions oneThread()
{
    RunOptions options;
    options.oneThread = true;
    return options;
}

RunOptions maxFileSize(rlim_t size)
{
    RunOptions options;
    options.maxFileSize = size;
    return options;
}

// With the default thread count: the census build loads the reference
// BLAS, so no OpenBLAS start-up waits for memory before the program runs.
RunOptions maxMemory(rlim_t bytes)
{
    RunOptions options;
    options.maxMemory = bytes;
    return options;
}

RunOptions asUser(uid_t user)
{
    RunOptions options;
    options.user = user;
    return options;
}

RunOptions stdoutToFile(const std::string& name)
{
    RunOptions options;
    options.stdoutFile = name;
    return options;
}

RunOptions stdoutToPipe()
{
    RunOptions options;
    options.stdoutPipe = true;
    return options;
}

RunOptions fedFifo(const std::string& fifo, const std::string& source)
{
    RunOptions options;
    options.fifoInput = fifo;
    options.fifoSource = source;
    return options;
}

// Writes the file `source` once into the named pipe `fifo` while a run
// goes on; the pipe is then closed, so a second opening would wait.
class FifoFeeder {
public:
    FifoFeeder(const fs::path& fifo, const fs::path& source) : fifo(fifo)
    {
        const std::string bytes = readWholeFile(source);
        feeder = std::thread([this, bytes] { std::ofstream(this->fifo, std::ios::binary) << bytes; });
    }
    ~FifoFeeder()
    {
        // Lets the feeder finish even if the program never opened the pipe.
        const int unblock = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        feeder.join();
        if (unblock >= 0)
            close(unblock);
    }

private:
    fs::path fifo;
    std::thread feeder;
};

// Runs a program of the build in `workDir`; standard output and standard
// error go to run.stdout and run.stderr in `ioDir` unless `options` says
// otherwise. A run that takes more than two minutes is ended.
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
    run.maxMemory = options.maxMemory;
    run.user = options.user;
    if (!options.stdoutFile.empty())
        run.stdoutPath = (workDir / options.stdoutFile).string();
    run.stdoutPipe = options.stdoutPipe;
    run.timeoutSeconds = 120;
    std::unique_ptr<FifoFeeder> feeder;
    if (!options.fifoInput.empty())
        feeder = std::make_unique<FifoFeeder>(workDir / options.fifoInput, workDir / options.fifoSource);
    return support::runProgram(argv, (ioDir / "run").string(), run);
}

// Every file below `dir`, as paths relative to it.
std::set<std::string> filesBelow(const fs::path& dir)
{
    std::set<std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir))
        if (!entry.is_directory())
            files.insert(entry.path().lexically_relative(dir).string());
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
// The contents of the file `name` below `dir`, opened relative to the
// directory so that any name the system accepts can be read.
std::string readBelow(const fs::path& dir, const std::string& name)
{
    std::string bytes;
    const int directory = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    const int fd = directory < 0 ? -1 : openat(directory, name.c_str(), O_RDONLY);
    char buffer[65536];
    for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<size_t>(n));
    if (fd >= 0)
        close(fd);
    if (directory >= 0)
        close(directory);
    return bytes;
}

void expectValidOutput(const fs::path& dir, const std::string& name, cv::Size size)
{
    const std::string file = name.substr(0, 80);
    const std::string bytes = readBelow(dir, name);
    // Only a match file may be empty; the tests name flow files *.flo.
    ASSERT_FALSE(bytes.empty() && name.find(".flo") != std::string::npos) << file;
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
    {kCensus, {"a.png", "b.png", "-offf", "f.flo", "-e", "9"}, {kProgress, kProgress, kProgress}, 0, {"f.flo"}},
    {kCensus, {"a.png", "b.png", "-ouff", "-r"}, {kProgress}, 0, {"-r"}},
    {kCensus, {"a.png", "b.png", "-k", "abc", "-ouff", "raw.flo"}, {kProgress}, 0, {"raw.flo"}},
    {kCensus, {"narrow1.png", "narrow2.png", "-k", "3", "-ouff", "n.flo"}, {kProgress}, 0, {"n.flo"}},
    {kSift3, {"a.png", "b.png", "-ouff", "raw.flo"}, {kProgress}, 0, {"raw.flo"}},
    // A failed write is reported; the other outputs are still written.
    {kCensus, {"a.png", "b.png", "-ouff", "/dev/full", "-osm", "m.txt"},
     {kProgress, kProgress, kProgress, "Error: could not write output file /dev/full: No space left on device"},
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
                expectValidOutput(work, file, first.size());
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
        ASSERT_EQ(run(kCensus, spelled, oneThread()).status, 0);
        ASSERT_EQ(run(kCensus, plain, oneThread()).status, 0);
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
        run(kCensus, {"a.png", "b.png", "-ouff", "raw.flo", "-osm", "m.txt"}, maxFileSize(16384));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, expectedOutput(kCensus, {kProgress, kProgress, kProgress,
                                                   "Error: could not write output file raw.flo: "
                                                   "File too large"}));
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
    expectValidOutput(work, "raw.flo", {64, 48});
    expectValidOutput(work, "target.flo", {64, 48});
    EXPECT_EQ(fs::status(work / "raw.flo").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(fs::is_symlink(work / "link.flo"));
    EXPECT_TRUE(newFiles().empty());
}

// ---------------------------------------------------------------------------
// Runs that try to break the programs: outputs that are standard output or
// an input, images and option values past the limits, too little memory,
// replaced files of other owners, links and long names, inputs that can be
// read only once. Each ends with status 0 and whole results, or status 1
// and one line; no input and no other existing file changes.

// Stands in an expected standard output for a flow file of the images'
// size, for whole match lines, or for any progress lines followed by one
// line that begins with "Error: "; in an expected standard error, for
// whatever it holds.
const std::string kFlowData = "<flow file>";
const std::string kMatchData = "<match lines>";
const std::string kSomeError = "<Error: ...>";
const std::string kAnything = "<anything>";

// A relative name of 4093 characters: directories of 255 characters, then a
// short file name.
std::string longName()
{
    std::string name;
    while (name.size() + 256 + 6 < 4093)
        name += std::string(255, 'd') + "/";
    name += std::string(4093 - name.size() - 4, 'f') + ".flo";
    return name;
}

// Set-ups: what a case adds to the copied inputs.
void linksToInputs(const fs::path& work)
{
    fs::create_symlink("a.png", work / "link.png");
    fs::create_hard_link(work / "b.png", work / "hard.png");
}

void oldOutput(const fs::path& work)
{
    std::ofstream(work / "old.flo") << "old flow\n";
}

void oversizedImages(const fs::path& work)
{
    const cv::Mat3b wide(2, 32768, cv::Vec3b(10, 20, 30));
    ASSERT_TRUE(cv::imwrite((work / "wide.png").string(), wide));
    ASSERT_TRUE(cv::imwrite((work / "tall.png").string(), cv::Mat3b(wide.t())));
    ASSERT_TRUE(cv::imwrite((work / "edge.png").string(), wide.colRange(0, 32767)));
    ASSERT_TRUE(image_files::writeOversizedPng((work / "huge.png").string(), 40000, 40000));
}

void largePair(const fs::path& work)
{
    writeShiftedPair(work / "large1.png", work / "large2.png", {1600, 1200}, 7);
    oldOutput(work);
}

void foreignOwnedOutput(const fs::path& work)
{
    oldOutput(work);
    ASSERT_EQ(chown((work / "old.flo").c_str(), 12345, 23456), 0);
    fs::permissions(work / "old.flo", fs::perms::owner_read | fs::perms::owner_write |
                                          fs::perms::group_read);
}

void ownerKept(const fs::path& work)
{
    struct stat status;
    ASSERT_EQ(stat((work / "old.flo").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 12345u);
    EXPECT_EQ(status.st_gid, 23456u);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

void danglingLinks(const fs::path& work)
{
    fs::create_symlink("target.flo", work / "link.flo");
    fs::create_symlink("nodir/x.flo", work / "deadend.flo");
}

// A sticky, world-writable directory holding a file of another user (the
// program runs as user 65534) and one of its own.
void stickyDirectory(const fs::path& work)
{
    fs::permissions(work, fs::perms::all | fs::perms::sticky_bit);
    std::ofstream(work / "other.flo") << "other's flow\n";
    ASSERT_EQ(chown((work / "other.flo").c_str(), 12345, 12345), 0);
    fs::permissions(work / "other.flo", fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::group_write |
                                            fs::perms::others_read | fs::perms::others_write);
    std::ofstream(work / "own.flo") << "own flow\n";
    ASSERT_EQ(chown((work / "own.flo").c_str(), 65534, 65534), 0);
}

void deepDirectories(const fs::path& work)
{
    fs::create_directories(work / fs::path(longName()).parent_path());
}

void namedPipe(const fs::path& work)
{
    ASSERT_EQ(mkfifo((work / "pipe.png").c_str(), 0644), 0);
}

// turned.jpg: a.png's pixels in a JPEG tagged "turn a quarter clockwise",
// so it reads as 48x64; upright.png: a 48x64 image.
void turnedJpeg(const fs::path& work)
{
    const cv::Mat a = cv::imread((work / "a.png").string());
    ASSERT_TRUE(image_files::writeJpegWithOrientation((work / "turned.jpg").string(), a, 6));
    cv::Mat upright;
    cv::rotate(cv::imread((work / "b.png").string()), upright, cv::ROTATE_90_CLOCKWISE);
    ASSERT_TRUE(cv::imwrite((work / "upright.png").string(), upright));
}

void greyImage(const fs::path& work)
{
    ASSERT_TRUE(cv::imwrite((work / "grey.png").string(),
                            cv::imread((work / "b.png").string(), cv::IMREAD_GRAYSCALE)));
}

void stillALink(const fs::path& work)
{
    EXPECT_TRUE(fs::is_symlink(work / "link.flo"));
}

struct FaultCase {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> out;  // standard output, line by line (or a marker)
    int status;
    std::vector<std::string> files;       // files the run adds to its directory
    std::vector<std::string> replaced{};  // existing files it replaces
    std::vector<std::string> err{};       // standard error, line by line
    void (*setUp)(const fs::path& work) = nullptr;
    RunOptions options{};
    void (*verify)(const fs::path& work) = nullptr;
    cv::Size outputSize{64, 48};
    bool needsRoot = false;  // set-ups that give files to other users
};

std::vector<std::string> withArgs(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const std::vector<std::string> kPair{"a.png", "b.png"};
const std::vector<std::string> kRaw{"a.png", "b.png", "-ouff", "x.flo"};
const std::string kRadii = "Error: r and r2 must lie between 0 and 4095 (32767 / 2^k, k = 3), got ";
const std::string kK = "Error: k must lie between 0 and 30 with 2^k smaller than both image sides (64x48), got k = ";
const std::string kEpsilon = "Error: epsilon must be a number of 0 or more, got epsilon = ";
const std::vector<std::string> kThree{kProgress, kProgress, kProgress};

const FaultCase kFaultCases[] = {
    // 1. An output that is standard output holds its data alone; the
    //    messages go to standard error.
    {kCensus, withArgs(kPair, {"-ouff", "/dev/stdout", "-offf", "f.flo"}), {kFlowData}, 0,
     {"x.flo", "f.flo"}, {}, kThree, nullptr, stdoutToFile("x.flo")},
    {kCensus, withArgs(kPair, {"-osm", "/proc/self/fd/1"}), {kMatchData}, 0, {"m.txt"}, {}, kThree,
     nullptr, stdoutToFile("m.txt")},
    {kCensus, withArgs(kPair, {"-ouff", "x.flo"}), {kFlowData}, 0, {"x.flo"}, {}, {kProgress},
     nullptr, stdoutToFile("x.flo")},
    {kCensus, withArgs(kPair, {"-osm", "/dev/stdout"}), {kMatchData}, 0, {}, {}, kThree, nullptr,
     stdoutToPipe()},
    {kSift3, withArgs(kPair, {"-ouff", "/dev/stdout", "-r", "2"}), {kFlowData}, 0, {}, {},
     {kProgress}, nullptr, stdoutToPipe()},
    // 2. An output that is an input, or another output, is refused.
    {kCensus, withArgs(kPair, {"-ouff", "a.png"}), {"Error: output file a.png is the input image a.png."}, 1, {}},
    {kCensus, withArgs(kPair, {"-offf", "sub/../b.png"}),
     {"Error: output file sub/../b.png is the input image b.png."}, 1, {}},
    {kCensus, withArgs(kPair, {"-osm", "link.png"}), {"Error: output file link.png is the input image a.png."},
     1, {}, {}, {}, linksToInputs},
    {kCensus, withArgs(kPair, {"-ouff", "hard.png"}), {"Error: output file hard.png is the input image b.png."},
     1, {}, {}, {}, linksToInputs},
    {kCensus, withArgs(kPair, {"-ouff", "x.flo", "-offf", "./x.flo"}),
     {"Error: output files x.flo and ./x.flo are the same file."}, 1, {}},
    {kCensus, withArgs(kPair, {"-ouff", "x.flo", "-osm", "x.flo"}),
     {"Error: output files x.flo and x.flo are the same file."}, 1, {}},
    {kCensus, withArgs(kPair, {"-offf", "old.flo", "-osm", "sub/../old.flo"}),
     {"Error: output files old.flo and sub/../old.flo are the same file."}, 1, {}, {}, {}, oldOutput},
    {kCensus, withArgs(kPair, {"-ouff", "/dev/null", "-offf", "/dev/null"}), kThree, 0, {}},
    // 3. Images past the limits, and too little memory.
    {kCensus, {"wide.png", "wide.png", "-ouff", "x.flo"},
     {"Error: images wider or taller than 32767 pixels are not supported (wide.png is 32768x2)."}, 1, {},
     {}, {}, oversizedImages},
    {kCensus, {"edge.png", "tall.png", "-ouff", "x.flo"},
     {"Error: images wider or taller than 32767 pixels are not supported (tall.png is 2x32768)."}, 1, {},
     {}, {}, oversizedImages},
    {kCensus, {"edge.png", "edge.png", "-k", "0", "-ouff", "x.flo"}, {kProgress}, 0, {"x.flo"}, {}, {},
     oversizedImages, {}, nullptr, {32767, 2}},
    {kCensus, {"a.png", "huge.png", "-ouff", "x.flo"}, {kEmptyImage}, 1, {}, {}, {}, oversizedImages},
    {kCensus, {"large1.png", "large2.png", "-ouff", "old.flo", "-osm", "m.txt"}, {kSomeError}, 1, {},
     {}, {kAnything}, largePair, maxMemory(300000u << 10)},
    {kCensus, {"large1.png", "large2.png", "-ouff", "old.flo", "-osm", "m.txt"}, {kSomeError}, 1, {},
     {}, {kAnything}, largePair, maxMemory(600u << 20)},
    {kCensus, {"large1.png", "large2.png", "-ouff", "old.flo", "-osm", "m.txt"}, {kSomeError}, 1, {},
     {}, {kAnything}, largePair, maxMemory(900u << 20)},
    {kCensus, {"large1.png", "large2.png", "-ouff", "old.flo", "-osm", "m.txt"}, {kSomeError}, 1, {},
     {}, {kAnything}, largePair, maxMemory(1200u << 20)},
    // 4. Option values outside their ranges are refused before computing.
    {kCensus, withArgs(kRaw, {"-r", "-1"}), {kRadii + "r = -1, r2 = 5."}, 1, {}},
    {kCensus, withArgs(kRaw, {"-r2", "-2xyz"}), {kRadii + "r = 6, r2 = -2."}, 1, {}},
    {kCensus, withArgs(kRaw, {"-r", "4294967302"}), {kRadii + "r = 4294967302, r2 = 5."}, 1, {}},
    {kCensus, withArgs(kRaw, {"-r", "2147483647"}), {kRadii + "r = 2147483647, r2 = 5."}, 1, {}},
    {kCensus, withArgs(kRaw, {"-r2", "2147483647"}), {kRadii + "r = 6, r2 = 2147483647."}, 1, {}},
    {kCensus, withArgs(kRaw, {"-r", "4096"}), {kRadii + "r = 4096, r2 = 5."}, 1, {}},
    {kCensus, withArgs(kRaw, {"-r", "99999999999999999999"}), {kRadii + "r = 99999999999999999999, r2 = 5."}, 1, {}},
    {kCensus, withArgs(kRaw, {"-k", "5", "-r", "1024"}),
     {"Error: r and r2 must lie between 0 and 1023 (32767 / 2^k, k = 5), got r = 1024, r2 = 5."}, 1, {}},
    {kCensus, withArgs(kRaw, {"-k", "0", "-r2", "32768"}),
     {"Error: r and r2 must lie between 0 and 32767 (32767 / 2^k, k = 0), got r = 6, r2 = 32768."}, 1, {}},
    {kCensus, withArgs(kRaw, {"-r", "0", "-r2", "0"}), {kProgress}, 0, {"x.flo"}},
    {kCensus, withArgs(kRaw, {"-k", "4294967299"}), {kK + "4294967299."}, 1, {}},
    {kCensus, withArgs(kRaw, {"-k", "99999999999999999999"}), {kK + "99999999999999999999."}, 1, {}},
    {kCensus, withArgs(kRaw, {"-e", "0"}), {"Error: e must lie between 1 and 9, got e = 0."}, 1, {}},
    {kCensus, withArgs(kRaw, {"-e", "10"}), {"Error: e must lie between 1 and 9, got e = 10."}, 1, {}},
    {kCensus, withArgs(kRaw, {"-e", "4294967297"}), {"Error: e must lie between 1 and 9, got e = 4294967297."}, 1, {}},
    {kCensus, withArgs(kPair, {"-e", "1", "-osm", "m.txt"}), kThree, 0, {"m.txt"}},
    {kCensus, withArgs(kPair, {"-e", "9", "-osm", "m.txt"}), kThree, 0, {"m.txt"}},
    {kCensus, withArgs(kRaw, {"-s", "-1"}), {"Error: s must lie between 0 and 2147483647, got s = -1."}, 1, {}},
    {kCensus, withArgs(kRaw, {"-s", "2147483648"}),
     {"Error: s must lie between 0 and 2147483647, got s = 2147483648."}, 1, {}},
    {kCensus, withArgs(kPair, {"-s", "0", "-offf", "f.flo"}), kThree, 0, {"f.flo"}},
    {kCensus, withArgs(kRaw, {"-epsilon", "nan"}), {kEpsilon + "nan."}, 1, {}},
    {kCensus, withArgs(kRaw, {"-epsilon", "-nan"}), {kEpsilon + "-nan."}, 1, {}},
    {kCensus, withArgs(kRaw, {"-epsilon", "-0.5"}), {kEpsilon + "-0.5."}, 1, {}},
    {kCensus, withArgs(kPair, {"-epsilon", "0", "-offf", "f.flo"}), kThree, 0, {"f.flo"}},
    {kCensus, withArgs(kPair, {"-epsilon", "inf", "-offf", "f.flo"}), kThree, 0, {"f.flo"}},
    // 6. Replaced files keep what they are; links and long names work.
    {kCensus, withArgs(kPair, {"-ouff", "old.flo"}), {kProgress}, 0, {}, {"old.flo"}, {},
     foreignOwnedOutput, {}, ownerKept, {64, 48}, true},
    {kCensus, withArgs(kPair, {"-ouff", "link.flo"}), {kProgress}, 0, {"target.flo"}, {}, {},
     danglingLinks, {}, stillALink},
    {kCensus, withArgs(kPair, {"-ouff", "deadend.flo"}),
     {"Error: cannot write output file deadend.flo: No such file or directory"}, 1, {}, {}, {}, danglingLinks},
    {kCensus, withArgs(kPair, {"-ouff", "other.flo"}),
     {"Error: cannot write output file other.flo: Operation not permitted"}, 1, {}, {}, {}, stickyDirectory,
     asUser(65534), nullptr, {64, 48}, true},
    {kCensus, withArgs(kPair, {"-ouff", "own.flo"}), {kProgress}, 0, {}, {"own.flo"}, {}, stickyDirectory,
     asUser(65534), nullptr, {64, 48}, true},
    {kCensus, withArgs(kPair, {"-ouff", longName()}), {kProgress}, 0, {longName()}, {}, {}, deepDirectories},
    // 7. Inputs are read once: a named pipe works, also with -SIFTFlow; EXIF
    //    orientation is applied; colour and grey images pair up.
    {kCensus, {"pipe.png", "b.png", "-ouff", "x.flo"}, {kProgress}, 0, {"x.flo"}, {}, {}, namedPipe,
     fedFifo("pipe.png", "a.png")},
    {kSift3, {"a.png", "pipe.png", "-SIFTFlow", "-ouff", "x.flo"}, {kProgress}, 0, {"x.flo"}, {}, {},
     namedPipe, fedFifo("pipe.png", "b.png")},
    {kCensus, {"turned.jpg", "upright.png", "-ouff", "x.flo"}, {kProgress}, 0, {"x.flo"}, {}, {}, turnedJpeg,
     {}, nullptr, {48, 64}},
    {kCensus, {"a.png", "grey.png", "-ouff", "x.flo"}, {kProgress}, 0, {"x.flo"}, {}, {}, greyImage},
};

// Every file below `dir` with what it holds: the contents of a regular
// file, the target of a symbolic link, the kind of anything else.
std::map<std::string, std::string> snapshot(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    for (auto entry = fs::recursive_directory_iterator(dir); entry != fs::recursive_directory_iterator(); ++entry) {
        const std::string name = entry->path().lexically_relative(dir).string();
        if (entry->is_symlink())
            files[name] = "link to " + fs::read_symlink(entry->path()).string();
        else if (entry->is_regular_file())
            files[name] = readWholeFile(entry->path());
        else if (!entry->is_directory())
            files[name] = "special file";
    }
    return files;
}

void expectOutputLines(const ProgramRun& result, const FaultCase& c)
{
    if (c.out == std::vector<std::string>{kFlowData}) {
        ASSERT_EQ(result.out.size(), 12u + 8u * c.outputSize.area());
        EXPECT_EQ(result.out.substr(0, 4), "PIEH");
    } else if (c.out == std::vector<std::string>{kMatchData}) {
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);)
            ASSERT_TRUE(isMatchLine(line)) << line;
        EXPECT_FALSE(result.out.empty());
    } else if (c.out == std::vector<std::string>{kSomeError}) {
        std::istringstream lines(result.out);
        std::vector<std::string> text;
        for (std::string line; std::getline(lines, line);)
            text.push_back(line);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back().rfind("Error: ", 0), 0u) << text.back();
        for (size_t i = 0; i + 1 < text.size(); ++i)
            EXPECT_EQ(text[i], kProgress);
    } else {
        EXPECT_EQ(result.out, expectedOutput(c.program, c.out));
    }
    if (c.err != std::vector<std::string>{kAnything}) {
        EXPECT_EQ(result.err, expectedOutput(c.program, c.err));
    }
}

// Whether `user` can start `program` in `dir`: a checkout below a folder
// that only its owner may enter (such as one made by mktemp) keeps other
// users out, and their cases are then skipped.
bool userCanRun(uid_t user, const std::string& program, const fs::path& dir)
{
    const pid_t child = fork();
    if (child == 0) {
        const bool can = setgid(user) == 0 && setuid(user) == 0 &&
                         access((std::string(NIMBRELS_BIN_DIR) + "/" + program).c_str(), X_OK) == 0 &&
                         access(dir.c_str(), X_OK) == 0;
        _exit(can ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST_F(CliTest, RunsThatTryToBreakThePrograms)
{
    int index = 0;
    for (const FaultCase& c : kFaultCases) {
        std::string label = "case " + std::to_string(index++) + ": " + c.program;
        for (const std::string& arg : c.args)
            label += " '" + arg.substr(0, 40) + "'";
        SCOPED_TRACE(label);
        if (c.needsRoot && geteuid() != 0)
            continue;
        if (c.options.user != 0 && !userCanRun(c.options.user, c.program, work.parent_path()))
            continue;
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer reserves far more address space than any limit.
        if (c.options.maxMemory != RLIM_INFINITY)
            continue;
#endif
        fs::remove_all(work);
        fs::copy(inputs(), work, fs::copy_options::recursive);
        if (c.setUp != nullptr)
            c.setUp(work);
        inputFiles = filesBelow(work);
        const std::map<std::string, std::string> before = snapshot(work);

        const ProgramRun result = run(c.program, c.args, c.options);
        EXPECT_EQ(result.status, c.status);
        expectOutputLines(result, c);
        const std::set<std::string> expected(c.files.begin(), c.files.end());
        EXPECT_EQ(newFiles(), expected);
        for (const std::string& file : c.files)
            expectValidOutput(work, file, c.outputSize);
        const std::set<std::string> replaced(c.replaced.begin(), c.replaced.end());
        const std::map<std::string, std::string> after = snapshot(work);
        for (const auto& [name, contents] : before) {
            if (replaced.count(name) != 0) {
                expectValidOutput(work, name, c.outputSize);
                continue;
            }
            ASSERT_EQ(after.count(name), 1u) << name;
            EXPECT_TRUE(after.at(name) == contents) << name << " changed";
        }
        if (c.verify != nullptr)
            c.verify(work);
    }
}

}  // namespace
