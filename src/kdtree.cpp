#include "kdtree.h"

#include <algorithm>
#include <cfloat>

#include <omp.h>

namespace {

// Nodes of at least this many positions build their children in parallel;
// below it a task would cost more than the work it moves.
const int kParallelBuild = 2048;

// A descriptor index with the descriptor's value along the split dimension.
struct Keyed {
    float value;
    int index;
};

// Reorders positions [left, right) of `indices` by nth-element selection on
// their values along `dim` so that position `median` holds the value a full
// sort would put there; returns the index of the largest value before it
// (the first of equal ones), or the median's own in a range of one. The
// selection runs on a copy of the indices with their values: it makes the
// same comparisons and moves in the same order as on the indices with a
// comparator that looks the values up, so the indices end in the same
// order, but every value is read from the descriptors once per node
// rather than once per comparison.
int selectMedian(const std::vector<element<27> >& data, std::vector<int>& indices, int left,
                 int median, int right, int dim)
{
    // Most nodes are small and reuse one buffer per thread; a large range
    // gets a buffer of its own, freed on return, so that no thread keeps
    // one the size of the largest range it ever selected in.
    thread_local std::vector<Keyed> smallRanges;
    std::vector<Keyed> largeRange;
    const int n = right - left;
    std::vector<Keyed>& keyed = n < kParallelBuild ? smallRanges : largeRange;
    if ((int)keyed.size() < n)
        keyed.resize(n);
    for (int k = 0; k < n; ++k) {
        const int index = indices[left + k];
        keyed[k] = Keyed{data[index][dim], index};
    }
    auto byValue = [](const Keyed& a, const Keyed& b) { return a.value < b.value; };
    std::nth_element(keyed.begin(), keyed.begin() + (median - left), keyed.begin() + n, byValue);
    for (int k = 0; k < n; ++k)
        indices[left + k] = keyed[k].index;
    return median > left ? std::max_element(keyed.begin(), keyed.begin() + (median - left), byValue)->index
                         : keyed[median - left].index;
}

}  // namespace

void node::build(KdTree* tree, priorityNcube& cube, int left, int right)
{
    // A build started outside any parallel region gets a team of its own,
    // whose threads take the subtrees handed out below as tasks.
    if (omp_get_level() == 0 && right - left >= kParallelBuild) {
#pragma omp parallel
#pragma omp single
        build(tree, cube, left, right);
        return;
    }
    // The median and the invariants below read the range's descriptors.
    assert(left < right && "a kd-tree node needs at least one descriptor");
    const std::vector<element<27> >& elementData = tree->elementData;
    std::vector<int>& elementIDXs = tree->elementIDXs;
    _tree = tree;
    _begin = left;
    _end = right;
    _dim = (int16_t)cube.topDimension();
    const int d = _dim;

    // Orders descriptor indices by their value along the split dimension.
    auto compare = [&](int a, int b) { return elementData[a][d] < elementData[b][d]; };
    auto elementAt = [&](int position) { return elementData[elementIDXs[position]][d]; };

    const int argMedian = (left + right) / 2;
    // The largest value left of the median (the median itself in a node of
    // one position): _split lies between the two sides.
    const int leftMedianIDx = selectMedian(elementData, elementIDXs, left, argMedian, right, d);
    _split = (elementData[leftMedianIDx][d] + elementAt(argMedian)) * 0.5f;
    assert ( elementAt ( argMedian ) >= elementData[leftMedianIDx][_dim] );
    assert ( elementData[*std::max_element ( elementIDXs.begin() + left, elementIDXs.begin() +right,compare )][_dim]<= cube.getRight() );
    assert ( elementData[*std::min_element ( elementIDXs.begin() + left, elementIDXs.begin() +right,compare )][_dim]>= cube.getLeft() );

    if (right - left <= tree->maxLeafSize)
        return;

    // Both children's cells start as this cell; each then shrinks along d to
    // its side of the split and re-ranks d by the new side length.
    priorityNcube cubeRight = cube;
    cube._size[d].second = _split;
    cube._q.pop();
    cube._q.push(std::make_pair(cube._size[d].second - cube._size[d].first, d));
    cubeRight._size[d].first = _split;
    cubeRight._q.pop();
    cubeRight._q.push(std::make_pair(cubeRight._size[d].second - cubeRight._size[d].first, d));

    delete _l;
    _l = nullptr;
    delete _r;
    _r = nullptr;
    _l = new node;
    _r = new node;

    // The children touch disjoint data: their own position ranges, nodes
    // and cells, so they may be built at the same time. Large ones are: the
    // left child as a task of the team, the right one on this thread.
    if (right - left >= kParallelBuild) {
#pragma omp task shared(cube) firstprivate(tree, left, argMedian)
        _l->build(tree, cube, left, argMedian);
        _r->build(tree, cubeRight, argMedian, right);
#pragma omp taskwait
    } else {
        _l->build(tree, cube, left, argMedian);
        _r->build(tree, cubeRight, argMedian, right);
    }
}

std::pair<int, float> node::queryClosest(element<27>& query)
{
    int best = -1;
    float bestDistance = FLT_MAX;
    for (int position = _begin; position < _end; ++position) {
        const int index = _tree->elementIDXs[position];
        const element<27>& candidate = _tree->elementData[index];
        float distance = 0;
        for (int dim = 0; dim < 27; ++dim) {
            const float diff = query[dim] - candidate[dim];
            distance += diff * diff;
        }
        if (distance < bestDistance) {
            best = index;
            bestDistance = distance;
        }
    }
    return std::make_pair(best, bestDistance);
}
