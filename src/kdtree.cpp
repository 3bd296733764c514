#include "kdtree.h"

#include <algorithm>
#include <cfloat>

#include <omp.h>

namespace {

// Nodes of at least this many positions build their children in parallel;
// below it a task would cost more than the work it moves.
const int kParallelBuild = 2048;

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
    std::nth_element(elementIDXs.begin() + left, elementIDXs.begin() + argMedian,
                     elementIDXs.begin() + right, compare);
    // The largest value left of the median (the median itself in a node of
    // one position): _split lies between the two sides.
    const int leftMedianIDx =
        argMedian > left
            ? *std::max_element(elementIDXs.begin() + left, elementIDXs.begin() + argMedian, compare)
            : elementIDXs[argMedian];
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
