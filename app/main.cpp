// The command-line program: reads two images and the options, computes the
// raw flow map and, when wanted, the filtered flow map and the sparse
// matches, and writes them as flow files and a match file.
//
// Built three times from this unit: with SIFTFlow support and S = 30
// (NIMBRELS_SIFTFLOW=1, NIMBRELS_S=30), with S = 3, and without SIFTFlow
// support (NIMBRELS_SIFTFLOW=0), in which -SIFTFlow is refused.
//
// Exit status 0 when the run did its job, 1 otherwise. Every refusal is
// one line on standard output (on standard error, with the progress lines,
// when an output is standard output), given before the flow computation
// wherever it can be known by then; nothing is written before everything
// is computed.
#include "Nimbrel.h"
#include "flowMapProcessor.h"
#include "inputImage.h"
#include "outputFile.h"
#include "runFailure.h"
#include "tools.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if NIMBRELS_SIFTFLOW
#include "siftDescriptor.h"

#include <malloc.h>

// Number of principal components of the SIFTFlow feature images.
constexpr int S = NIMBRELS_S;
static_assert(S >= 1 && S <= 128, "S must lie between 1 and 128");
#endif

namespace {

// An integer option as strtol read it; `overflow` when the number does not
// fit a long (the value is then LONG_MAX or LONG_MIN). Messages show the
// number read, or the argument as typed when it overflowed.
struct IntegerValue {
    IntegerValue(long value_) : value(value_) {}

    long value;
    bool overflow = false;
    std::string typed;

    std::string text() const { return overflow ? typed : std::to_string(value); }
};

// The run settings, set to their defaults; an empty output name is unset.
struct Settings {
    std::string image1;
    std::string image2;
    IntegerValue r{6};
    IntegerValue r2{5};
    IntegerValue k{3};
    IntegerValue e{4};
    IntegerValue s{50};
    double epsilon = 5;
    bool siftFlow = false;
    std::string rawName;       // -ouff
    std::string filteredName;  // -offf
    std::string matchName;     // -osm
};

// Limits of the run. Images: what the matcher's descriptors hold. Patch
// radii: the largest radius r * 2^k of a scale level must keep the patch
// offsets and the padded image sides (side + 2 r 2^k + 1) well inside int.
constexpr int kMaxImageSide = 32767;
constexpr long kMaxScaledRadius = 32767;

}  // namespace

void writeHelp()
{
    std::cout
        << "  Usage: ./Nimbrels imageFilename1 imageFilename2 [options] \n\n"
        << "  Options are:\n"
        << "  -r <int>(6)\t\tPatchradius. Patchsize for matching is p*2+1 \n"
        << "  -r2 <int>(5)\t\tPatchradius2 (for 2. consistency check). Set to 0 for no 2. "
           "consistency check. \n"
        << "  -k <int>(3)\t\tk parameter from paper. There is probably a logarithmic "
           "correlation between image size and optimal k i.e use larger k for larger images. \n"
        << "  -e <int>(4)\t\te parameter from paper. Valid range: 1-9.\n"
        << "  -s <int>(50)\t\ts parameter from paper.\n"
        << "  -epsilon <float>(5)\tepsilon parameter from paper. Even if you do not want to tune "
           "parameters consider to test epsilon = 1 as alternative setting.\n";
#if NIMBRELS_SIFTFLOW
    std::cout << "  -SIFTFlow\t\tUse SIFTFlow data term with S = " << S
              << " instead of census transform. Note: to change S you have to recompile this "
                 "application. S_2 != S is currently not supported. If you require it for an "
                 "experiment please contact us."
              << "\n";
#endif
    std::cout
        << "  -ouff <File>\t\tOutput raw/unfiltered Nimbrel to specified file. File is saved in "
           "the Middlebury format. \n"
        << "  -offf <File>\t\tOutput outlier filtered Nimbrel to specified file. Filtered flows "
           "are set to the value infinity. File is saved in the Middlebury format.\n"
        << "  -osm <File>\t\tOutput sparse matches to specified file (Section 3.5 in paper). "
           "These can be processed by Epicflow ("
        << "http://thoth.inrialpes.fr/src/epicflow/"
        << ") to create optical flow.\n\n"
        << "  If neither -ouff nor -offf nor -osm is specified all 3 outputs will be written "
           "using meaningful filenames (see source).\n"
        << "  Please read our paper and paper supplementary material to get an idea on how to "
           "set the parameters. The SIFTFlow data term e.g. requires usually smaller r and r_2 "
           "than the census transform data term.\n"
        << "\n"
        << std::flush;
}

#if NIMBRELS_SIFTFLOW
// Dense SIFT image of `grey`: element (y, x), 128 float channels, is the
// descriptor of a keypoint of the given size at pixel (y, x). Descriptor row
// y * cols + x is element (y, x), so the descriptor matrix itself, seen as
// a 128-channel image, is the result: no second copy of it is made.
cv::Mat SIFT_(cv::Mat_<unsigned char> grey, float size)
{
    // Keypoint y * cols + x belongs to pixel (y, x).
    std::vector<cv::KeyPoint> keypoints;
    keypoints.reserve(static_cast<size_t>(grey.rows) * grey.cols);
    for (int y = 0; y < grey.rows; ++y)
        for (int x = 0; x < grey.cols; ++x)
            keypoints.emplace_back(cv::Point2f(static_cast<float>(x), static_cast<float>(y)), size,
                                   0.f, 0.f, 0, -1);

    cv::Mat1f descriptors(grey.rows * grey.cols, 128);
    siftDescriptors(grey, keypoints, descriptors);
    return descriptors.reshape(128, grey.rows);
}
#endif

namespace {

const char* const kEmptyImageMessage = "At least one input image is invalid/empty ... exiting";

IntegerValue* intSetting(Settings& settings, const std::string& option)
{
    if (option == "-r")
        return &settings.r;
    if (option == "-r2")
        return &settings.r2;
    if (option == "-k")
        return &settings.k;
    if (option == "-e")
        return &settings.e;
    if (option == "-s")
        return &settings.s;
    return nullptr;
}

std::string* nameSetting(Settings& settings, const std::string& option)
{
    if (option == "-osm")
        return &settings.matchName;
    if (option == "-ouff")
        return &settings.rawName;
    if (option == "-offf")
        return &settings.filteredName;
    return nullptr;
}

IntegerValue readInteger(const char* text)
{
    errno = 0;
    IntegerValue number{std::strtol(text, nullptr, 10)};
    number.overflow = errno == ERANGE;
    number.typed = text;
    return number;
}

// Reads the options from argv[3] on. Every option but -SIFTFlow takes the
// next argument as its value, whatever it looks like; integers are read as
// strtol reads them (leading digits, 0 without), epsilon as strtod; the last
// occurrence wins. On an unknown argument or a missing value, prints the
// reason and the usage text and returns false. The values are checked
// later, by valuesInRange and runPossible.
bool parseOptions(int argc, char** argv, Settings& settings)
{
    for (int i = 3; i < argc;) {
        const std::string option = argv[i];
        if (option == "-SIFTFlow") {
            settings.siftFlow = true;
            ++i;
            continue;
        }
        IntegerValue* number = intSetting(settings, option);
        std::string* name = nameSetting(settings, option);
        if (number == nullptr && name == nullptr && option != "-epsilon") {
            std::cout << "Unknown argument: " << option << "\n";
            writeHelp();
            return false;
        }
        if (i + 1 >= argc) {
            std::cout << "Missing value for option: " << option << "\n";
            writeHelp();
            return false;
        }
        const char* value = argv[i + 1];
        if (number != nullptr)
            *number = readInteger(value);
        else if (name != nullptr)
            *name = value;
        else
            settings.epsilon = std::strtod(value, nullptr);
        i += 2;
    }
    return true;
}

// Without any output name, all three outputs go beside the first image,
// under its name as typed plus a suffix. Returns whether it chose them.
bool useDefaultNamesIfNoneSet(Settings& settings)
{
    if (!settings.rawName.empty() || !settings.filteredName.empty() ||
        !settings.matchName.empty())
        return false;
    settings.matchName = settings.image1 + ".match";
    settings.rawName = settings.image1 + "_unfiltered.flo";
    settings.filteredName = settings.image1 + "_filtered.flo";
    return true;
}

std::vector<const std::string*> outputNames(const Settings& settings)
{
    std::vector<const std::string*> names;
    for (const std::string* name : {&settings.rawName, &settings.filteredName, &settings.matchName})
        if (!name->empty())
            names.push_back(name);
    return names;
}

// An output that is the file or pipe of standard output must hold its data
// alone: the messages of such a run go to standard error instead.
void keepStandardOutputForData(const Settings& settings)
{
    const FileIdentity standardOutput = identityOfDescriptor(1);
    for (const std::string* name : outputNames(settings))
        if (identityOfName(*name) == standardOutput) {
            std::cout.flush();
            std::cout.rdbuf(std::cerr.rdbuf());
            return;
        }
}

// The Lab image of a file's contents: decoded in colour (stored blue,
// green, red), scaled to 0..1 and converted with the RGB-to-Lab code, so the
// stored blue is taken as red. Empty when they cannot be decoded.
cv::Mat labImage(const std::vector<unsigned char>& file)
{
    const cv::Mat image = decodeImage(file, cv::IMREAD_COLOR);
    if (image.empty())
        return image;
    cv::Mat_<cv::Vec3f> lab;
    image.convertTo(lab, CV_32F);
    lab *= 1.0 / 255;
    cv::cvtColor(lab, lab, cv::COLOR_RGB2Lab);
    return lab;
}

std::string sizeText(const cv::Mat& image)
{
    return std::to_string(image.cols) + "x" + std::to_string(image.rows);
}

// Writing to a character device (/dev/null, a terminal) destroys no file,
// so only other files count as shared.
bool sameFile(const FileIdentity& a, const FileIdentity& b)
{
    return a == b && a.type != S_IFCHR;
}

// An output must not replace an input image, and two outputs must not be
// written to one file (the second would replace the first).
bool outputsDistinct(const Settings& settings)
{
    const std::vector<const std::string*> outputs = outputNames(settings);
    for (size_t i = 0; i < outputs.size(); ++i) {
        const FileIdentity output = identityOfName(*outputs[i]);
        for (const std::string* input : {&settings.image1, &settings.image2})
            if (sameFile(output, identityOfName(*input))) {
                std::cout << "Error: output file " << *outputs[i] << " is the input image "
                          << *input << ".\n";
                return false;
            }
        for (size_t j = 0; j < i; ++j)
            if (sameFile(output, identityOfName(*outputs[j]))) {
                std::cout << "Error: output files " << *outputs[j] << " and " << *outputs[i]
                          << " are the same file.\n";
                return false;
            }
    }
    return true;
}

bool outputsWritable(const Settings& settings)
{
    for (const std::string* name : outputNames(settings)) {
        std::string reason;
        if (!outputFileWritable(*name, reason)) {
            std::cout << "Error: cannot write output file " << *name << ": " << reason << "\n";
            return false;
        }
    }
    return true;
}

// The options whose limits do not depend on the images; prints the first
// one broken.
bool valuesInRange(const Settings& settings)
{
    if (settings.e.overflow || settings.e.value < 1 || settings.e.value > 9) {
        std::cout << "Error: e must lie between 1 and 9, got e = " << settings.e.text() << ".\n";
        return false;
    }
    if (settings.s.overflow || settings.s.value < 0 || settings.s.value > INT_MAX) {
        std::cout << "Error: s must lie between 0 and " << INT_MAX
                  << ", got s = " << settings.s.text() << ".\n";
        return false;
    }
    if (!(settings.epsilon >= 0)) {
        std::cout << "Error: epsilon must be a number of 0 or more, got epsilon = "
                  << settings.epsilon << ".\n";
        return false;
    }
    return true;
}

// The limits a run needs, checked before anything is computed; prints the
// first one broken.
bool runPossible(const Settings& settings, const cv::Mat& lab1, const cv::Mat& lab2)
{
    if (lab1.size() != lab2.size()) {
        std::cout << "Error: the two input images differ in size (" << sizeText(lab1) << " and "
                  << sizeText(lab2) << ").\n";
        return false;
    }
    // Every scale level needs at least two grid rows and two grid columns.
    const long k = settings.k.value;
    if (settings.k.overflow || k < 0 || k > 30 || (1L << k) >= lab1.rows ||
        (1L << k) >= lab1.cols) {
        std::cout << "Error: k must lie between 0 and 30 with 2^k smaller than both image sides ("
                  << sizeText(lab1) << "), got k = " << settings.k.text() << ".\n";
        return false;
    }
    const long maxRadius = kMaxScaledRadius >> k;
    for (const IntegerValue* radius : {&settings.r, &settings.r2})
        if (radius->overflow || radius->value < 0 || radius->value > maxRadius) {
            std::cout << "Error: r and r2 must lie between 0 and " << maxRadius << " ("
                      << kMaxScaledRadius << " / 2^k, k = " << k << "), got r = "
                      << settings.r.text() << ", r2 = " << settings.r2.text() << ".\n";
            return false;
        }
#if NIMBRELS_SIFTFLOW
    const long long samples = 2LL * lab1.rows * lab1.cols;
    if (settings.siftFlow && samples < S) {
        std::cout << "Error: -SIFTFlow needs at least " << S
                  << " pixels in the two images together, got " << samples << ".\n";
        return false;
    }
#endif
    return outputsDistinct(settings) && outputsWritable(settings);
}

#if NIMBRELS_SIFTFLOW
// The SIFTFlow feature images: dense SIFT of both files decoded in grey
// from the contents the Lab images came from, reduced by one joint
// principal component analysis to S channels.
bool siftFlowFeatures(const std::vector<unsigned char>& file1,
                      const std::vector<unsigned char>& file2, cv::Mat& features1,
                      cv::Mat& features2)
{
    const cv::Mat_<unsigned char> grey1 = decodeImage(file1, cv::IMREAD_GRAYSCALE);
    if (grey1.empty()) {
        std::cout << kEmptyImageMessage << "\n";
        return false;
    }
    const cv::Mat_<unsigned char> grey2 = decodeImage(file2, cv::IMREAD_GRAYSCALE);
    if (grey2.empty()) {
        std::cout << kEmptyImageMessage << "\n";
        return false;
    }
    cv::Mat sift1 = SIFT_(grey1, 0.5f);
    cv::Mat sift2 = SIFT_(grey2, 0.5f);
    cv::Mat_<cv::Vec<float, S> > reduced1;
    cv::Mat_<cv::Vec<float, S> > reduced2;
    // SIFT_'s temporaries (keypoint lists, blurred images) were freed into
    // the allocator's heap, which keeps that space; return it to the system
    // before the reduction, the step's peak.
    malloc_trim(0);
    // Handed over, so that PCA frees them as soon as its samples hold them.
    PCA<S, 128>(std::move(sift1), std::move(sift2), reduced1, reduced2, 0);
    features1 = reduced1;
    features2 = reduced2;
    return true;
}
#endif

// Writes one output; prints the reason when it fails.
bool writeOutput(const std::string& name, const FileWriter& write)
{
    std::string reason;
    if (writeOutputFile(name, write, reason))
        return true;
    std::cout << "Error: could not write output file " << name << ": " << reason << "\n";
    return false;
}

// Computes what the named outputs need, then writes them in the order raw,
// filtered, matches: a run that fails while computing (out of memory)
// replaces no file. A failed output does not stop the others; returns
// whether all were written.
bool computeAndWrite(const Settings& settings, cv::Mat lab1, cv::Mat lab2, int method,
                     cv::Mat features1, cv::Mat features2)
{
    const std::unique_ptr<Nimbrel> nimbrel(
        new Nimbrel(lab1, lab2, static_cast<int>(settings.r.value),
                    static_cast<int>(settings.r2.value), method, features1, features2,
                    static_cast<int>(settings.k.value)));
    const cv::Mat2f raw = nimbrel->_fields[1];
    cv::Mat2f filtered;
    std::vector<float> matches;
    if (!settings.filteredName.empty() || !settings.matchName.empty())
        filtered = nimbrel->genFiltered(static_cast<float>(settings.epsilon),
                                        static_cast<float>(settings.s.value), 7);
    if (!settings.matchName.empty())
        matches = nimbrel->getEpicMatches(static_cast<int>(settings.e.value));

    bool allWritten = true;
    if (!settings.rawName.empty())
        allWritten = writeOutput(settings.rawName, [&raw](const std::string& file) {
            return saveNimbrel(raw, file);
        }) && allWritten;
    if (!settings.filteredName.empty())
        allWritten = writeOutput(settings.filteredName, [&filtered](const std::string& file) {
            return saveNimbrel(filtered, file);
        }) && allWritten;
    if (!settings.matchName.empty())
        allWritten = writeOutput(settings.matchName, [&matches](const std::string& file) {
            return saveMatches(matches, file);
        }) && allWritten;
    return allWritten;
}

// Reads and decodes one input file; prints why when it cannot.
bool readInput(const std::string& name, std::vector<unsigned char>& file, cv::Mat& lab)
{
    if (readFileBytes(name, file))
        lab = labImage(file);
    if (lab.empty()) {
        std::cout << kEmptyImageMessage << "\n";
        return false;
    }
    if (lab.rows > kMaxImageSide || lab.cols > kMaxImageSide) {
        std::cout << "Error: images wider or taller than " << kMaxImageSide
                  << " pixels are not supported (" << name << " is " << sizeText(lab) << ").\n";
        return false;
    }
    return true;
}

int run(int argc, char** argv)
{
    if (argc <= 2) {
        std::cout << "Not enough arguments.\n";
        writeHelp();
        return 1;
    }
    Settings settings;
    settings.image1 = argv[1];
    settings.image2 = argv[2];
    if (!parseOptions(argc, argv, settings))
        return 1;
    const bool defaultNames = useDefaultNamesIfNoneSet(settings);
    keepStandardOutputForData(settings);
    if (defaultNames)
        std::cout << "Warning: No output file was set thus the unfiltered and filtered Nimbrels "
                     "and the Epic matches are saved under predefined filenames."
                  << std::endl;
    if (!valuesInRange(settings))
        return 1;

    // Each file is read once; the SIFTFlow step decodes it again from these
    // bytes.
    std::vector<unsigned char> file1;
    std::vector<unsigned char> file2;
    cv::Mat lab1;
    cv::Mat lab2;
    if (!readInput(settings.image1, file1, lab1) || !readInput(settings.image2, file2, lab2))
        return 1;
#if !NIMBRELS_SIFTFLOW
    if (settings.siftFlow) {
        std::cout << "Error: compiled without SIFTFlow support!\n";
        return 1;
    }
#endif
    if (!runPossible(settings, lab1, lab2))
        return 1;

    cv::Mat features1;
    cv::Mat features2;
    int method = FlowMapProcessor::CENSUS;
#if NIMBRELS_SIFTFLOW
    if (settings.siftFlow) {
        if (!siftFlowFeatures(file1, file2, features1, features2))
            return 1;
        method = FlowMapProcessor::L2;
    }
#endif
    file1 = {};
    file2 = {};
    return computeAndWrite(settings, lab1, lab2, method, features1, features2) ? 0 : 1;
}

}  // namespace

// The program's own code throws no exception; what reaches here is OpenCV's
// or the standard library's (runFailure.h).
int main(int argc, char** argv)
{
    removeTemporaryFileOnSignals();
    reportFailuresOutsideTheRun();
    int status = 1;
    try {
        status = run(argc, argv);
    } catch (...) {
        std::cout << "Error: " << describeException(std::current_exception()) << "\n";
    }
    runOutcomeReported();
    std::cout.flush();
    return status;
}
