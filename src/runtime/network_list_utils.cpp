/*
 * Passes IPv4 networks through a prefix tree to get a sorted list without duplicates. Usable
 * entries are masked and inserted, and the walk then hands blocks to a callback that writes them
 * to the result. Entries the tree cannot take are set aside as pointers into the input and copied
 * to the end.
 */
#include "runtime/network_list_utils.h"

#include <arpa/inet.h>
#include <spdlog/spdlog.h>

#include <cerrno>

#include "runtime/pfx_tree.h"

namespace core {

namespace {

void appendBlock(const pfx_prefix* prefix, int low, int high, void* context) {
  auto& result = *static_cast<std::vector<Cidr>*>(context);
  const std::string address = AddressUtils::ipv4ToString(prefix->address, true);
  for (int length = low; length <= high; ++length) result.emplace_back(address, length, true);
}

}  // namespace

std::vector<Cidr> NetworkListUtils::CleanupIPRange(const std::vector<Cidr>& networks) {
  std::unique_ptr<pfx_tree> tree = pfx_tree_new();
  std::vector<const Cidr*> carried;  // kept unchanged at the end, in input order
  for (const Cidr& network : networks) {
    if (!network.valid) {
      carried.push_back(&network);
      continue;
    }
    in_addr addr{};
    errno = 0;  // inet_pton reports a bad text by its result alone
    if (inet_pton(AF_INET, network.address.c_str(), &addr) != 1) {
      // Counting it as 0.0.0.0 would turn a typo into a route for everything.
      spdlog::error("CleanupIPRange InetPton failed {} {}", network.address, errno);
      carried.push_back(&network);
      continue;
    }
    if (network.prefixLength < 0 || network.prefixLength > 32) {
      spdlog::error("CleanupIPRange bad prefix length {}/{}", network.address,
                    network.prefixLength);
      carried.push_back(&network);
      continue;
    }
    pfx_prefix prefix;
    prefix.address = ntohl(addr.s_addr) & AddressUtils::netmask(network.prefixLength);
    pfx_tree_insert(tree.get(), &prefix, network.prefixLength);
  }
  std::vector<Cidr> result;
  pfx_tree_walk(tree.get(), appendBlock, &result);
  for (const Cidr* network : carried) result.push_back(*network);
  pfx_tree_free(tree);
  return result;
}

}  // namespace core
