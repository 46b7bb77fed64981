/*
 * Keeps IPv4 blocks in a binary tree whose levels each halve the block above, and folds completely
 * filled sub-blocks into ranges of lengths. An insert descends from the root, makes the nodes
 * missing on its path and marks the last one present. A walk passes over the nodes twice:
 * computeCoverage gathers from the leaves up which lengths are full, then visit reports from the
 * root down and marks what a report already stands for.
 */
#include "runtime/pfx_tree.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace core {

namespace {

// Rows indexed by prefix length 0..32; built once, read-only afterwards.
struct MaskTables {
  uint32_t netmask[33];
  // Added to a block's first address this gives its split: 128 for a /24. A /32 has no halves and
  // its shift would be by -1, hence the 0.
  uint32_t halfBlock[33];
  uint32_t lengthBit[33];

  MaskTables() {
    for (int l = 0; l <= 32; ++l) {
      netmask[l] = l == 0 ? 0 : ~uint32_t{0} << (32 - l);
      halfBlock[l] = l == 32 ? 0 : uint32_t{1} << (31 - l);
      lengthBit[l] = l == 0 ? 0 : uint32_t{1} << (l - 1);
    }
  }
};

const MaskTables& tables() {
  static const MaskTables instance;
  return instance;
}

std::unique_ptr<pfx_node> newNode(uint32_t first, int length) {
  std::unique_ptr<pfx_node> node(new (std::nothrow) pfx_node);
  if (!node) {
    std::fputs("pfx_tree_subinsert: Malloc new node failure.\n", stderr);
    std::exit(2);
  }
  node->prefix.address = first;
  node->length = length;
  node->split = first + tables().halfBlock[length];
  return node;
}

int pfx_tree_subinsert(pfx_node* node, const pfx_prefix* prefix, int length) {
  for (;;) {
    if (node->length == length && node->prefix.address == prefix->address) {
      const bool wasPresent = node->flags & pfx_node::kPresent;
      node->flags |= pfx_node::kPresent;
      return wasPresent ? 0 : 1;
    }
    if (node->length >= 32) {
      std::fprintf(stderr, "pfx_tree_subinsert: Max level reached (%d), something is wrong.\n",
                   node->length);
      return 0;
    }
    const bool low = prefix->address < node->split;
    std::unique_ptr<pfx_node>& child = low ? node->lower : node->upper;
    if (!child) child = newNode(low ? node->prefix.address : node->split, node->length + 1);
    node = child.get();
  }
}

uint32_t computeCoverage(pfx_node* node) {
  if (!node) return 0;
  node->flags &= ~pfx_node::kSkipped;
  // The single & runs both calls even when the first gives 0, as each also clears flags and stores
  // coverage in its half. A missing child gives 0, so no deeper length counts as full here.
  const uint32_t below = computeCoverage(node->lower.get()) & computeCoverage(node->upper.get());
  node->coverage =
      ((node->flags & pfx_node::kPresent) ? tables().lengthBit[node->length] : 0) | below;
  return node->coverage;
}

void markSkipped(pfx_node* node, int highest) {
  if (!node || node->length > highest) return;
  node->flags |= pfx_node::kSkipped;
  markSkipped(node->lower.get(), highest);
  markSkipped(node->upper.get(), highest);
}

void visit(pfx_node* node, pfx_walk_callback callback, void* context) {
  if (!node) return;
  if ((node->flags & pfx_node::kPresent) && !(node->flags & pfx_node::kSkipped)) {
    const int low = node->length;
    // For a /24 with both its /25s and nothing deeper, high ends at 25. With all four /26s but no
    // /25 it stays at 24, and each /26 is reported by itself.
    int high = low;
    while (high < 32 && (node->coverage & tables().lengthBit[high + 1])) ++high;
    callback(&node->prefix, low, high, context);
    markSkipped(node->lower.get(), high);
    markSkipped(node->upper.get(), high);
  }
  // Skipped nodes are still descended: present blocks deeper than high stand on their own.
  visit(node->lower.get(), callback, context);
  visit(node->upper.get(), callback, context);
}

}  // namespace

std::unique_ptr<pfx_tree> pfx_tree_new() {
  std::unique_ptr<pfx_tree> tree(new (std::nothrow) pfx_tree);
  if (!tree) {
    std::fputs("pfx_tree_new: Malloc failure (1)!\n", stderr);
    std::exit(2);
  }
  tree->root.reset(new (std::nothrow) pfx_node);
  if (!tree->root) {
    std::fputs("pfx_tree_new: Malloc failure (2)!\n", stderr);
    std::exit(2);
  }
  tree->root->split = tables().halfBlock[0];
  return tree;
}

int pfx_tree_insert(pfx_tree* tree, const pfx_prefix* prefix, int length) {
  if (length < 0 || length > 32) return 0;
  const int added = pfx_tree_subinsert(tree->root.get(), prefix, length);
  tree->count += added;
  return added;
}

void pfx_tree_walk(pfx_tree* tree, pfx_walk_callback callback, void* context) {
  computeCoverage(tree->root.get());
  visit(tree->root.get(), callback, context);
}

void pfx_tree_free(std::unique_ptr<pfx_tree>& tree) { tree.reset(); }

}  // namespace core
