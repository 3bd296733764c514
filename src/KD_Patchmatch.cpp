#include "KD_Patchmatch.h"

#include <omp.h>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

// Team sizes of the sweeps and the random search. Both pass through the one
// critical section for every grid point, and with a fast matching cost a
// contended pass costs more than the work between passes: one thread each was
// fastest over the levels of a run (figures in bench/KD_Patchmatch_benchmark).
// A sweep's result does not depend on the count; a build may set other ones.
#ifndef NIMBRELS_SWEEP_THREADS
#define NIMBRELS_SWEEP_THREADS 1
#endif
#ifndef NIMBRELS_RANDOM_SEARCH_THREADS
#define NIMBRELS_RANDOM_SEARCH_THREADS 1
#endif

int teamSize(int fastest)
{
    return std::max(1, std::min(omp_get_max_threads(), fastest));
}

// Spin-wait hint for a thread that found no ready grid point: it waits a
// little, outside the lock, before it asks again, so that idle threads take
// fewer turns at the lock from the threads that release work.
inline void pauseBriefly(int rounds)
{
    for (int i = 0; i < rounds; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

// One 4-point Walsh-Hadamard butterfly over v[0], v[stride], v[2 stride],
// v[3 stride]: output k is the input weighted by the Walsh function of
// sequency k (++++, ++--, +--+, +-+-).
inline void butterfly(float* v, int stride)
{
    const float a0 = v[0], a1 = v[stride], a2 = v[2 * stride], a3 = v[3 * stride];
    const float s1 = a0 + a1, s2 = a2 + a3, d1 = a0 - a1, d2 = a2 - a3;
    v[0] = s1 + s2;
    v[stride] = s1 - s2;
    v[2 * stride] = d1 - d2;
    v[3 * stride] = d1 + d2;
}

// Sweep directions, indexed by _propagationCount % 4: the signs of the row
// and the column step. The first sweep enters at the top left and runs down
// and right, then up and left, up and right, down and left.
const int kDirections[4][2] = {{+1, +1}, {-1, -1}, {-1, +1}, {+1, -1}};

// First processed grid row (or column) of a sweep with signed step `s` over
// `n` rows: the second grid row seen from the sweep's entry side.
inline int startOf(int s, int n)
{
    return s > 0 ? s : ((n - 1) / s + 1) * s;
}

}  // namespace

// One candidate per grid point: its vector plus a random lattice offset.
void KD_Patchmatch::randomMove(float radius, int option, int step)
{
    // m offsets per axis on a lattice of 0.02 from -radius to +radius.
    const int m = (int)((radius + radius) * 50.0f + 1.0f);
    const int H = _img1.rows, W = _img1.cols;
    const int gridRows = (H + step - 1) / step;
    cv::Mat2f F = _flows[option];
#pragma omp parallel for schedule(static) num_threads(teamSize(NIMBRELS_RANDOM_SEARCH_THREADS))
    for (int g = 0; g < gridRows; ++g) {
        int y = g * step;
        for (int x = 0; x < W; x += step) {
            const float dx = (float)(fastrand() % m) * 0.02f - radius;
            const float dy = (float)(fastrand() % m) * 0.02f - radius;
            const cv::Vec2f f = F(y, x);
            noticeFlow(x, y, cv::Vec2f(dx + f[0], dy + f[1]));
        }
    }
}

void KD_Patchmatch::findAndCheckANN(int y, int x, const element<27>& query)
{
    element<27> q = query;
    const node* leaf = _kdTree.root.queryNode(q);
    for (int position = leaf->_begin; position < leaf->_end; ++position) {
        const element<27>& t = _kdTree.elementData[_kdTree.elementIDXs[position]];
        noticeFlow(x, y, cv::Vec2f((float)(t.x - x), (float)(t.y - y)));
    }
}

void KD_Patchmatch::propagate(int rowStep, int colStep, bool flag, int option)
{
    (void)flag;
    const int H = _img1.rows, W = _img1.cols;
    const int a = rowStep, b = colStep;
    assert(std::abs(a) < H && std::abs(b) < W &&
           "a propagation sweep needs at least two grid rows and two grid columns");
    const int startRow = startOf(a, H), startCol = startOf(b, W);

    // Dependency counters: a grid point is ready at 2. The start row and the
    // start column have one predecessor on the entry row or column, which is
    // never processed, and the start point has both there.
    cv::Mat1b c(H, W, (unsigned char)0);
    c.row(startRow).setTo(1);
    c.col(startCol).setTo(1);
    c(startRow, startCol) = 2;
    std::vector<std::pair<int, int> > pending(1, std::make_pair(startRow, startCol));
    pending.reserve(std::min(H / std::abs(a), W / std::abs(b)) + 2);
    bool finished = false;
    cv::Mat2f F = _flows[option];

#pragma omp parallel num_threads(teamSize(NIMBRELS_SWEEP_THREADS))
    {
        std::pair<int, int> pos(-1, -1);
        int idleRounds = 1;
        for (;;) {
            if (pos.first < 0) {
                bool leave = false;
#pragma omp critical
                {
                    if (!pending.empty()) {
                        pos = pending.back();
                        pending.pop_back();
                    } else {
                        leave = finished;
                    }
                }
                if (leave)
                    break;
                if (pos.first < 0) {
                    pauseBriefly(idleRounds);
                    idleRounds = std::min(2 * idleRounds, 64);
                    continue;
                }
                idleRounds = 1;
            }
            assert ( c ( pos.first,pos.second ) ==2 );
            c(pos.first, pos.second) = 3;
            int row = pos.first, col = pos.second;
            noticeFlow(col, row, F(row, col - b));
            noticeFlow(col, row, F(row - a, col));

            // Release the successors; a thread that releases both goes on
            // with the one below (or above), which it pushed last.
            const int nextCol = col + b, nextRow = row + a;
#pragma omp critical
            {
                bool successor = false;
                if (0 <= nextCol && nextCol < W) {
                    successor = true;
                    if (++c(row, nextCol) == 2)
                        pending.push_back(std::make_pair(row, nextCol));
                }
                if (0 <= nextRow && nextRow < H) {
                    successor = true;
                    if (++c(nextRow, col) == 2)
                        pending.push_back(std::make_pair(nextRow, col));
                }
                if (!successor)
                    finished = true;
                if (!pending.empty()) {
                    pos = pending.back();
                    pending.pop_back();
                } else {
                    pos = std::make_pair(-1, -1);
                }
            }
        }
    }
}

// The patch is summed into 4 x 4 bins per channel, and the 3 x 3 lowest-
// sequency coefficients of the bins' two-dimensional Walsh-Hadamard
// transform are kept channel by channel: value 9u + 3v + ch is the
// coefficient of vertical sequency u and horizontal v of channel ch.
element<27> KD_Patchmatch::calcElement(int y, int x, cv::Mat& padded)
{
    assert(padded.type() == CV_32FC3 && "descriptor images need three float channels");
    element<27> result;
    std::fill(result.data, result.data + 27, 0.0f);
    result.x = (int16_t)x;
    result.y = (int16_t)y;

    // Bin sums of the patch whose top-left corner is (y, x): patch row pr
    // goes to bin row 4 pr / P, patch column pc to bin column 4 pc / P, so
    // bin column j holds the patch columns from binStart[j] up to
    // binStart[j + 1]. Every bin adds its values in patch row order, each
    // row from the left.
    const int P = 2 * _kdPatchRadius + 1;
    int binStart[5];
    for (int j = 0; j <= 4; ++j)
        binStart[j] = (j * P + 3) / 4;
    float bins[4][4][3] = {};
    for (int pr = 0; pr < P; ++pr) {
        const float* row = padded.ptr<float>(y + pr) + 3 * x;
        float(&binRow)[4][3] = bins[4 * pr / P];
        for (int j = 0; j < 4; ++j) {
            float s0 = binRow[j][0], s1 = binRow[j][1], s2 = binRow[j][2];
            for (int pc = binStart[j]; pc < binStart[j + 1]; ++pc) {
                s0 += row[3 * pc];
                s1 += row[3 * pc + 1];
                s2 += row[3 * pc + 2];
            }
            binRow[j][0] = s0;
            binRow[j][1] = s1;
            binRow[j][2] = s2;
        }
    }

    // Transform along the bin rows, then along the bin columns: bins[u][v]
    // becomes the coefficient of vertical sequency u and horizontal v.
    for (int u = 0; u < 4; ++u)
        for (int ch = 0; ch < 3; ++ch)
            butterfly(&bins[u][0][ch], 3);
    for (int v = 0; v < 4; ++v)
        for (int ch = 0; ch < 3; ++ch)
            butterfly(&bins[0][v][ch], 12);

    // The lowest dim x dim sequencies of every channel.
    const int cn = padded.channels();
    const int dim = (int)std::sqrt((float)(27 / cn));
    assert ( dim <=4 );
    const int d = 27;
    int c = 0;
    for (int u = 0; u < dim; ++u)
        for (int v = 0; v < dim; ++v)
            for (int ch = 0; ch < cn; ++ch) {
                assert ( c<d );
                result.data[c++] = bins[u][v][ch];
            }
    return result;
}

void KD_Patchmatch::calculateANNFlow(int step)
{
    if (!_treeBuilt)
        createTree(cv::Mat_<unsigned char>(), _kdLeafSize);
    const int gridRows = (step + _img1.rows - 1) / step;
    const int W = _img1.cols;
#pragma omp parallel for schedule(static)
    for (int g = 0; g < gridRows; ++g) {
        const int y = g * step;
        for (int x = 0; x < W; x += step)
            findAndCheckANN(y, x, calcElement(y, x, _fromKDPadded));
    }
}

void KD_Patchmatch::autoPropagate(int iterations, bool flag, int lastOption, float radius,
                                  int step)
{
    if (iterations <= 0)
        return;
    for (int i = 0; i < iterations; ++i) {
        if (i > 0 && radius != 0 && lastOption >= 0)
            for (int o = 0; o <= lastOption; ++o)
                randomMove(radius, o, step);
        const int d = _propagationCount % 4;
        if (d < 0)
            assert ( 0 );
        for (int o = 0; o <= lastOption; ++o)
            propagate(kDirections[d][0] * step, kDirections[d][1] * step, flag, o);
        _propagationCount += 1;
    }
}

void KD_Patchmatch::createTree(cv::Mat_<unsigned char> mask, int leafSize)
{
    std::vector<element<27> >& elements = _kdTree.elementData;
    const bool everyPixel = mask.empty();
    const int rows = _img2.rows, cols = _img2.cols;
    // The descriptors of a block of rows are computed in parallel, a row per
    // buffer, and then appended on this thread in row-major order: the
    // element list is the same as from one sequential loop, while the
    // descriptors, most of the tree's cost, spread over all threads.
    const int kBlockRows = 64;
    std::vector<std::vector<element<27> > > blockRows(kBlockRows);
    // Reserved up front, so that no append under the lock reallocates.
    const int chosenPixels =
        everyPixel ? rows * cols : cv::countNonZero(mask(cv::Rect(0, 0, cols, rows)));
    elements.reserve(elements.size() + chosenPixels);
    for (int top = 0; top < rows; top += kBlockRows) {
        const int count = std::min(kBlockRows, rows - top);
#pragma omp parallel for schedule(static)
        for (int k = 0; k < count; ++k) {
            const int i = top + k;
            std::vector<element<27> >& chosen = blockRows[k];
            chosen.clear();
            for (int j = 0; j < cols; ++j)
                if (everyPixel || mask(i, j))
                    chosen.push_back(calcElement(i, j, _toKDPadded));
        }
        for (int k = 0; k < count; ++k)
            for (const element<27>& e : blockRows[k]) {
#pragma omp critical
                elements.push_back(e);
            }
    }

    _kdTree.maxLeafSize = leafSize;
    const int n = (int)elements.size();
    _kdTree.elementIDXs.resize(n);
    for (int k = 0; k < n; ++k)
        _kdTree.elementIDXs[k] = k;

    // The root cell bounds the descriptors exactly; dimension d enters it as
    // dimension d.
    priorityNcube cube;
    for (int dim = 0; dim < 27; ++dim) {
        float lo = FLT_MAX, hi = -FLT_MAX;
        for (const element<27>& e : elements) {
            lo = std::min(lo, e[dim]);
            hi = std::max(hi, e[dim]);
        }
        cube.addDimension(hi - lo, lo, hi);
    }
    _kdTree.root.build(&_kdTree, cube, 0, n);
}

int fastrand()
{
    static int g_seed = 347832838;
    int result;
#pragma omp critical
    {
        g_seed = (int)((unsigned)g_seed * 214013u + 2531011u);
        result = (g_seed >> 16) & 0x7FFF;
    }
    return result;
}
