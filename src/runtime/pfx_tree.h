// A binary prefix tree of IPv4 prefixes that reports each inserted block once, together
// with the range of deeper prefix lengths that inserted sub-blocks fill completely.
#pragma once

#include <cstdint>
#include <memory>

namespace core {

struct pfx_prefix {
  uint8_t family = 0;    // 0: IPv4, the only family the tree holds
  uint32_t address = 0;  // host byte order
};

struct pfx_node {
  static constexpr uint32_t kPresent = 1u << 0;  // inserted by a caller
  static constexpr uint32_t kSkipped = 1u << 2;  // already reported within a walk

  pfx_prefix prefix;   // first address of the node's block
  uint32_t split = 0;  // first address of the upper half of the block
  int length = 0;
  uint32_t flags = 0;
  uint32_t coverage = 0;  // bit L-1: every block of length L inside this node is present
  std::unique_ptr<pfx_node> lower;
  std::unique_ptr<pfx_node> upper;
};

struct pfx_tree {
  std::unique_ptr<pfx_node> root;  // 0.0.0.0/0
  uint32_t count = 0;              // present prefixes
};

// Called once per reported block: its prefix and the lowest and highest length that it
// stands for.
using pfx_walk_callback = void (*)(const pfx_prefix* prefix, int low, int high, void* context);

// A new empty tree. Ends the process with exit code 2 when memory runs out.
std::unique_ptr<pfx_tree> pfx_tree_new();
// 1 when the prefix became present, 0 when it already was or cannot be placed (length
// outside 0..32). prefix->address must have no bits beyond the length.
int pfx_tree_insert(pfx_tree* tree, const pfx_prefix* prefix, int length);
// Reports the present blocks in address order, shorter lengths first.
void pfx_tree_walk(pfx_tree* tree, pfx_walk_callback callback, void* context);
void pfx_tree_free(std::unique_ptr<pfx_tree>& tree);

}  // namespace core
