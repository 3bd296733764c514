// Kd-tree over patch descriptors.
//
// The tree splits its descriptor set at medians along the dimension whose
// side of the node's bounding cell is longest, down to leaves of at most
// maxLeafSize descriptors. A query descends to exactly one leaf without
// backtracking; the caller scores the leaf's members itself.
//
// Descriptors stay where they were appended (KdTree::elementData); build
// only permutes the index list elementIDXs, in which every node owns one
// contiguous range [_begin, _end).
//
// Use: append the descriptors, set maxLeafSize, fill elementIDXs with
// 0 .. n - 1, make the root cell with addDimension for dimensions 0 .. 26 in
// order (bounds that contain every descriptor), call root.build(tree, cell,
// 0, n). A built tree may then be queried from any number of threads.
#pragma once

#include <cassert>
#include <cstdint>
#include <queue>
#include <utility>
#include <vector>

// A patch descriptor: D floats, then the column and row it describes.
template <int D>
class element {
public:
    float data[D];
    int16_t x;
    int16_t y;

    float& operator[](int i) { return data[i]; }
    const float& operator[](int i) const { return data[i]; }
};

class KdTree;

// Bounding cell of a node: (left, right) bounds per dimension, and the
// dimensions ranked by side length. The queue's top is the longest side; of
// two equal sides the one with the larger dimension index.
class priorityNcube {
public:
    std::vector<std::pair<float, float> > _size;
    std::priority_queue<std::pair<float, int> > _q;

    // Adds the next dimension (numbered in the order of the calls) with its
    // side length `extent` (normally right - left) and its bounds.
    // Example: three calls give dimensions 0, 1 and 2.
    inline void addDimension(float extent, float left, float right)
    {
        _q.push(std::make_pair(extent, (int)_size.size()));
        _size.push_back(std::make_pair(left, right));
        assert ( _q.size() == _size.size() );
    }

    // The dimension with the longest side, and its two bounds.
    inline int topDimension() const { return _q.top().second; }
    inline float getLeft() const { return _size[topDimension()].first; }
    inline float getRight() const { return _size[topDimension()].second; }
};

// One node of the tree. A built node has two children or none; an inner
// node's range is its left child's range followed by its right child's.
//
// Splitting a node along d at value s gives the left child the cell with
// right bound s along d and the right child the cell with left bound s; both
// re-rank d by its new side, so a child splits along d again only while d's
// side is still the longest of its cell. Every cell contains all values of
// its node's range along every dimension; build asserts this for the split
// dimension at every node.
//
// With maxLeafSize L, every leaf of a tree of more than L descriptors holds
// between (L + 1) / 2 and L positions; a tree of at most L descriptors is a
// single leaf, the root.
class node {
public:
    int16_t _dim = 0;       // split dimension
    float _split = 0.0f;    // values below go left, all others right
    node* _l = nullptr;     // owned; null in a leaf
    node* _r = nullptr;     // owned; null in a leaf
    KdTree* _tree = nullptr;  // null until build
    int _begin = 0;         // range [_begin, _end) in the tree's elementIDXs
    int _end = 0;

    node() = default;
    node(const node&) = delete;
    node& operator=(const node&) = delete;

    inline ~node()
    {
        delete _l;
        _l = nullptr;
        delete _r;
        _r = nullptr;
    }

    // Builds the subtree over positions [left, right) of tree->elementIDXs
    // with `cube` as this node's cell, which must contain every value of the
    // range. The median position (left + right) / 2 starts the right child,
    // so a node of m positions gets children of m / 2 and m - m / 2. `cube`
    // is used up (it becomes the left child's cell; the right child gets a
    // copy). Children from an earlier build are deleted when the node is
    // split again. The children of large nodes are built in parallel, as
    // OpenMP tasks (in a team of its own when called outside a parallel
    // region); the tree is the same with any number of threads.
    void build(KdTree* tree, priorityNcube& cube, int left, int right);

    // The leaf that `query` falls into, found from this node without
    // backtracking and without computing any distance: one comparison per
    // level, the caller scores the leaf's members itself. Descriptors whose
    // value along a split dimension equals the median value may lie on
    // either side of the split, but a query value equal to _split always
    // goes right. Asserts that the node has been built. Example: a node of
    // values 1, 2, 3, 4 along _dim has _split 2.5; 2.4 goes left, 2.5
    // right. Read-only: safe from many threads on a tree nobody changes.
    inline node* queryNode(element<27>& query)
    {
        // A node without a right child is a leaf, and a leaf has no left
        // child either (a node is always split into two). The descent is a
        // tail call, one level per step.
        assert ( _tree );
        if ( _r == nullptr ) { assert ( _l ==0 ); return this; }
        return _split > query[_dim] ? _l->queryNode(query) : _r->queryNode(query);
    }

    // Exact nearest descriptor within this node's range, by a linear scan
    // in position order (the tree itself never ranks candidates): (index into
    // elementData, squared Euclidean distance). The first of equal minima
    // wins; a range without positions gives (-1, FLT_MAX).
    std::pair<int, float> queryClosest(element<27>& query);
};

// The descriptor set with its tree. Destruction frees the root's subtrees,
// then the index list, then the descriptors.
class KdTree {
public:
    std::vector<element<27> > elementData;  // in append order, never reordered
    std::vector<int> elementIDXs;          // permutation of 0 .. n - 1
    node root;
    int maxLeafSize = 8;                    // nodes of more positions are split

    KdTree() = default;
    KdTree(const KdTree&) = delete;
    KdTree& operator=(const KdTree&) = delete;
};
