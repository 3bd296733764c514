/*
 * Builds image pairs whose motion is known in advance. The textured half cuts two offset windows
 * out of one noise texture. The synthetic half gives each layer its own texture, and render lets
 * the frontmost layer covering a pixel claim it in each frame, then derives visibility from the
 * two claim maps. Random numbers come from generators seeded by the arguments, so a pair can be
 * reproduced.
 */
#include "support/pairs.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace textured {

cv::Mat texture(int rows, int cols, unsigned seed)
{
    cv::Mat coarse(rows / 3 + 2, cols / 3 + 2, CV_32FC3);
    cv::RNG rng(seed);
    rng.fill(coarse, cv::RNG::UNIFORM, 0.0, 100.0);
    cv::Mat fine;
    cv::resize(coarse, fine, cv::Size(cols, rows), 0, 0, cv::INTER_CUBIC);
    return fine;
}

ShiftedPair shiftedPair(int rows, int cols, int dx, int dy, unsigned seed)
{
    const int margin = 8;
    const cv::Mat big = texture(rows + 2 * margin, cols + 2 * margin, seed);
    ShiftedPair pair;
    pair.img1 = big(cv::Rect(margin, margin, cols, rows)).clone();
    // Subtracting the shift moves the content forward: texture point margin + x sits at x in img1
    // and at x + dx in img2. A shift of 8 puts the window at 0; with 9 it would leave the texture
    // and the crop would fail.
    pair.img2 = big(cv::Rect(margin - dx, margin - dy, cols, rows)).clone();
    pair.dx = dx;
    pair.dy = dy;
    return pair;
}

}  // namespace textured

namespace synthetic {

cv::Mat texture(cv::Size size, uint64_t seed)
{
    cv::RNG rng(seed);
    cv::Mat rgb(size, CV_32FC3, cv::Scalar::all(0));
    float weight = 1.0f;
    for (double sigma = 1.0; sigma <= 16.0; sigma *= 2.0, weight *= 0.8f) {
        cv::Mat noise(size, CV_32FC3);
        rng.fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(-1), cv::Scalar::all(1));
        cv::GaussianBlur(noise, noise, cv::Size(), sigma, sigma, cv::BORDER_REFLECT);
        // Blurring flattens the noise more as sigma grows, so each octave is stretched back to its
        // weight: 1, 0.8, 0.64 and so on. NORM_MINMAX needs a single channel; reshape(1) gives
        // such a view of the same data.
        cv::normalize(noise.reshape(1), noise.reshape(1), -weight, weight, cv::NORM_MINMAX);
        rgb += noise;
    }
    // The Lab conversion of float images expects RGB in [0, 1].
    cv::normalize(rgb.reshape(1), rgb.reshape(1), 0.0, 1.0, cv::NORM_MINMAX);
    cv::Mat lab;
    cv::cvtColor(rgb, lab, cv::COLOR_RGB2Lab);
    return lab;
}

std::vector<Layer> defaultScene(cv::Size size)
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

Pair render(cv::Size size, const std::vector<Layer>& layers, uint64_t seed)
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
    // 0 means unclaimed, so layer l is stored as l + 1. The list must hold a layer covering the
    // whole frame, since flow is written only where a layer claims the pixel.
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
                // Layer shapes are defined in frame 1, so a frame 2 pixel is tested at the place
                // it came from.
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
            // `inside` is tested first because it guards the read of top2. A target at x = 43.6 is
            // looked up at column 44.
            pair.visible(y, x) = inside && top2(ty, tx) == top1(y, x) ? 255 : 0;
        }
    return pair;
}

Pair defaultPair(cv::Size size, uint64_t seed)
{
    return render(size, defaultScene(size), seed);
}

}  // namespace synthetic
