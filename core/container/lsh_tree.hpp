// The LSH tree carried in a container's footer: nodes addressed by their position, children keyed
// by the bucket id (sign code over the parent's hyperplanes) that routes a query to them, and
// parent pointers rebuilt from the child lists. The tree is read from files and carried through
// rewrites; this library never builds or reshapes one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qov {

struct TreeNode {
  // Rebuilt from the children lists after loading; never stored in a file.
  std::optional<std::size_t> parent;
  std::vector<std::size_t> children;
  // Pair i pairs the stored bucket id i with children[i]; bit j of a bucket id belongs to
  // hyperplane row j and is set when a query's projection on that row is >= 0.
  std::vector<std::pair<std::uint64_t, std::size_t>> bucket_ids_to_children;
  std::vector<float> centroid;
  std::optional<std::vector<float>> hyperplanes;  // num_bits rows of embedding_dim values
  std::optional<std::vector<float>> eigenvalues;
  // Present (and empty after loading) exactly for leaves; never stored in a file.
  std::optional<std::vector<std::uint32_t>> items;
  std::optional<std::uint32_t> batch_index;  // the leaf's base batch
  std::uint32_t num_items = 0;
  std::uint8_t num_bits = 0;
};

struct LshTree {
  std::vector<TreeNode> nodes;  // node index = position
  std::size_t root = 0;
  std::size_t embedding_dim = 0;
  std::size_t num_bits = 0;
  std::uint32_t min_leaf_size = 0;
  std::uint64_t seed = 0;

  // A tree with a single root leaf: zero centroid, no hyperplanes, an empty item list.
  static LshTree create(std::size_t embedding_dim, std::size_t num_bits,
                        std::uint32_t min_leaf_size, std::uint64_t seed);

  void clear_nodes() { nodes.clear(); }
  // Appends a node and returns its index (the previous node count).
  std::size_t push_node(TreeNode node);
  // Recomputes every parent from the children lists, in node order: a child index beyond the
  // node count is skipped, and when two nodes list the same child the later one wins.
  void rebuild_parent_pointers();
};

}  // namespace qov
