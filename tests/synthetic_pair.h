// Synthetic image pairs with a known flow, for the pipeline's tests and
// benchmark.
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
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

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
inline cv::Mat texture(cv::Size size, uint64_t seed)
{
    cv::RNG rng(seed);
    cv::Mat rgb(size, CV_32FC3, cv::Scalar::all(0));
    float weight = 1.0f;
    for (double sigma = 1.0; sigma <= 16.0; sigma *= 2.0, weight *= 0.8f) {
        cv::Mat noise(size, CV_32FC3);
        rng.fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(-1), cv::Scalar::all(1));
        cv::GaussianBlur(noise, noise, cv::Size(), sigma, sigma, cv::BORDER_REFLECT);
        cv::normalize(noise.reshape(1), noise.reshape(1), -weight, weight, cv::NORM_MINMAX);
        rgb += noise;
    }
    cv::normalize(rgb.reshape(1), rgb.reshape(1), 0.0, 1.0, cv::NORM_MINMAX);
    cv::Mat lab;
    cv::cvtColor(rgb, lab, cv::COLOR_RGB2Lab);
    return lab;
}

// Background plus three discs, scaled to the image size. Displacements are
// at least 30 pixels almost everywhere: the background moves by about
// (34, 10) with a slight zoom and rotation, the discs by 30 to 45 pixels in
// other directions.
inline std::vector<Layer> defaultScene(cv::Size size)
{
    const float w = (float)size.width, h = (float)size.height;
    const cv::Point2f mid(w / 2, h / 2);
    const float r = 0.16f * std::min(w, h);
    return {
        {mid, 0.0f, {mid, 1.02f, 0.02f, {34.0f, 10.0f}}},
        {{0.30f * w, 0.35f * h}, r, {{0.30f * w, 0.35f * h}, 1.0f, 0.0f, {-30.0f, 24.0f}}},
        {{0.68f * w, 0.62f * h}, 1.2f * r, {{0.68f * w, 0.62f * h}, 1.0f, 0.0f, {26.0f, -34.0f}}},
        {{0.45f * w, 0.78f * h}, 0.8f * r, {{0.45f * w, 0.78f * h}, 1.0f, 0.0f, {40.0f, 20.0f}}},
    };
}

// Renders frame 1 and frame 2 of `layers` (back to front) with the ground
// truth. Each layer has a texture of its own, sampled bilinearly in frame 2.
inline Pair render(cv::Size size, const std::vector<Layer>& layers, uint64_t seed = 1)
{
    const int margin = 64 + (int)(0.1f * std::max(size.width, size.height));
    const cv::Size texSize(size.width + 2 * margin, size.height + 2 * margin);
    std::vector<cv::Mat> textures;
    for (size_t l = 0; l < layers.size(); ++l)
        textures.push_back(texture(texSize, seed * 1000 + l));

    Pair pair;
    pair.img1.create(size, CV_32FC3);
    pair.img2.create(size, CV_32FC3);
    pair.flow.create(size);
    pair.visible.create(size);
    cv::Mat1i top1(size, 0), top2(size, 0);
    for (int l = (int)layers.size() - 1; l >= 0; --l) {
        cv::Mat1f mapX(size), mapY(size);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                const cv::Point2f q = layers[l].motion.invert(cv::Point2f((float)x, (float)y));
                mapX(y, x) = q.x + (float)margin;
                mapY(y, x) = q.y + (float)margin;
            }
        cv::Mat warped;
        cv::remap(textures[l], warped, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REFLECT);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                const cv::Point2f p((float)x, (float)y);
                const cv::Point2f q(mapX(y, x) - (float)margin, mapY(y, x) - (float)margin);
                if (top1(y, x) == 0 && layers[l].covers(p)) {
                    top1(y, x) = l + 1;
                    pair.img1.at<cv::Vec3f>(y, x) = textures[l].at<cv::Vec3f>(y + margin, x + margin);
                    pair.flow(y, x) = layers[l].motion.apply(p) - p;
                }
                if (top2(y, x) == 0 && layers[l].covers(q)) {
                    top2(y, x) = l + 1;
                    pair.img2.at<cv::Vec3f>(y, x) = warped.at<cv::Vec3f>(y, x);
                }
            }
    }
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const int tx = (int)std::lround(x + pair.flow(y, x)[0]);
            const int ty = (int)std::lround(y + pair.flow(y, x)[1]);
            const bool inside = tx >= 0 && tx < size.width && ty >= 0 && ty < size.height;
            pair.visible(y, x) = inside && top2(ty, tx) == top1(y, x) ? 255 : 0;
        }
    return pair;
}

inline Pair defaultPair(cv::Size size, uint64_t seed = 1)
{
    return render(size, defaultScene(size), seed);
}

}  // namespace synthetic
