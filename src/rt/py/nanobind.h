// nanobind, as every file of the project includes it: with one caster mended.
//
// nanobind converts a C++ value to Python in noexcept functions that report failure by
// returning an invalid handle with the Python error set. Its caster for its own object
// wrappers also serves the lazy accessors (`obj.attr("x")`, `obj["k"]`) and evaluates
// them there, so handing an accessor to nb::cast, a list, a tuple or a call
// (`d["k"] = obj.attr("x")`) would end the process when the look-up fails. This caster
// evaluates the accessor and follows that protocol, so the look-up's error is raised.
#pragma once

#include <nanobind/nanobind.h>

namespace nanobind::detail {

// Spelled like nanobind's own caster for its wrappers, so this one is the more
// specialised of the two.
template <typename Impl>
struct type_caster<accessor<Impl>, enable_if_t<std::is_base_of_v<detail::api_tag, accessor<Impl>> &&
                                               !accessor<Impl>::nb_typed>> {
  static constexpr auto Name = const_name("object");

  static handle from_cpp(const accessor<Impl>& src, rv_policy, cleanup_list*) noexcept {
    try {
      return handle(src.ptr()).inc_ref();
    } catch (python_error& e) {
      e.restore();
      return handle();
    }
  }
};

}  // namespace nanobind::detail
