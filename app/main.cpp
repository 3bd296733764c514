// The command-line program: reads two images and the options, computes the
// raw flow map and, when wanted, the filtered flow map and the sparse
// matches, and writes them as flow files and a match file.
//
// Built three times from this unit: with SIFTFlow support and S = 30
// (NIMBRELS_SIFTFLOW=1, NIMBRELS_S=30), with S = 3, and without SIFTFlow
// support (NIMBRELS_SIFTFLOW=0), in which -SIFTFlow is refused.
//
// Exit status 0 when the run did its job, 1 otherwise. Every refusal is
// one line on standard output, given before the flow computation wherever
// it can be known by then.
#include "Nimbrel.h"
#include "flowMapProcessor.h"
#include "outputFile.h"
#include "tools.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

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

// The run settings, set to their defaults; an empty output name is unset.
struct Settings {
    std::string image1;
    std::string image2;
    int r = 6;
    int r2 = 5;
    int k = 3;
    int e = 4;
    int s = 50;
    float epsilon = 5;
    bool siftFlow = false;
    std::string rawName;       // -ouff
    std::string filteredName;  // -offf
    std::string matchName;     // -osm
};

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

int* intSetting(Settings& settings, const std::string& option)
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

// Reads the options from argv[3] on. Every option but -SIFTFlow takes the
// next argument as its value, whatever it looks like; integers are read as
// strtol reads them (leading digits, 0 without), epsilon as strtod; the last
// occurrence wins. On an unknown argument or a missing value, prints the
// reason and the usage text and returns false.
bool parseOptions(int argc, char** argv, Settings& settings)
{
    for (int i = 3; i < argc;) {
        const std::string option = argv[i];
        if (option == "-SIFTFlow") {
            settings.siftFlow = true;
            ++i;
            continue;
        }
        int* number = intSetting(settings, option);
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
            *number = static_cast<int>(std::strtol(value, nullptr, 10));
        else if (name != nullptr)
            *name = value;
        else
            settings.epsilon = static_cast<float>(std::strtod(value, nullptr));
        i += 2;
    }
    return true;
}

// Without any output name, all three outputs go beside the first image,
// under its name as typed plus a suffix.
void useDefaultNamesIfNoneSet(Settings& settings)
{
    if (!settings.rawName.empty() || !settings.filteredName.empty() ||
        !settings.matchName.empty())
        return;
    std::cout << "Warning: No output file was set thus the unfiltered and filtered Nimbrels and "
                 "the Epic matches are saved under predefined filenames."
              << std::endl;
    settings.matchName = settings.image1 + ".match";
    settings.rawName = settings.image1 + "_unfiltered.flo";
    settings.filteredName = settings.image1 + "_filtered.flo";
}

// The Lab image of a file: read in colour (stored blue, green, red), scaled
// to 0..1 and converted with the RGB-to-Lab code, so the stored blue is
// taken as red. Empty when the file cannot be read or decoded.
cv::Mat labImage(const std::string& fileName)
{
    cv::Mat image = cv::imread(fileName, cv::IMREAD_COLOR);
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

bool outputsWritable(const Settings& settings)
{
    for (const std::string* name :
         {&settings.rawName, &settings.filteredName, &settings.matchName}) {
        std::string reason;
        if (!name->empty() && !outputFileWritable(*name, reason)) {
            std::cout << "Error: cannot write output file " << *name << ": " << reason << "\n";
            return false;
        }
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
    if (settings.r < 0 || settings.r2 < 0) {
        std::cout << "Error: r and r2 must be at least 0 (r = " << settings.r
                  << ", r2 = " << settings.r2 << ").\n";
        return false;
    }
    // Every scale level needs at least two grid rows and two grid columns.
    const int k = settings.k;
    if (k < 0 || k > 30 || (1 << k) >= lab1.rows || (1 << k) >= lab1.cols) {
        std::cout << "Error: k must lie between 0 and 30 with 2^k smaller than both image sides ("
                  << sizeText(lab1) << "), got k = " << k << ".\n";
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
    return outputsWritable(settings);
}

#if NIMBRELS_SIFTFLOW
// The SIFTFlow feature images: dense SIFT of both files read again in grey,
// reduced by one joint principal component analysis to S channels.
bool siftFlowFeatures(const Settings& settings, const cv::Size& labSize, cv::Mat& features1,
                      cv::Mat& features2)
{
    const cv::Mat_<unsigned char> grey1 = cv::imread(settings.image1, cv::IMREAD_GRAYSCALE);
    if (grey1.empty()) {
        std::cout << kEmptyImageMessage << "\n";
        return false;
    }
    const cv::Mat_<unsigned char> grey2 = cv::imread(settings.image2, cv::IMREAD_GRAYSCALE);
    if (grey2.empty()) {
        std::cout << kEmptyImageMessage << "\n";
        return false;
    }
    // The files are read a second time; one that changed in between must
    // not reach the reduction, which lays both images out with one size.
    if (grey1.size() != labSize || grey2.size() != labSize) {
        std::cout << "Error: the input images changed while they were read.\n";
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

// Computes what the named outputs need and writes them in the order raw,
// filtered, matches. A failed output does not stop the others; returns
// whether all were written.
bool computeAndWrite(const Settings& settings, cv::Mat lab1, cv::Mat lab2, int method,
                     cv::Mat features1, cv::Mat features2)
{
    const std::unique_ptr<Nimbrel> nimbrel(new Nimbrel(lab1, lab2, settings.r, settings.r2,
                                                       method, features1, features2, settings.k));
    bool allWritten = true;
    if (!settings.rawName.empty()) {
        const cv::Mat2f raw = nimbrel->_fields[1];
        allWritten = writeOutput(settings.rawName, [&raw](const std::string& file) {
            return saveNimbrel(raw, file);
        }) && allWritten;
    }
    if (settings.filteredName.empty() && settings.matchName.empty())
        return allWritten;

    const cv::Mat2f filtered =
        nimbrel->genFiltered(settings.epsilon, static_cast<float>(settings.s), 7);
    if (!settings.filteredName.empty())
        allWritten = writeOutput(settings.filteredName, [&filtered](const std::string& file) {
            return saveNimbrel(filtered, file);
        }) && allWritten;
    if (!settings.matchName.empty()) {
        const std::vector<float> matches = nimbrel->getEpicMatches(settings.e);
        allWritten = writeOutput(settings.matchName, [&matches](const std::string& file) {
            return saveMatches(matches, file);
        }) && allWritten;
    }
    return allWritten;
}

}  // namespace

int main(int argc, char** argv)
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
    useDefaultNamesIfNoneSet(settings);

    const cv::Mat lab1 = labImage(settings.image1);
    if (lab1.empty()) {
        std::cout << kEmptyImageMessage << "\n";
        return 1;
    }
    const cv::Mat lab2 = labImage(settings.image2);
    if (lab2.empty()) {
        std::cout << kEmptyImageMessage << "\n";
        return 1;
    }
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
        if (!siftFlowFeatures(settings, lab1.size(), features1, features2))
            return 1;
        method = FlowMapProcessor::L2;
    }
#endif
    return computeAndWrite(settings, lab1, lab2, method, features1, features2) ? 0 : 1;
}
