// libFuzzer target: the JSON reader over arbitrary bytes, then every lookup
// over the tree it returns.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  std::string error;
  JsonHandle root = parseText(std::string_view(reinterpret_cast<const char*>(data), length), error);
  if (!root) return 0;
  if (!isObject(root) && !isArray(root)) __builtin_trap();  // the root is always a container
  // Walk the tree iteratively, exercising the accessors and copy on write.
  std::vector<JsonHandle> pending{root};
  std::size_t visited = 0;
  while (!pending.empty()) {
    JsonHandle node = std::move(pending.back());
    pending.pop_back();
    ++visited;
    (void)asText(node, "fallback");
    (void)asInt(node);
    for (std::size_t i = 0, n = size(node); i < n; ++i) {
      JsonHandle child = element(node, i);
      if (!child) __builtin_trap();
      if (isObject(node) && !member(node, node->children[i].first)) __builtin_trap();
      pending.push_back(std::move(child));
    }
  }
  JsonHandle copy = root;
  appendChild(copy, "extra", makeNode(JsonKind::Null));
  if (copy.get() == root.get() || size(copy) != size(root) + 1) __builtin_trap();
  return visited > 0 ? 0 : 0;
}
