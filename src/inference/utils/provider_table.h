// The provider tables of the invoker factories: each provider's class, named by the module
// that defines it and looked up when the table is first used, so a factory module can be
// made before every invoker module exists.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "rt/py/object.h"

namespace inference::utils {

// One provider of a factory: its ModelProvider value and its invoker class, defined in
// the module `module` of the factory's package.
struct ProviderRow {
  std::string_view provider, module, cls;
};

// The object at <package>.<module>.<name>, or an invalid handle when this build has no
// such module or name.
nb::object find_built(std::string_view package, std::string_view module, std::string_view name);

// A factory's table, kept as the module attribute `attribute` of the factory module. The
// attribute is made from `rows` when first read and holds, in row order, the providers
// whose classes this build has. Factories read it through `get`, so a table a caller sets
// on the module is the one used.
class ProviderTable {
 public:
  // `kind` names the invokers in messages ("LM", "EM").
  ProviderTable(std::string_view package, std::string_view attribute, std::string_view kind,
                std::span<const ProviderRow> rows)
      : package_(package), attribute_(attribute), kind_(kind), rows_(rows) {}

  // Makes `module` the table's home: its `__getattr__` makes the table on first read.
  void install(nb::module_& module);
  nb::object get() const;
  // Refuses, with a message naming its class, a provider of the rows whose class the table
  // does not hold; any other provider is left to the builder's own check.
  void require_built(nb::handle table, nb::handle provider) const;

 private:
  nb::object getattr(nb::str name) const;

  std::string_view package_, attribute_, kind_;
  std::span<const ProviderRow> rows_;
  rt::py::Immortal module_;
};

}  // namespace inference::utils
