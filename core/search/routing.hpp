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
#include "core/kernels/dispatch.hpp"

namespace qov {

// The frontier of a best-first walk: (priority, node) entries held at positions 0..size-1 of a
// sequence. pop() takes the entry that a front-to-back scan of the sequence picks when a later
// entry replaces the current best only if its priority is strictly smaller, and fills the hole
// with the last entry: the smallest non-NaN priority, the first position among equals (-0 equals
// +0); a NaN priority is taken only when it sits at position 0, where no number can replace it.
//
// A binary heap over the positions, keyed by (NaN after numbers, priority, position), finds that
// entry in O(log n). Moving the last entry into the hole lowers its position, a smaller key, so it
// only ever rises in the heap. Pushes append at the next position.
class Frontier {
 public:
  void reset(float priority, std::size_t node) {
    priority_.clear();
    node_.clear();
    slot_.clear();
    heap_.clear();
    push(priority, node);
  }
  void push(float priority, std::size_t node) {
    const std::size_t pos = priority_.size();
    priority_.push_back(priority);
    node_.push_back(node);
    slot_.push_back(heap_.size());
    heap_.push_back(pos);
    rise(heap_.size() - 1);
  }
  bool empty() const { return priority_.empty(); }
  std::size_t size() const { return priority_.size(); }
  // The node pop() takes next.
  std::size_t peek() const { return node_[std::isnan(priority_[0]) ? 0 : heap_[0]]; }

  void pop(float& priority, std::size_t& node) {
    const std::size_t best = std::isnan(priority_[0]) ? 0 : heap_[0];
    priority = priority_[best];
    node = node_[best];
    remove_slot(slot_[best]);
    const std::size_t last = priority_.size() - 1;
    if (best != last) {
      // The last entry takes the hole's position: same priority, smaller position.
      priority_[best] = priority_[last];
      node_[best] = node_[last];
      const std::size_t s = slot_[last];
      slot_[best] = s;
      heap_[s] = best;
      rise(s);
    }
    priority_.pop_back();
    node_.pop_back();
    slot_.pop_back();
  }

 private:
  // Whether the entry at position a pops before the one at position b.
  bool before(std::size_t a, std::size_t b) const {
    const float pa = priority_[a];
    const float pb = priority_[b];
    const bool a_nan = std::isnan(pa);
    const bool b_nan = std::isnan(pb);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && pa != pb) return pa < pb;
    return a < b;
  }
  void place(std::size_t s, std::size_t pos) {
    heap_[s] = pos;
    slot_[pos] = s;
  }
  void rise(std::size_t s) {
    const std::size_t pos = heap_[s];
    while (s > 0) {
      const std::size_t parent = (s - 1) / 2;
      if (!before(pos, heap_[parent])) break;
      place(s, heap_[parent]);
      s = parent;
    }
    place(s, pos);
  }
  void sink(std::size_t s) {
    const std::size_t pos = heap_[s];
    const std::size_t n = heap_.size();
    while (true) {
      std::size_t child = 2 * s + 1;
      if (child >= n) break;
      if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
      if (!before(heap_[child], pos)) break;
      place(s, heap_[child]);
      s = child;
    }
    place(s, pos);
  }
  // Takes the entry in heap slot s out of the heap (its position stays until pop() fills it).
  void remove_slot(std::size_t s) {
    const std::size_t tail = heap_.size() - 1;
    if (s != tail) {
      place(s, heap_[tail]);
      heap_.pop_back();
      rise(s);
      sink(s);
    } else {
      heap_.pop_back();
    }
  }

  std::vector<float> priority_;    // by position
  std::vector<std::size_t> node_;  // by position
  std::vector<std::size_t> slot_;  // by position: where the position sits in heap_
  std::vector<std::size_t> heap_;  // positions, a binary heap under before()
};

// The sign code of a node's projections: bit j is set when projection j is >= 0.
inline std::uint64_t sign_code(const std::vector<float>& proj) {
  std::uint64_t positive = 0;
  for (std::size_t j = 0; j < proj.size(); ++j) {
    if (proj[j] >= 0.0f) positive |= std::uint64_t{1} << j;
  }
  return positive;
}

// A node's routed children as a tree may hand them to a walk in one piece (see ProbeWalk).
struct ChildSpan {
  const std::uint64_t* bucket_ids;
  const std::size_t* nodes;
  std::size_t count;
};

// How many leaves a walk collects: a fixed number per query.
struct FixedProbeBudget {
  std::size_t count;
  std::size_t limit() const { return count; }
  void leaf_collected() {}
  void projected(float, const std::vector<float>&) {}
};

// A frontier that pops the smallest priority while it is the only smallest one. The children of
// one expansion form a group (a node of at most kMaxGroup children; each child of a wider node is
// a group of its own) and a binary heap holds every group's smallest open entry, so an expansion
// costs one heap push and most children, never popped, are never ordered at all.
//
// Which of several equal priorities Frontier pops depends on positions that this frontier does
// not keep. So pop() reports a tie instead (another entry holds the popped priority: the order of
// the two is Frontier's to decide), and push() reports a NaN priority (Frontier pops one by
// position). While neither happens, both frontiers pop the same entries in the same order.
class GroupedFrontier {
 public:
  static constexpr std::size_t kMaxGroup = 64;

  void reset(float priority, std::size_t node) {
    priority_.clear();
    node_.clear();
    groups_.clear();
    heap_.clear();
    priority_.push_back(priority);
    node_.push_back(node);
    open_group(0, 1);
  }
  bool empty() const { return heap_.empty(); }
  // The node pop() takes next.
  std::size_t peek() const { return node_[groups_[heap_[0].group].begin + heap_[0].member]; }

  // Adds the entries priority_[begin..] / node_[begin..] appended since the last group; false
  // when one of them is NaN.
  bool push_group(std::size_t begin) {
    const std::size_t end = priority_.size();
    for (std::size_t i = begin; i < end; ++i) {
      if (std::isnan(priority_[i])) return false;
    }
    if (end - begin <= kMaxGroup) {
      if (end > begin) open_group(begin, end - begin);
    } else {
      for (std::size_t i = begin; i < end; ++i) open_group(i, 1);
    }
    return true;
  }
  // Appends one entry of the group being built (see push_group).
  void stage(float priority, std::size_t node) {
    priority_.push_back(priority);
    node_.push_back(node);
  }
  std::size_t staged_end() const { return priority_.size(); }

  // Takes the smallest entry; false when another entry has the same priority.
  bool pop(float& priority, std::size_t& node) {
    const Top top = heap_[0];
    Group& g = groups_[top.group];
    priority = top.priority;
    node = node_[g.begin + top.member];
    g.open &= ~(std::uint64_t{1} << top.member);
    if (g.open != 0) {
      heap_[0] = smallest_open(top.group);
    } else {
      heap_[0] = heap_.back();
      heap_.pop_back();
    }
    if (!heap_.empty()) sink(0);
    return heap_.empty() || heap_[0].priority != priority;
  }

 private:
  struct Group {
    std::size_t begin;
    std::uint64_t open;  // bit m: member m not yet popped
  };
  struct Top {
    float priority;
    std::uint32_t member;
    std::size_t group;
  };

  void open_group(std::size_t begin, std::size_t count) {
    const std::uint64_t all = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    groups_.push_back({begin, all});
    heap_.push_back(smallest_open(groups_.size() - 1));
    rise(heap_.size() - 1);
  }
  Top smallest_open(std::size_t group) const {
    const Group& g = groups_[group];
    std::uint64_t open = g.open;
    std::uint32_t best = static_cast<std::uint32_t>(__builtin_ctzll(open));
    float low = priority_[g.begin + best];
    open &= open - 1;
    while (open != 0) {
      const auto m = static_cast<std::uint32_t>(__builtin_ctzll(open));
      const float v = priority_[g.begin + m];
      if (v < low) {
        low = v;
        best = m;
      }
      open &= open - 1;
    }
    return {low, best, group};
  }
  void rise(std::size_t s) {
    const Top t = heap_[s];
    while (s > 0) {
      const std::size_t parent = (s - 1) / 2;
      if (!(t.priority < heap_[parent].priority)) break;
      heap_[s] = heap_[parent];
      s = parent;
    }
    heap_[s] = t;
  }
  void sink(std::size_t s) {
    const Top t = heap_[s];
    const std::size_t n = heap_.size();
    while (true) {
      std::size_t child = 2 * s + 1;
      if (child >= n) break;
      if (child + 1 < n && heap_[child + 1].priority < heap_[child].priority) ++child;
      if (!(heap_[child].priority < t.priority)) break;
      heap_[s] = heap_[child];
      s = child;
    }
    heap_[s] = t;
  }

  std::vector<float> priority_;  // every entry pushed since reset, groups side by side
  std::vector<std::size_t> node_;
  std::vector<Group> groups_;
  std::vector<Top> heap_;  // one per group with open members, a binary heap by priority
};

// Working memory of a best-first walk, reused from query to query.
//
// A walk runs on the grouped frontier, and is replayed from the root on the exact Frontier as
// soon as a pop meets a tie or a NaN priority appears; both give the same leaves in the same
// order, the grouped one without ordering the children that are never popped.
struct ProbeWalk {
  Frontier frontier;        // the exact frontier, when the walk had to replay on it
  GroupedFrontier grouped;  // the frontier of a walk without ties
  bool replayed = false;    // whether this query's walk runs on `frontier`
  std::size_t root = 0;
  std::vector<float> proj;          // the current node's projections
  std::vector<std::size_t> probes;  // the leaves collected, in probe order
  // The current node's children, their bucket ids and routing costs.
  std::vector<std::uint64_t> bucket_ids;
  std::vector<std::size_t> children;
  std::vector<float> costs;
  std::vector<float> magnitudes;  // the projections' absolute values

  // Collects leaves best-first from `root` for the unit query q: a node's children are pushed with
  // the node's priority plus their routing cost, and leaves are taken in priority order until
  // `budget.limit()` are collected or the frontier runs dry.
  //   tree.is_leaf(v)                  whether node v is a leaf
  //   tree.project(v, q, proj)         node v's projections of q into proj (one per hyperplane),
  //                                    in the search's own summation order; false when v has no
  //                                    hyperplanes and routes nowhere
  //   tree.for_each_child(v, f)        f(bucket_id, child) for each routed child, in order; or
  //   tree.children(v)                 the same children as one ChildSpan
  //   budget.limit()                   the number of leaves to collect, read before every pop
  //   budget.leaf_collected()          after each collected leaf
  //   budget.projected(priority, proj) after each node's projections
  // A walk that has to replay starts again from a copy of the budget taken here, so the budget
  // sees the callbacks of one walk.
  template <class Tree, class Budget>
  void collect(const Tree& tree, std::size_t from, const float* q, Budget& budget) {
    root = from;
    replayed = false;
    grouped.reset(0.0f, root);
    probes.clear();
    const Budget start = budget;
    if (!walk_grouped(tree, q, budget)) {
      budget = start;
      replay(tree, q, budget);
    }
  }

  // collect() in steps, for trees that say whether a node's projections are ready
  // (tree.ready(v)): the walk stops before it expands a node whose projections are not, with that
  // node in `needed`, so that a caller can project many queries on one node together. begin()
  // starts the walk and proceed() goes on once `needed` is ready; each returns true when the walk
  // is over. The leaves and callbacks are collect()'s. `origin` keeps the budget as it was at the
  // start, for a walk that has to replay.
  template <class Tree, class Budget>
  bool begin(const Tree& tree, std::size_t from, const float* q, Budget& budget, Budget& origin) {
    root = from;
    replayed = false;
    grouped.reset(0.0f, root);
    probes.clear();
    origin = budget;
    return proceed(tree, q, budget, origin);
  }
  template <class Tree, class Budget>
  bool proceed(const Tree& tree, const float* q, Budget& budget, const Budget& origin) {
    if (!replayed) {
      const Outcome o = walk(GroupedSteps{grouped}, tree, q, budget);
      if (o != Outcome::kTie) return o == Outcome::kDone;
      budget = origin;
      replayed = true;
      frontier.reset(0.0f, root);
      probes.clear();
    }
    return walk(ExactSteps{frontier}, tree, q, budget) == Outcome::kDone;
  }
  std::size_t needed = 0;  // the node a stepped walk waits for

  // Goes on collecting after an earlier collect() for the same query, up to a raised limit: the
  // leaves come in the order one walk with that limit would have collected them. (A replay here
  // repeats the callbacks of the leaves and nodes already met; the budgets of this file take them
  // again without change once their limit is resolved.)
  template <class Tree, class Budget>
  void resume(const Tree& tree, const float* q, Budget& budget) {
    if (replayed) {
      walk_exact(tree, q, budget);
    } else if (!walk_grouped(tree, q, budget)) {
      replay(tree, q, budget);
    }
  }

  bool exhausted() const { return replayed ? frontier.empty() : grouped.empty(); }

 private:
  template <class Tree, class Budget>
  void replay(const Tree& tree, const float* q, Budget& budget) {
    replayed = true;
    frontier.reset(0.0f, root);
    probes.clear();
    walk_exact(tree, q, budget);
  }

  // The two frontiers as walk() drives them: pop an entry (false: the order is not this
  // frontier's to tell), then a node's children as one group.
  struct ExactSteps {
    Frontier& f;
    bool empty() const { return f.empty(); }
    std::size_t peek() const { return f.peek(); }
    bool pop(float& p, std::size_t& v) {
      f.pop(p, v);
      return true;
    }
    std::size_t begin() const { return 0; }
    void add(float p, std::size_t v) { f.push(p, v); }
    bool end(std::size_t) { return true; }
  };
  struct GroupedSteps {
    GroupedFrontier& f;
    bool empty() const { return f.empty(); }
    std::size_t peek() const { return f.peek(); }
    bool pop(float& p, std::size_t& v) { return f.pop(p, v); }
    std::size_t begin() const { return f.staged_end(); }
    void add(float p, std::size_t v) { f.stage(p, v); }
    bool end(std::size_t first) { return f.push_group(first); }
  };

  bool walk_grouped(const auto& tree, const float* q, auto& budget) {
    return walk(GroupedSteps{grouped}, tree, q, budget) != Outcome::kTie;
  }
  void walk_exact(const auto& tree, const float* q, auto& budget) {
    walk(ExactSteps{frontier}, tree, q, budget);
  }

  // How a walk ended: at the limit or an empty frontier; at a pop this frontier cannot decide;
  // before a node whose projections are not ready.
  enum class Outcome { kDone, kTie, kWaiting };

  // Pops until the limit or an empty frontier.
  template <class Steps, class Tree, class Budget>
  Outcome walk(Steps steps, const Tree& tree, const float* q, Budget& budget) {
    while (probes.size() < budget.limit() && !steps.empty()) {
      if constexpr (requires { tree.ready(std::size_t{}); }) {
        const std::size_t next = steps.peek();
        if (!tree.is_leaf(next) && !tree.ready(next)) {
          needed = next;
          return Outcome::kWaiting;
        }
      }
      float p;
      std::size_t v;
      if (!steps.pop(p, v)) return Outcome::kTie;
      if (tree.is_leaf(v)) {
        probes.push_back(v);
        budget.leaf_collected();
        continue;
      }
      if (!tree.project(v, q, proj)) continue;
      budget.projected(p, proj);
      const std::uint64_t positive = sign_code(proj);
      ChildSpan kids;
      if constexpr (requires { tree.children(v); }) {
        kids = tree.children(v);
      } else {
        bucket_ids.clear();
        children.clear();
        tree.for_each_child(v, [&](std::uint64_t bucket_id, std::size_t child) {
          bucket_ids.push_back(bucket_id);
          children.push_back(child);
        });
        kids = {bucket_ids.data(), children.data(), children.size()};
      }
      costs.resize(kids.count);
      magnitudes.resize(proj.size());
      for (std::size_t j = 0; j < proj.size(); ++j) magnitudes[j] = std::fabs(proj[j]);
      kernels().routing_costs(magnitudes.data(), proj.size(), positive, kids.bucket_ids,
                              kids.count, costs.data());
      const std::size_t first = steps.begin();
      for (std::size_t c = 0; c < kids.count; ++c) steps.add(p + costs[c], kids.nodes[c]);
      if (!steps.end(first)) return Outcome::kTie;
    }
    return Outcome::kDone;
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
