// Tests of the kd-tree: the shape of small trees (leaf sizes, split values,
// the direction of ties, the order in which dimensions are split), the
// structural invariants of a larger random tree, the exact tree against a
// plain reference build, rebuilding, queryClosest against a brute-force
// scan, and the assertion of a query on an unbuilt tree (through the helper
// program).
#include "kdtree.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using Descriptor = element<27>;

// A descriptor with `value` along dimension `dim` and 0 elsewhere.
Descriptor along(int dim, float value)
{
    Descriptor e = {};
    e[dim] = value;
    return e;
}

// Builds the tree over all its descriptors in the documented calling order,
// with a root cell that bounds them exactly.
void build(KdTree& tree, int leafSize)
{
    const int n = (int)tree.elementData.size();
    tree.maxLeafSize = leafSize;
    tree.elementIDXs.resize(n);
    std::iota(tree.elementIDXs.begin(), tree.elementIDXs.end(), 0);
    priorityNcube cube;
    for (int d = 0; d < 27; ++d) {
        float lo = FLT_MAX, hi = -FLT_MAX;
        for (const Descriptor& e : tree.elementData) {
            lo = std::min(lo, e[d]);
            hi = std::max(hi, e[d]);
        }
        cube.addDimension(hi - lo, lo, hi);
    }
    tree.root.build(&tree, cube, 0, n);
}

void buildAlong(KdTree& tree, int dim, const std::vector<float>& values, int leafSize)
{
    for (float v : values)
        tree.elementData.push_back(along(dim, v));
    build(tree, leafSize);
}

void collectLeaves(node* n, std::vector<node*>& leaves)
{
    if (!n->_r) {
        leaves.push_back(n);
        return;
    }
    collectLeaves(n->_l, leaves);
    collectLeaves(n->_r, leaves);
}

// Values along `dim` of the descriptors in a node's range.
std::vector<float> valuesOf(const KdTree& tree, const node* n, int dim)
{
    std::vector<float> values;
    for (int p = n->_begin; p < n->_end; ++p)
        values.push_back(tree.elementData[tree.elementIDXs[p]][dim]);
    return values;
}

bool holds(const std::vector<float>& values, float v)
{
    return std::find(values.begin(), values.end(), v) != values.end();
}

// Every node of the subtree: it is built for `tree`, has two children or
// none, its children's ranges split its own, and the values along its
// split dimension are at most _split on the left and at least _split on the
// right. Leaves hold between minLeaf and maxLeaf positions.
void checkSubtree(const KdTree& tree, const node* n, int minLeaf, int maxLeaf)
{
    ASSERT_EQ(n->_tree, &tree);
    ASSERT_EQ(n->_l == nullptr, n->_r == nullptr);
    if (!n->_l) {
        EXPECT_GE(n->_end - n->_begin, minLeaf);
        EXPECT_LE(n->_end - n->_begin, maxLeaf);
        return;
    }
    ASSERT_EQ(n->_l->_begin, n->_begin);
    ASSERT_EQ(n->_l->_end, n->_r->_begin);
    ASSERT_EQ(n->_r->_end, n->_end);
    EXPECT_EQ(n->_l->_end, (n->_begin + n->_end) / 2);
    for (float v : valuesOf(tree, n->_l, n->_dim))
        EXPECT_LE(v, n->_split);
    for (float v : valuesOf(tree, n->_r, n->_dim))
        EXPECT_GE(v, n->_split);
    checkSubtree(tree, n->_l, minLeaf, maxLeaf);
    checkSubtree(tree, n->_r, minLeaf, maxLeaf);
}

TEST(KdTree, FewDescriptorsMakeTheRootTheOnlyLeaf)
{
    struct Case {
        std::vector<float> values;  // along dimension 7
        int leafSize;
        int dim;                    // expected split dimension
        float split;
    };
    const Case cases[] = {
        // Sorted 1 .. 5: the median position holds 3, the largest value left
        // of it is 2.
        {{5, 1, 4, 2, 3}, 8, 7, 2.5f},
        {{3, 1, 2, 4}, 4, 7, 2.5f},
        // One descriptor: every side has length 0, so the largest index wins,
        // and the split is the value itself.
        {{0}, 8, 26, 0.0f},
    };
    for (const Case& c : cases) {
        KdTree tree;
        buildAlong(tree, 7, c.values, c.leafSize);
        const int n = (int)c.values.size();
        EXPECT_EQ(tree.root._l, nullptr);
        EXPECT_EQ(tree.root._r, nullptr);
        EXPECT_EQ(tree.root._begin, 0);
        EXPECT_EQ(tree.root._end, n);
        EXPECT_EQ(tree.root._dim, c.dim) << n << " descriptors";
        EXPECT_EQ(tree.root._split, c.split) << n << " descriptors";
        for (float q : {-100.0f, 2.5f, 100.0f}) {
            Descriptor query = along(7, q);
            EXPECT_EQ(tree.root.queryNode(query), &tree.root);
        }
    }
}

TEST(KdTree, NineDescriptorsSplitIntoFourAndFive)
{
    KdTree tree;
    buildAlong(tree, 3, {8, 0, 7, 1, 6, 2, 5, 3, 4}, 8);
    node* l = tree.root._l;
    node* r = tree.root._r;
    ASSERT_NE(l, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tree.root._dim, 3);
    EXPECT_EQ(tree.root._split, 3.5f);
    EXPECT_EQ(l->_begin, 0);
    EXPECT_EQ(l->_end, 4);
    EXPECT_EQ(r->_begin, 4);
    EXPECT_EQ(r->_end, 9);
    EXPECT_EQ(l->_l, nullptr);
    EXPECT_EQ(r->_l, nullptr);
    std::vector<float> left = valuesOf(tree, l, 3), right = valuesOf(tree, r, 3);
    std::sort(left.begin(), left.end());
    std::sort(right.begin(), right.end());
    EXPECT_EQ(left, (std::vector<float>{0, 1, 2, 3}));
    EXPECT_EQ(right, (std::vector<float>{4, 5, 6, 7, 8}));
}

// A query value equal to a split goes right; one just below it goes left,
// whatever the leaf size below the root.
TEST(KdTree, QueryEqualToTheSplitGoesRight)
{
    for (int leafSize : {1, 2, 3}) {
        KdTree tree;
        buildAlong(tree, 0, {4, 2, 1, 3}, leafSize);
        ASSERT_NE(tree.root._r, nullptr) << "leaf size " << leafSize;
        EXPECT_EQ(tree.root._split, 2.5f);
        Descriptor atSplit = along(0, 2.5f), below = along(0, 2.4f);
        const std::vector<float> rightLeaf = valuesOf(tree, tree.root.queryNode(atSplit), 0);
        const std::vector<float> leftLeaf = valuesOf(tree, tree.root.queryNode(below), 0);
        EXPECT_TRUE(holds(rightLeaf, 3) && !holds(rightLeaf, 2)) << "leaf size " << leafSize;
        EXPECT_TRUE(holds(leftLeaf, 2) && !holds(leftLeaf, 3)) << "leaf size " << leafSize;
    }
    // Ties at the median: the split equals the tied value, and a query of
    // that value goes right.
    KdTree tree;
    buildAlong(tree, 0, {2, 1, 2, 2, 3, 2}, 2);
    EXPECT_EQ(tree.root._split, 2.0f);
    Descriptor tied = along(0, 2.0f);
    node* leaf = tree.root.queryNode(tied);
    EXPECT_GE(leaf->_begin, tree.root._r->_begin);
}

// The root splits the dimension with the longest side, and of equal sides
// the one with the larger index; each child then re-ranks the split
// dimension by its halved side.
TEST(KdTree, SplitDimensionFollowsTheLongestSide)
{
    struct Case {
        float sideOf3, sideOf10;
        int rootDim, childDim;
    };
    const Case cases[] = {
        {7, 7, 10, 3},   // equal sides: 10 first, then 3 in both children
        {10, 7, 3, 10},  // 3 is longer; halved to 5 it falls below 7
        {7, 10, 10, 3},
        {7, 20, 10, 10}, // 10 halved is still the longest side
    };
    for (const Case& c : cases) {
        KdTree tree;
        // Eight descriptors spread evenly along both dimensions, in
        // different orders, so that both sides are fully covered.
        const int order10[8] = {3, 6, 0, 5, 2, 7, 1, 4};
        for (int i = 0; i < 8; ++i) {
            Descriptor e = {};
            e[3] = c.sideOf3 * (float)i / 7;
            e[10] = c.sideOf10 * (float)order10[i] / 7;
            tree.elementData.push_back(e);
        }
        build(tree, 2);
        ASSERT_NE(tree.root._l, nullptr);
        EXPECT_EQ(tree.root._dim, c.rootDim) << c.sideOf3 << " x " << c.sideOf10;
        EXPECT_EQ(tree.root._l->_dim, c.childDim) << c.sideOf3 << " x " << c.sideOf10;
        EXPECT_EQ(tree.root._r->_dim, c.childDim) << c.sideOf3 << " x " << c.sideOf10;
    }
}

// Descriptors whose values are distinct along every dimension (a random
// permutation of 0 .. n - 1 per dimension), so that every descriptor's own
// query must end in the leaf that holds it.
std::vector<Descriptor> distinctDescriptors(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<Descriptor> elements(n);
    std::vector<int> ranks(n);
    for (int d = 0; d < 27; ++d) {
        std::iota(ranks.begin(), ranks.end(), 0);
        std::shuffle(ranks.begin(), ranks.end(), gen);
        for (int i = 0; i < n; ++i)
            elements[i][d] = (float)ranks[i] - (float)n / 2;
    }
    for (int i = 0; i < n; ++i) {
        elements[i].x = (int16_t)i;
        elements[i].y = (int16_t)-i;
    }
    return elements;
}

void checkTree(KdTree& tree, int leafSize)
{
    const int n = (int)tree.elementData.size();
    std::vector<int> sorted = tree.elementIDXs;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> identity(n);
    std::iota(identity.begin(), identity.end(), 0);
    ASSERT_EQ(sorted, identity) << "elementIDXs is not a permutation";
    checkSubtree(tree, &tree.root, (leafSize + 1) / 2, leafSize);

    std::vector<node*> leaves;
    collectLeaves(&tree.root, leaves);
    for (node* leaf : leaves)
        for (int p = leaf->_begin; p < leaf->_end; ++p) {
            Descriptor query = tree.elementData[tree.elementIDXs[p]];
            ASSERT_EQ(tree.root.queryNode(query), leaf) << "descriptor " << tree.elementIDXs[p];
        }
}

TEST(KdTree, RandomTreeKeepsItsInvariants)
{
    for (int leafSize : {4, 8}) {
        for (int n : {9, 100, 1000}) {
            KdTree tree;
            tree.elementData = distinctDescriptors(n, (unsigned)n);
            const std::vector<Descriptor> appended = tree.elementData;
            build(tree, leafSize);
            SCOPED_TRACE(testing::Message() << n << " descriptors, leaf size " << leafSize);
            checkTree(tree, leafSize);
            // The descriptors themselves never move.
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(tree.elementData[i].x, appended[i].x);
        }
    }
}

// A second build over more descriptors replaces every split node's children
// (the sanitizer build's leak check catches subtrees left behind).
TEST(KdTree, RebuildReplacesTheChildren)
{
    KdTree tree;
    tree.elementData = distinctDescriptors(50, 1);
    build(tree, 4);
    const std::vector<Descriptor> more = distinctDescriptors(70, 2);
    tree.elementData.insert(tree.elementData.end(), more.begin(), more.end());
    build(tree, 4);
    EXPECT_EQ(tree.root._end, 120);
    checkSubtree(tree, &tree.root, 2, 4);
    // Rebuilding the same set gives a valid tree once more.
    build(tree, 4);
    checkSubtree(tree, &tree.root, 2, 4);
}

TEST(KdTree, QueryClosestIsTheFirstNearestInPositionOrder)
{
    node unbuilt;
    Descriptor anywhere = along(0, 1.0f);
    EXPECT_EQ(unbuilt.queryClosest(anywhere), std::make_pair(-1, FLT_MAX));

    // Against a brute-force scan over all descriptors, from the root.
    KdTree tree;
    tree.elementData = distinctDescriptors(300, 5);
    build(tree, 8);
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> value(-150.0f, 150.0f);
    for (int k = 0; k < 20; ++k) {
        Descriptor query = {};
        for (int d = 0; d < 27; ++d)
            query[d] = value(gen);
        double best = 1e300;
        int bestIndex = -1;
        for (int i = 0; i < 300; ++i) {
            double distance = 0;
            for (int d = 0; d < 27; ++d)
                distance += ((double)query[d] - tree.elementData[i][d]) *
                            ((double)query[d] - tree.elementData[i][d]);
            if (distance < best) {
                best = distance;
                bestIndex = i;
            }
        }
        const std::pair<int, float> closest = tree.root.queryClosest(query);
        EXPECT_EQ(closest.first, bestIndex);
        EXPECT_NEAR(closest.second, best, best * 1e-5);
    }

    // Equal distances: the descriptor at the earlier position wins.
    KdTree ties;
    ties.elementData = {along(0, 1), along(0, -1), along(0, 5), along(0, 1)};
    build(ties, 8);
    Descriptor origin = {};
    const std::pair<int, float> tie = ties.root.queryClosest(origin);
    EXPECT_EQ(tie.second, 1.0f);
    const std::vector<int>& order = ties.elementIDXs;
    const int first = *std::find_if(order.begin(), order.end(),
                                    [&](int i) { return i != 2; });
    EXPECT_EQ(tie.first, first);

    // Distances that overflow to infinity are never closer than FLT_MAX.
    KdTree far;
    far.elementData = {along(4, 1e30f)};
    build(far, 8);
    EXPECT_EQ(far.root.queryClosest(origin), std::make_pair(-1, FLT_MAX));
}

// The tree as the plain definition gives it: at every node, nth_element on
// the index list with the value comparator, the first largest value left of
// the median, and cells kept as bounds per dimension (the longest side
// splits, of equal sides the larger dimension).
struct ReferenceNode {
    int dim = 0;
    float split = 0.0f;
    int begin = 0, end = 0;
    std::unique_ptr<ReferenceNode> l, r;
};

struct ReferenceCell {
    float lo[27], hi[27];
};

std::unique_ptr<ReferenceNode> referenceBuild(const std::vector<Descriptor>& data,
                                              std::vector<int>& order, const ReferenceCell& cell,
                                              int begin, int end, int leafSize)
{
    auto n = std::make_unique<ReferenceNode>();
    n->begin = begin;
    n->end = end;
    for (int d = 1; d < 27; ++d)
        if (cell.hi[d] - cell.lo[d] >= cell.hi[n->dim] - cell.lo[n->dim])
            n->dim = d;
    const int dim = n->dim;
    auto byValue = [&](int a, int b) { return data[a][dim] < data[b][dim]; };
    const int mid = (begin + end) / 2;
    std::nth_element(order.begin() + begin, order.begin() + mid, order.begin() + end, byValue);
    const int below =
        mid > begin ? *std::max_element(order.begin() + begin, order.begin() + mid, byValue)
                    : order[mid];
    n->split = (data[below][dim] + data[order[mid]][dim]) * 0.5f;
    if (end - begin > leafSize) {
        ReferenceCell lower = cell, upper = cell;
        lower.hi[dim] = n->split;
        upper.lo[dim] = n->split;
        n->l = referenceBuild(data, order, lower, begin, mid, leafSize);
        n->r = referenceBuild(data, order, upper, mid, end, leafSize);
    }
    return n;
}

uint32_t bitsOf(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

void expectSameTree(const node* n, const ReferenceNode* want, const std::string& path)
{
    ASSERT_EQ(n->_l != nullptr, want->l != nullptr) << "node " << path;
    ASSERT_EQ(n->_r != nullptr, want->r != nullptr) << "node " << path;
    ASSERT_EQ(n->_dim, want->dim) << "node " << path;
    ASSERT_EQ(bitsOf(n->_split), bitsOf(want->split)) << "node " << path;
    ASSERT_EQ(n->_begin, want->begin) << "node " << path;
    ASSERT_EQ(n->_end, want->end) << "node " << path;
    if (want->l) {
        expectSameTree(n->_l, want->l.get(), path + "l");
        expectSameTree(n->_r, want->r.get(), path + "r");
    }
}

// Small integers: most values along a dimension tie with many others, and
// some dimensions hold a single value (sides of length 0).
std::vector<Descriptor> tiedDescriptors(int n, int levels, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<Descriptor> elements(n);
    for (int d = 0; d < 27; ++d) {
        std::uniform_int_distribution<int> value(0, d % 9 == 8 ? 0 : levels - 1);
        for (Descriptor& e : elements)
            e[d] = (float)value(gen);
    }
    return elements;
}

// Like image descriptors: the low dimensions spread widest, values share
// a coarse grid (so some still tie), and neighbouring descriptors are
// alike, the way neighbouring patches are.
std::vector<Descriptor> imageLikeDescriptors(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<Descriptor> elements(n);
    Descriptor walk = {};
    for (int i = 0; i < n; ++i) {
        for (int d = 0; d < 27; ++d) {
            const float scale = 400.0f / (float)(1 + d % 9) / (float)(1 + d / 9);
            walk[d] = 0.8f * walk[d] + 0.2f * scale * noise(gen);
            elements[i][d] = std::round(walk[d] * 16.0f) / 16.0f;
        }
        elements[i].x = (int16_t)(i % 97);
        elements[i].y = (int16_t)(i / 97);
    }
    return elements;
}

// The root's two halves run on two threads, so each thread's own state is
// exercised; with nesting enabled every level below forks too.
TEST(KdTree, BuildMatchesThePlainReferenceExactly)
{
    struct Case {
        const char* name;
        std::vector<Descriptor> elements;
        int leafSize;
        bool nested;
    };
    const Case cases[] = {
        {"two levels", tiedDescriptors(3000, 2, 1), 4, false},
        {"four levels", tiedDescriptors(4000, 4, 2), 8, false},
        {"four levels, leaves of one", tiedDescriptors(700, 4, 3), 1, false},
        {"image-like", imageLikeDescriptors(5000, 4), 8, false},
        {"image-like, leaves of one", imageLikeDescriptors(37, 5), 1, false},
        {"four levels, nested", tiedDescriptors(3000, 4, 6), 4, true},
        {"image-like, nested", imageLikeDescriptors(3000, 7), 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KdTree tree;
        tree.elementData = c.elements;
        const int n = (int)c.elements.size();
        const int threads = omp_get_max_threads();
        const int levels = omp_get_max_active_levels();
        if (c.nested) {
            omp_set_num_threads(2);
            omp_set_max_active_levels(4);
        }
        build(tree, c.leafSize);
        omp_set_num_threads(threads);
        omp_set_max_active_levels(levels);

        ReferenceCell cell;
        for (int d = 0; d < 27; ++d) {
            cell.lo[d] = FLT_MAX;
            cell.hi[d] = -FLT_MAX;
            for (const Descriptor& e : c.elements) {
                cell.lo[d] = std::min(cell.lo[d], e[d]);
                cell.hi[d] = std::max(cell.hi[d], e[d]);
            }
        }
        std::vector<int> order(n);
        std::iota(order.begin(), order.end(), 0);
        const std::unique_ptr<ReferenceNode> want =
            referenceBuild(c.elements, order, cell, 0, n, c.leafSize);
        ASSERT_EQ(tree.elementIDXs, order);
        expectSameTree(&tree.root, want.get(), "root ");
    }
}

TEST(KdTreeProcess, QueryOnAnUnbuiltTreeAborts)
{
    const support::ProgramRun run = support::runProbe(KD_PATCHMATCH_PROBE, "unbuilt-tree");
    EXPECT_TRUE(run.aborted()) << run.status;
    EXPECT_NE(run.err.find("node* node::queryNode(element<27>&): Assertion `_tree' failed"),
              std::string::npos)
        << run.err;
}

}  // namespace
