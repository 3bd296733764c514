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
// dimensions ranked by side length (largest on top; of two equal sides the
// larger dimension index).
class priorityNcube {
public:
    std::vector<std::pair<float, float> > _size;
    std::priority_queue<std::pair<float, int> > _q;

    // Adds the next dimension with the given side length and bounds.
    inline void addDimension(float extent, float left, float right)
    {
        _q.push(std::make_pair(extent, (int)_size.size()));
        _size.push_back(std::make_pair(left, right));
        assert(_q.size() == _size.size());
    }

    inline int topDimension() const { return _q.top().second; }
    inline float getLeft() const { return _size[topDimension()].first; }
    inline float getRight() const { return _size[topDimension()].second; }
};

class node {
public:
    int16_t _dim = 0;
    float _split = 0.0f;
    node* _l = nullptr;
    node* _r = nullptr;
    KdTree* _tree = nullptr;
    int _begin = 0;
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
    // with cube as this node's cell. cube is used up (it goes to the left
    // child); the right child gets a copy.
    void build(KdTree* tree, priorityNcube& cube, int left, int right);

    // The leaf that query falls into; a value equal to _split goes right.
    inline node* queryNode(element<27>& query)
    {
        node* n = this;
        for (;;) {
            assert(n->_tree);
            if (n->_r == nullptr) {
                assert(n->_l ==0);
                return n;
            }
            n = n->_split > query.data[n->_dim] ? n->_l : n->_r;
        }
    }

    // Exact nearest descriptor within this node's range: (index into
    // elementData, squared distance); (-1, FLT_MAX) for an empty range.
    std::pair<int, float> queryClosest(element<27>& query);
};

class KdTree {
public:
    std::vector<element<27> > elementData;
    std::vector<int> elementIDXs;
    node root;
    int maxLeafSize = 8;

    KdTree() = default;
    KdTree(const KdTree&) = delete;
    KdTree& operator=(const KdTree&) = delete;
};
