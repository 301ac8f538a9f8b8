// The item-by-item walk of a paged listing, as the providers' asynchronous pagers offer
// it (`async for item in client.files.list()`).
#pragma once

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "inference/_providers/client_args.h"
#include "inference/_providers/reply_members.h"
#include "rt/coro/task.h"

namespace inference::providers {

// The keyword and value that fetch the page after another.
using PageCursor = std::pair<const char*, nb::object>;

inline std::string cursor_key(const PageCursor& c) { return std::string(c.first) + "=" + rt::py::str(c.second); }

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

// `page`, a listing page as the client read it, when it is one: an object whose `data` is
// a list of objects, whose `has_more`, when present, is a boolean and whose `cursors` (the
// members naming other pages: "last_id", "next_page"), when present, are texts. Anything
// else (a list, null, `{}`, a cursor of another type) is the provider's fault, raised
// naming what came: a page read otherwise would end the walk early or fetch a page named
// by a wrong value.
inline nb::object checked_page(nb::object page, std::initializer_list<const char*> cursors = {}) {
  checked(page, JsonType::Object, "", true);
  nb::object data = nb::getattr(page, "data", nb::none());
  if (data.is_none()) raise_missing_member(page, "data");
  checked(data, JsonType::Array, "data");
  for (nb::handle item : data) checked(item, JsonType::Object, "data", true);
  checked(nb::getattr(page, "has_more", nb::none()), JsonType::Bool, "has_more");
  for (const char* cursor : cursors) checked(nb::getattr(page, cursor, nb::none()), JsonType::Text, cursor);
  return page;
}

// The next item of the walk `w` (kept alive by `owner`): `fetch(cursor)` gives a page
// (the first with no cursor), `items(page)` its items, `next(page)` the cursor of the page
// after it or nothing. The walk ends when the provider has no more pages or offers a
// cursor already followed: a page that names as its next one a cursor already followed is
// a page walked before (one the provider sent again), and none of its items are given.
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
    if (!w.cursors.insert(cursor_key(*cursor)).second) stop_async_iteration();
    nb::object page = co_await fetch(std::move(cursor));
    if (std::optional<PageCursor> again = next(page); again && w.cursors.count(cursor_key(*again)))
      stop_async_iteration();
    w.page = page;
    w.items = items(w.page);
    w.index = 0;
  }
}

}  // namespace inference::providers
