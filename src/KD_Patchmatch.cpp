#include "KD_Patchmatch.h"

#include <omp.h>
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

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

// Runs `work` on the OpenMP team: outside a parallel region in a region of
// its own, on one thread of it, while the others take the tasks `work`
// creates; inside one, on the calling thread, so that the passes of a level
// share one region. Waiting for tasks (rather than for every thread at a
// barrier) keeps a pass from waiting for threads that other programs on
// the machine hold off their cores.
template <typename Work>
void onTeam(const Work& work)
{
    if (omp_get_level() == 0) {
#pragma omp parallel
#pragma omp single
        work();
    } else {
        work();
    }
}

// Calls body(k) for k = 0 .. n - 1 as tasks of `grain` calls each, on the
// team (see onTeam); returns when all are done.
template <typename Body>
void forEachOnTeam(int n, int grain, const Body& body)
{
    const Body* calls = &body;
    onTeam([=] {
#pragma omp taskloop grainsize(grain) firstprivate(calls)
        for (int k = 0; k < n; ++k)
            (*calls)(k);
    });
}

// The generator's recurrence, state = state x kMultiplier + kIncrement
// modulo 2^32, and the draw each new state gives.
const uint32_t kMultiplier = 214013u;
const uint32_t kIncrement = 2531011u;

inline int drawOf(uint32_t state)
{
    return (int)((state >> 16) & 0x7FFFu);
}

// The state `count` steps after `state`: the recurrence composed with
// itself by repeated squaring, in modulo 2^32 arithmetic like the steps.
uint32_t advanced(uint32_t state, uint64_t count)
{
    uint32_t mul = 1u, add = 0u;                       // the steps taken so far
    uint32_t stepMul = kMultiplier, stepAdd = kIncrement;  // 2^k steps
    for (; count > 0; count >>= 1) {
        if (count & 1u) {
            mul *= stepMul;
            add = add * stepMul + stepAdd;
        }
        stepAdd = (stepMul + 1u) * stepAdd;
        stepMul *= stepMul;
    }
    return state * mul + add;
}

// Takes the next `count` draws of the process-wide generator: returns the
// state before them and leaves the generator after them, in one pass
// through the unnamed critical section that guards its state. The draws
// themselves are then computed from the returned state, by any thread.
uint32_t reserveDraws(uint64_t count)
{
    static int g_seed = 347832838;
    uint32_t before;
#pragma omp critical
    {
        before = (uint32_t)g_seed;
        g_seed = (int)advanced(before, count);
    }
    return before;
}

}  // namespace

// One candidate per grid point: its vector plus a random lattice offset.
// The pass takes two draws per grid point, dx before dy, in row-major
// order of the grid points: the order in which one thread would draw them
// point by point. All of them are reserved at once, and every grid row
// computes its own from the state its first draw follows, so the result
// is the same with any number of threads.
void KD_Patchmatch::randomMove(float radius, int option, int step)
{
    // m offsets per axis on a lattice of 0.02 from -radius to +radius.
    const int m = (int)((radius + radius) * 50.0f + 1.0f);
    const int H = _img1.rows, W = _img1.cols;
    const int gridRows = (H + step - 1) / step;
    const int gridCols = (W + step - 1) / step;
    const uint64_t drawsPerRow = 2 * (uint64_t)gridCols;
    const uint32_t first = reserveDraws(drawsPerRow * gridRows);
    cv::Mat2f F = _flows[option];
    forEachOnTeam(gridRows, 4, [&](int g) {
        int y = g * step;
        uint32_t state = advanced(first, drawsPerRow * g);
        for (int x = 0; x < W; x += step) {
            state = state * kMultiplier + kIncrement;
            const float dx = (float)(drawOf(state) % m) * 0.02f - radius;
            state = state * kMultiplier + kIncrement;
            const float dy = (float)(drawOf(state) % m) * 0.02f - radius;
            const cv::Vec2f f = F(y, x);
            noticeFlow(x, y, cv::Vec2f(dx + f[0], dy + f[1]));
        }
    });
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

namespace {

// A sweep's processed grid points in tiles of kTileRows x kTileCols points.
// A tile runs once its upper and its left neighbour tile (in the sweep's
// direction) are done, and then its points one after the other in the
// sequential order, so every point still runs after its two predecessors.
// Small tiles keep enough of them ready on the coarse levels (the step-8
// grid of a 1024 x 436 image has 54 x 127 points).
const int kTileRows = 4;
const int kTileCols = 8;

// The shared state of one sweep. Processed grid row i (0, 1, ... in the
// sweep's direction) is image row startRow + i x a, processed grid column
// j image column startCol + j x b.
class TiledSweep {
public:
    TiledSweep(KD_Patchmatch& matcher, cv::Mat2f flow, int a, int b, int startRow, int startCol,
               int processedRows, int processedCols)
        : _matcher(matcher), _flow(flow), _a(a), _b(b), _startRow(startRow), _startCol(startCol),
          _rows(processedRows), _cols(processedCols),
          _tileRows((processedRows + kTileRows - 1) / kTileRows),
          _tileCols((processedCols + kTileCols - 1) / kTileCols),
          _counters(_tileRows * _tileCols)
    {
        // Dependency counters: a tile is ready at 2. The tiles of the first
        // tile row and column have one neighbour beyond the sweep's start,
        // the first tile both.
        for (int ti = 0; ti < _tileRows; ++ti)
            for (int tj = 0; tj < _tileCols; ++tj)
                _counters[ti * _tileCols + tj].store((ti == 0) + (tj == 0), std::memory_order_relaxed);
    }

    // Runs the sweep on the team (see onTeam); returns when every tile is
    // done.
    void run()
    {
        onTeam([this] {
#pragma omp taskgroup
            runFrom(std::make_pair(0, 0));
        });
    }

private:
    // Counter of tile (ti, tj); 0 or 1: waiting, 2: ready, 3: taken.
    int c(int ti, int tj) const { return _counters[ti * _tileCols + tj].load(std::memory_order_acquire); }

    // One predecessor of tile (ti, tj) is done; true when that made it ready.
    bool release(int ti, int tj)
    {
        return _counters[ti * _tileCols + tj].fetch_add(1, std::memory_order_acq_rel) + 1 == 2;
    }

    // Runs tile pos and then, as long as the tiles it makes ready allow,
    // the next ones: of two, this thread goes on with the lower one and
    // hands the right one to the team as a task.
    void runFrom(std::pair<int, int> pos)
    {
        for (;;) {
            assert ( c ( pos.first,pos.second ) ==2 );
            _counters[pos.first * _tileCols + pos.second].store(3, std::memory_order_relaxed);
            runTile(pos.first, pos.second);
            const bool right = pos.second + 1 < _tileCols && release(pos.first, pos.second + 1);
            const bool lower = pos.first + 1 < _tileRows && release(pos.first + 1, pos.second);
            if (right && lower) {
                const std::pair<int, int> next(pos.first, pos.second + 1);
#pragma omp task firstprivate(next)
                runFrom(next);
            }
            if (lower)
                pos.first += 1;
            else if (right)
                pos.second += 1;
            else
                return;
        }
    }

    // The tile's points in the sequential order: each offered the vector of
    // its predecessor along the row, then of the one along the column.
    void runTile(int ti, int tj)
    {
        const int iEnd = std::min(_rows, (ti + 1) * kTileRows);
        const int jEnd = std::min(_cols, (tj + 1) * kTileCols);
        for (int i = ti * kTileRows; i < iEnd; ++i) {
            int row = _startRow + i * _a;
            for (int j = tj * kTileCols; j < jEnd; ++j) {
                int col = _startCol + j * _b;
                _matcher.noticeFlow(col, row, _flow(row, col - _b));
                _matcher.noticeFlow(col, row, _flow(row - _a, col));
            }
        }
    }

    KD_Patchmatch& _matcher;
    cv::Mat2f _flow;
    const int _a, _b, _startRow, _startCol, _rows, _cols, _tileRows, _tileCols;
    std::vector<std::atomic<int> > _counters;
};

}  // namespace

void KD_Patchmatch::propagate(int rowStep, int colStep, bool flag, int option)
{
    (void)flag;
    const int H = _img1.rows, W = _img1.cols;
    const int a = rowStep, b = colStep;
    assert(std::abs(a) < H && std::abs(b) < W &&
           "a propagation sweep needs at least two grid rows and two grid columns");
    // Every grid row but the entry row is processed, and likewise columns.
    const int gridRows = (H - 1) / std::abs(a) + 1, gridCols = (W - 1) / std::abs(b) + 1;
    TiledSweep sweep(*this, _flows[option], a, b, startOf(a, H), startOf(b, W), gridRows - 1,
                     gridCols - 1);
    sweep.run();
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
    forEachOnTeam(gridRows, 4, [&](int g) {
        const int y = g * step;
        for (int x = 0; x < W; x += step)
            findAndCheckANN(y, x, calcElement(y, x, _fromKDPadded));
    });
}

void KD_Patchmatch::autoPropagate(int iterations, bool flag, int lastOption, float radius,
                                  int step)
{
    if (iterations <= 0)
        return;
    // The count only grows, so only the first iteration can meet a negative
    // remainder, before any pass.
    if (_propagationCount % 4 < 0)
        assert ( 0 );
    // All passes in one parallel region; each still ends before the next.
    onTeam([&] {
        for (int i = 0; i < iterations; ++i) {
            if (i > 0 && radius != 0 && lastOption >= 0)
                for (int o = 0; o <= lastOption; ++o)
                    randomMove(radius, o, step);
            const int d = _propagationCount % 4;
            for (int o = 0; o <= lastOption; ++o)
                propagate(kDirections[d][0] * step, kDirections[d][1] * step, flag, o);
            _propagationCount += 1;
        }
    });
}

namespace {

// Smallest and largest value along every dimension; the running values
// start at FLT_MAX and -FLT_MAX and keep the first of equal ones, so
// bounds of consecutive parts combined in their order are those of one
// running pass over the whole.
struct Bounds {
    float lo[27], hi[27];

    Bounds()
    {
        std::fill(lo, lo + 27, FLT_MAX);
        std::fill(hi, hi + 27, -FLT_MAX);
    }

    void add(const element<27>& e)
    {
        for (int d = 0; d < 27; ++d) {
            lo[d] = std::min(lo[d], e[d]);
            hi[d] = std::max(hi[d], e[d]);
        }
    }

    void add(const Bounds& part)
    {
        for (int d = 0; d < 27; ++d) {
            lo[d] = std::min(lo[d], part.lo[d]);
            hi[d] = std::max(hi[d], part.hi[d]);
        }
    }
};

}  // namespace

void KD_Patchmatch::createTree(cv::Mat_<unsigned char> mask, int leafSize)
{
    std::vector<element<27> >& elements = _kdTree.elementData;
    const bool everyPixel = mask.empty();
    const int rows = _img2.rows, cols = _img2.cols;
    // Bounds of the descriptors that earlier calls appended.
    Bounds bounds;
    for (const element<27>& e : elements)
        bounds.add(e);
    // The descriptors go to the end of the element list in row-major order
    // of their pixels, as from one sequential loop: row i's first one to
    // position first[i]. The rows are then described in parallel, each
    // into its own positions and with bounds of its own.
    std::vector<size_t> first(rows + 1, elements.size());
    for (int i = 0; i < rows; ++i)
        first[i + 1] = first[i] + (everyPixel ? cols : cv::countNonZero(mask.row(i).colRange(0, cols)));
    elements.resize(first[rows]);
    std::vector<Bounds> rowBounds(rows);
    forEachOnTeam(rows, 4, [&](int i) {
        element<27>* next = elements.data() + first[i];
        for (int j = 0; j < cols; ++j)
            if (everyPixel || mask(i, j)) {
                *next = calcElement(i, j, _toKDPadded);
                rowBounds[i].add(*next++);
            }
    });
    for (const Bounds& row : rowBounds)
        bounds.add(row);

    _kdTree.maxLeafSize = leafSize;
    const int n = (int)elements.size();
    _kdTree.elementIDXs.resize(n);
    for (int k = 0; k < n; ++k)
        _kdTree.elementIDXs[k] = k;

    // The root cell bounds the descriptors exactly; dimension d enters it as
    // dimension d.
    priorityNcube cube;
    for (int dim = 0; dim < 27; ++dim)
        cube.addDimension(bounds.hi[dim] - bounds.lo[dim], bounds.lo[dim], bounds.hi[dim]);
    _kdTree.root.build(&_kdTree, cube, 0, n);
}

int fastrand()
{
    return drawOf(reserveDraws(1) * kMultiplier + kIncrement);
}
