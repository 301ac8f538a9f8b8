// The item-by-item walk of a paged listing, as the providers' asynchronous pagers offer
// it (`async for item in client.files.list()`).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "inference/_providers/client_args.h"
#include "rt/coro/task.h"

namespace inference::providers {

// The keyword and value that fetch the page after another.
using PageCursor = std::pair<const char*, nb::object>;

// Where a walk stands: the current page, its items and the cursors already followed.
struct ListingWalk {
  nb::object page, items;
  Py_ssize_t index = 0;
  std::set<std::string> cursors;

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(page.ptr());
    Py_VISIT(items.ptr());
    return 0;
  }
  void clear() {
    page.reset();
    items.reset();
  }
};

// The next item of the walk `w` (kept alive by `owner`): `fetch(cursor)` gives a page
// (the first with no cursor), `items(page)` its items, `next(page)` the cursor of the page
// after it or nothing. The walk ends when the provider has no more pages or offers a
// cursor already followed, which would walk the same pages again.
template <class Fetch, class Items, class Next>
rt::coro::Task<nb::object> next_listed_item([[maybe_unused]] nb::object owner, ListingWalk& w, Fetch fetch,
                                            Items items, Next next) {
  if (!w.page.is_valid()) {
    w.page = co_await fetch(std::optional<PageCursor>());
    w.items = items(w.page);
    w.index = 0;
  }
  for (;;) {
    if (w.index < static_cast<Py_ssize_t>(nb::len(w.items))) co_return w.items[w.index++];
    std::optional<PageCursor> cursor = next(w.page);
    if (!cursor) stop_async_iteration();
    if (!w.cursors.insert(std::string(cursor->first) + "=" + rt::py::str(cursor->second)).second)
      stop_async_iteration();
    nb::object page = co_await fetch(std::move(cursor));
    w.page = page;
    w.items = items(w.page);
    w.index = 0;
  }
}

}  // namespace inference::providers
