// Image pairs of known motion for the tests and benchmarks.
//
// textured: a smooth random texture and a copy of it shifted by whole
// pixels, for the matcher of one scale level.
//
// synthetic: pairs with a known flow and occlusions, for the pipeline.
//
// A scene is a stack of textured layers: a background that covers the whole
// image and a few discs in front of it. Every layer moves rigidly from frame
// 1 to frame 2 (rotation and scale about a centre, then a translation), so
// the ground-truth flow of a pixel of frame 1 is the motion of the topmost
// layer there: smooth on the background, a different translation on every
// disc. A pixel of frame 1 is occluded when its target leaves the image or
// is covered by another layer in frame 2. The images are Lab, three float
// channels, as the command-line program prepares them.
#pragma once

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

namespace textured {

// Uniform noise on a lattice of about a third of the size, upsampled
// cubically: three float channels in [0, 100] whose census patches of a
// few pixels are distinctive.
cv::Mat texture(int rows, int cols, unsigned seed);

struct ShiftedPair {
    cv::Mat img1, img2;
    int dx, dy;  // image 2 shows image 1 moved by (dx, dy)
};

// Two rows x cols crops of one texture; |dx| and |dy| at most 8.
ShiftedPair shiftedPair(int rows, int cols, int dx, int dy, unsigned seed);

}  // namespace textured

namespace synthetic {

// Rigid motion of a layer: p2 = centre + scale * R(angle) (p1 - centre) + shift.
struct Motion {
    cv::Point2f centre;
    float scale;
    float angle;  // radians
    cv::Point2f shift;

    cv::Point2f apply(cv::Point2f p) const
    {
        const float c = scale * std::cos(angle), s = scale * std::sin(angle);
        const cv::Point2f d = p - centre;
        return centre + cv::Point2f(c * d.x - s * d.y, s * d.x + c * d.y) + shift;
    }
    cv::Point2f invert(cv::Point2f p2) const
    {
        const float c = std::cos(angle) / scale, s = std::sin(angle) / scale;
        const cv::Point2f d = p2 - shift - centre;
        return centre + cv::Point2f(c * d.x + s * d.y, -s * d.x + c * d.y);
    }
};

// A layer's shape in frame 1: the whole image (radius 0) or a disc.
struct Layer {
    cv::Point2f centre;
    float radius;
    Motion motion;

    bool covers(cv::Point2f p) const
    {
        const cv::Point2f d = p - centre;
        return radius <= 0 || d.x * d.x + d.y * d.y <= radius * radius;
    }
};

struct Pair {
    cv::Mat img1;       // CV_32FC3, Lab
    cv::Mat img2;       // CV_32FC3, Lab
    cv::Mat2f flow;     // ground truth of every pixel of img1
    cv::Mat1b visible;  // 255 where the target of img1's pixel is seen in img2
};

// Lab texture with structure at every scale from 1 to about 16 pixels, so
// that patches of any matching radius are distinctive.
cv::Mat texture(cv::Size size, uint64_t seed);

// Background plus three discs, scaled to the image size. Displacements are
// at least 30 pixels almost everywhere: the background moves by about
// (34, 10) with a slight zoom and rotation, the discs by 30 to 45 pixels in
// other directions.
std::vector<Layer> defaultScene(cv::Size size);

// Renders frame 1 and frame 2 of `layers` (back to front) with the ground
// truth. Each layer has a texture of its own, sampled bilinearly in frame 2.
Pair render(cv::Size size, const std::vector<Layer>& layers, uint64_t seed = 1);

Pair defaultPair(cv::Size size, uint64_t seed = 1);

}  // namespace synthetic
