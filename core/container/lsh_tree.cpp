/*
 * Builds a one-leaf tree, appends nodes by position, and derives each node's parent from the
 * children lists.
 */
#include "core/container/lsh_tree.hpp"

namespace qov {

LshTree LshTree::create(std::size_t embedding_dim, std::size_t num_bits,
                        std::uint32_t min_leaf_size, std::uint64_t seed) {
  LshTree tree;
  tree.embedding_dim = embedding_dim;
  tree.num_bits = num_bits;
  tree.min_leaf_size = min_leaf_size;
  tree.seed = seed;
  TreeNode root;
  root.centroid.assign(embedding_dim, 0.0f);
  // An engaged item list marks a node as a leaf, so the root starts as one.
  root.items.emplace();
  tree.nodes.push_back(std::move(root));
  tree.root = 0;
  return tree;
}

std::size_t LshTree::push_node(TreeNode node) {
  nodes.push_back(std::move(node));
  return nodes.size() - 1;
}

void LshTree::rebuild_parent_pointers() {
  // Clearing first leaves any node no list names, such as the root, without a stale parent.
  for (TreeNode& node : nodes) node.parent.reset();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (const std::size_t c : nodes[i].children) {
      if (c < nodes.size()) nodes[c].parent = i;
    }
  }
}

}  // namespace qov
