#pragma once
// Insertion-ordered mapping: re-assigning a key keeps its first position.
#include <tsl/ordered_map.h>

namespace vx {
template <class K, class V>
using OrderedMap = tsl::ordered_map<K, V>;
}  // namespace vx
