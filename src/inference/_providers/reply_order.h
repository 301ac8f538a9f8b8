// Embedding replies whose items carry their input's "index": read in that order when
// every item has one, else in the reply's order.
#pragma once

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace inference::providers {

template <class T>
using Indexed = std::vector<std::pair<std::optional<long long>, T>>;

template <class T>
void order_by_index(Indexed<T>& items) {
  if (std::all_of(items.begin(), items.end(), [](const auto& i) { return i.first.has_value(); }))
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
}

}  // namespace inference::providers
