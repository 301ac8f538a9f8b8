// The data the provider strategies are made of: tables of rows, and the class that the
// shared four-stage engine runs over them.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "inference/exceptions/exceptions.h"
#include "rt/py/object.h"

namespace inference::exceptions::strategy {

// What a table row builds: the error class itself, or one of its class-level factories.
enum class Factory { Class, NoOrganization };

// A row keyed by text: an error code, a pattern or a qualified exception class name.
// `ours` adds, beside a class name, the class of our own provider client that stands for
// it: the same class name in `ravu_inference._providers.<family>`.
struct Row {
  const char* key;
  Kind kind;
  Factory factory = Factory::Class;
  bool ours = false;
};

struct StatusRow {
  int status;
  Kind kind;
};

// The annotations of the tables: keyed by text, and keyed by HTTP status.
constexpr const char* kTextTable = "dict[str, Callable[..., BaseInvokerError]]";
constexpr const char* kStatusTable = "dict[int, Callable[..., BaseInvokerError]]";

// A new table from `rows`; `family` names the module of our classes for rows marked `ours`.
nb::dict text_table(std::initializer_list<Row> rows, const char* family = nullptr);

// A new table keyed by the standard HTTP status members (ExtendedHTTPStatus for 529,
// plain integers for statuses neither names), after the rows of `start` when given.
nb::dict status_table(std::initializer_list<StatusRow> rows, nb::handle start = nb::handle());

// A shallow copy; a merge that keeps the first table's order, replaces values of keys
// already present and appends new keys.
nb::dict copy_table(nb::handle table);
nb::dict merged(nb::handle first, nb::handle second);

// True when `value` is a mapping (a dict or any collections.abc.Mapping).
using rt::py::is_mapping;
// value.get(key), None when absent.
nb::object item(nb::handle mapping, const char* key);

}  // namespace inference::exceptions::strategy
