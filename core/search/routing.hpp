// Routing shared by the two tree searchers: the best-first frontier, the cost of a child, the
// walk that collects a query's leaves, and the reachability walk that checks a tree before any
// query is routed through it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/kernels/simd.hpp"

namespace qov {

// The frontier of a best-first walk: (priority, node) entries in a plain sequence. pop() takes
// the entry that a front-to-back scan picks when a later entry replaces the current best only if
// its priority is strictly smaller, and fills the hole with the last entry. The scan runs over the
// priorities as SIMD blocks: first the smallest priority, then the first entry equal to it, which
// is the same entry (a NaN priority is never strictly smaller, and a NaN in the first place is
// never replaced).
class Frontier {
 public:
  void reset(float priority, std::size_t node) {
    priority_.clear();
    node_.clear();
    push(priority, node);
  }
  void push(float priority, std::size_t node) {
    priority_.push_back(priority);
    node_.push_back(node);
  }
  bool empty() const { return priority_.empty(); }

  void pop(float& priority, std::size_t& node) {
    const std::size_t best = argmin();
    priority = priority_[best];
    node = node_[best];
    priority_[best] = priority_.back();
    node_[best] = node_.back();
    priority_.pop_back();
    node_.pop_back();
  }

 private:
  std::size_t argmin() const {
    using Lanes = simd::Lanes<8>;
    const float* p = priority_.data();
    const std::size_t n = priority_.size();
    if (std::isnan(p[0])) return 0;
    // The smallest non-NaN priority. Every running minimum starts at p[0], a number, and
    // (a < m ? a : m) keeps m whenever a is NaN, so it stays a number.
    float m = p[0];
    std::size_t i = 1;
    if (n >= 9) {
      Lanes mv = simd::splat<Lanes>(m);
      for (; i + 8 <= n; i += 8) {
        const Lanes v = simd::load<Lanes>(p + i);
        mv = v < mv ? v : mv;
      }
      for (int j = 0; j < 8; ++j) m = mv[j] < m ? mv[j] : m;
    }
    for (; i < n; ++i) m = p[i] < m ? p[i] : m;
    std::size_t best = 0;
    while (!(p[best] == m)) ++best;
    return best;
  }

  std::vector<float> priority_;
  std::vector<std::size_t> node_;
};

// The sign code of a node's projections: bit j is set when projection j is >= 0.
inline std::uint64_t sign_code(const std::vector<float>& proj) {
  std::uint64_t positive = 0;
  for (std::size_t j = 0; j < proj.size(); ++j) {
    if (proj[j] >= 0.0f) positive |= std::uint64_t{1} << j;
  }
  return positive;
}

// The cost of routing a query to the child with bucket id `bucket_id`: the absolute projections
// whose sign disagrees with the bucket id's bit, summed from bit 0 upwards in float32.
inline float routing_cost(const std::vector<float>& proj, std::uint64_t positive,
                          std::uint64_t bucket_id) {
  const std::size_t bits = proj.size();
  const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  std::uint64_t disagree = (positive ^ bucket_id) & mask;
  float cost = 0.0f;
  while (disagree != 0) {
    cost = cost + std::fabs(proj[static_cast<std::size_t>(__builtin_ctzll(disagree))]);
    disagree &= disagree - 1;
  }
  return cost;
}

// How many leaves a walk collects: a fixed number per query.
struct FixedProbeBudget {
  std::size_t count;
  std::size_t limit() const { return count; }
  void leaf_collected() {}
  void projected(float, const std::vector<float>&) {}
};

// Working memory of a best-first walk, reused from query to query.
struct ProbeWalk {
  Frontier frontier;
  std::vector<float> proj;          // the current node's projections
  std::vector<std::size_t> probes;  // the leaves collected, in probe order

  // Collects leaves best-first from `root` for the unit query q: a node's children are pushed with
  // the node's priority plus their routing cost, and leaves are taken in priority order until
  // `budget.limit()` are collected or the frontier runs dry.
  //   tree.is_leaf(v)                  whether node v is a leaf
  //   tree.project(v, q, proj)         node v's projections of q into proj (one per hyperplane),
  //                                    in the search's own summation order; false when v has no
  //                                    hyperplanes and routes nowhere
  //   tree.for_each_child(v, f)        f(bucket_id, child) for each routed child, in order
  //   budget.limit()                   the number of leaves to collect, read before every pop
  //   budget.leaf_collected()          after each collected leaf
  //   budget.projected(priority, proj) after each node's projections
  template <class Tree, class Budget>
  void collect(const Tree& tree, std::size_t root, const float* q, Budget& budget) {
    frontier.reset(0.0f, root);
    probes.clear();
    while (probes.size() < budget.limit() && !frontier.empty()) {
      float p;
      std::size_t v;
      frontier.pop(p, v);
      if (tree.is_leaf(v)) {
        probes.push_back(v);
        budget.leaf_collected();
        continue;
      }
      if (!tree.project(v, q, proj)) continue;
      budget.projected(p, proj);
      const std::uint64_t positive = sign_code(proj);
      tree.for_each_child(v, [&](std::uint64_t bucket_id, std::size_t child) {
        frontier.push(p + routing_cost(proj, positive, bucket_id), child);
      });
    }
  }
};

// Visits every node reachable from `root` exactly once, depth first over the routed edges.
// visit(v, reach) checks node v and hands each routed child, already known to be a node index, to
// reach(child). A node reached a second time (by a cycle or a shared child) is refused with
// "{what}: node {child} is reached twice from the root (a cycle or a shared child)", so the walk
// ends after at most `count` nodes. The first failure ends the walk and is returned.
template <class Visit>
Status visit_reachable(std::size_t count, std::size_t root, const char* what, Visit&& visit) {
  std::vector<bool> reached(count, false);
  std::vector<std::size_t> stack{root};
  reached[root] = true;
  auto reach = [&](std::size_t child) -> Status {
    if (reached[child]) {
      return invalid_value(std::string(what) + ": node " + std::to_string(child) +
                           " is reached twice from the root (a cycle or a shared child)");
    }
    reached[child] = true;
    stack.push_back(child);
    return Status::ok();
  };
  while (!stack.empty()) {
    const std::size_t v = stack.back();
    stack.pop_back();
    QOV_RETURN_IF_ERROR(visit(v, reach));
  }
  return Status::ok();
}

}  // namespace qov
