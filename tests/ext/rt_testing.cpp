// A small extension that exposes the runtime builders to the Python tests.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include <nanobind/stl/vector.h>

#include "rt/enums/str_enum.h"
#include "rt/py/class_builder.h"
#include "rt/py/exit.h"
#include "rt/py/logging.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/py/unlocked.h"
#include "rt/records/record_builder.h"

namespace nb = nanobind;
namespace ty = rt::py::typing;

// Fills the module while Python imports it: classes, records and functions are put together from
// fields and lambdas and stored as module attributes. The lambdas run later, when the tests use
// them, so they capture nothing from the init function; what must last lives in statics such as
// shape_class, which the subclass hook of Shape reads. Order matters where one result feeds
// another: Cat and Dog come before their union, and Tree before Home.
static rt::py::Immortal shape_class;

void init_coro_testing(nb::module_& m);

namespace {
struct Held {};
}  // namespace

NB_MODULE(_rt_testing, m) {
  constexpr const char* kModule = "_rt_testing";
  rt::py::register_exit_hook();

  // A bound C++ object, and a reference to one that is never given back: the exit report.
  nb::class_<Held>(m, "Held").def(nb::init<>());
  // A bare handle owns nothing, so the count added here is not taken back on return.
  m.def("leak", [](nb::handle h) { h.inc_ref(); });

  // Blocking work without the GIL whose frame says so on stderr if it is unwound before
  // it returns (a thread ended by pthread_exit).
  m.def("wait_without_gil", [](double seconds) {
    // The destructor runs on a normal return too; the flag tells the two apart, as an unwind never
    // gets to the line that sets it.
    struct Frame {
      bool returned = false;
      ~Frame() {
        if (!returned) std::fputs("unwound\n", stderr);
      }
    } frame;
    {
      rt::py::WithoutGil released;
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    frame.returned = true;
  });

  // A record with field and model validators, a factory default and a method.
  rt::records::RecordBuilder point("Point", kModule);
  point.doc("A point with validated coordinates.");
  // x is given no default and y falls back to 0; tags gets the list type as its factory, so no
  // list object is shared through the definition.
  point.field("x", ty::builtin("int"))
      .field("y", ty::builtin("int"), nb::int_(0))
      .field_factory("tags", ty::list_of(ty::builtin("str")), ty::builtin("list"))
      .config("extra", nb::str("forbid"));
  // Sees the raw input, which may be of any type, hence the test before the cast: "origin" becomes
  // 0 and the rest goes on unchanged.
  point.before("x", [](nb::handle, nb::handle v) -> nb::object {
    if (nb::isinstance<nb::str>(v) && nb::cast<std::string>(v) == "origin") return nb::int_(0);
    return nb::borrow(v);
  });
  point.after("y", [](nb::handle, nb::handle v) -> nb::object {
    if (nb::cast<long>(v) < 0) rt::py::raise_value_error("y must not be negative");
    return nb::borrow(v);
  });
  point.model_after([](nb::handle self) -> nb::object {
    if (nb::cast<long>(self.attr("x")) == 13) rt::py::raise_value_error("13 is not allowed");
    return nb::borrow(self);
  });
  point.method("norm1", [](nb::handle self) {
    return nb::cast<long>(self.attr("x")) + nb::cast<long>(self.attr("y"));
  });
  m.attr("Point") = point.build();

  // A record whose input hook is a named class attribute.
  rt::records::RecordBuilder labelled("Labelled", kModule);
  labelled.field("label", ty::builtin("str"));
  labelled.model_before(
      [](nb::handle, nb::object data) -> nb::object {
        // The type is tested first because nb::borrow does not check it. An empty dict becomes
        // {"label": "none"}, written into the dict that was passed in; other input is returned as
        // it came.
        if (PyDict_Check(data.ptr()) && !nb::borrow<nb::dict>(data).contains("label"))
          data["label"] = "none";
        return data;
      },
      "_fill_label");
  m.attr("Labelled") = labelled.build();

  // An abstract base whose subclasses are counted through __init_subclass__.
  rt::py::ClassBuilder shape("Shape", kModule);
  shape.doc("An abstract shape.");
  shape.abstract_method("area", "The area of the shape.");
  shape.classmethod("__init_subclass__", [](nb::handle cls, nb::kwargs kwargs) {
    // Looked up through the bases but stored on cls, so the number grows down a chain: A(Shape)
    // gets 1, B(A) gets 2, and a further C(Shape) gets 1 again.
    nb::object count = nb::getattr(cls, "subclass_count", nb::int_(0));
    nb::setattr(cls, "subclass_count", nb::int_(nb::cast<long>(count) + 1));
    // Starts from Shape, not from cls: super(cls, cls) would find this hook again and recurse
    // without end.
    rt::py::super(*shape_class, cls).attr("__init_subclass__")(**kwargs);
  });
  shape.method("describe", [](nb::handle self) {
    return "area " + rt::py::repr(self.attr("area")());
  });
  shape.property("kind", [](nb::handle self) {
    return nb::cast<std::string>(nb::type_name(self.type()));
  });
  shape.staticmethod("unit", []() { return 1; });
  shape_class = shape.build();
  m.attr("Shape") = *shape_class;

  // Methods whose signatures inspect reads from nanobind's own.
  rt::py::ClassBuilder sig("Sig", kModule);
  auto echo = [](nb::args args, nb::kwargs) { return args; };
  sig.method("defaults", [](nb::handle, int, std::string, nb::object) {}, nb::arg("self"),
             nb::arg("x"), nb::arg("y") = "a", nb::arg("z") = nb::none());
  // The text replaces the default in the signature; a call without limit still gets 10.
  sig.method("text_default", [](nb::handle, int) {}, nb::arg("self"),
             nb::arg("limit").sig("DEFAULT_LIMIT") = 10);
  sig.method("keyword_only", [](nb::handle, int, int) {}, nb::arg("self"), nb::arg("a"),
             nb::kw_only(), nb::arg("b") = 1);
  sig.method("variadic", [](nb::handle, nb::args, nb::kwargs) {}, nb::arg("self"),
             nb::arg("rest"), nb::arg("options"));
  sig.method("positional", [](nb::handle, int) {});
  sig.classmethod("make", [](nb::handle, int, int) {}, nb::arg("cls"), nb::arg("value"),
                  nb::arg("scale") = 2);
  sig.staticmethod("add", [](int a, int b) { return a + b; }, nb::arg("a"), nb::arg("b") = 0);
  // Here the signature is handed over ready made instead of being read from echo.
  sig.function("explicit", rt::py::make_function(nb::cpp_function(echo),
                                                  {"explicit", "Sig.explicit", kModule, nullptr,
                                                   rt::py::make_signature({"self", "value="})}));
  // Not valid Python, as nothing follows the equals sign.
  sig.method("broken_text", echo, nb::sig("def broken_text(self, x = )"));
  // A parameter without a default after one that has it, which a Python def would refuse.
  sig.method("bad_order", [](nb::handle, int, int) {}, nb::arg("self"), nb::arg("a") = 1,
             nb::arg("b"));
  m.attr("Sig") = sig.build();

  // An abstract record with private state and a method whose body subclasses reach
  // through super().
  rt::records::RecordBuilder vault("Vault", kModule);
  vault.field("name", ty::builtin("str"))
      .private_attr("_opened", nb::int_(0))
      .private_factory("_log", ty::builtin("list"));
  vault.method("open", [](nb::handle self) {
    long n = nb::cast<long>(rt::records::private_get(self, "_opened")) + 1;
    rt::records::private_set(self, "_opened", nb::int_(n));
    return n;
  });
  vault.method("secret", [](nb::handle) { return "base"; });
  vault.mark_abstract("secret");
  vault.str_as_repr();
  m.attr("Vault") = vault.build();

  // A tagged union of two records, and a recursive alias.
  nb::object kinds[2];
  const char* tags[2] = {"cat", "dog"};
  for (int i = 0; i < 2; ++i) {
    rt::records::RecordBuilder pet(i == 0 ? "Cat" : "Dog", kModule);
    // The one allowed value is also the default, so a Cat made without a kind still carries "cat",
    // the tag Home tells the pets apart by.
    pet.field("kind", ty::literal({nb::str(tags[i])}), nb::str(tags[i]));
    kinds[i] = pet.build();
    m.attr(i == 0 ? "Cat" : "Dog") = kinds[i];
  }
  // Tree does not exist yet while its own union is built, so it is named by a forward reference; 1
  // and [1, [2]] both fit.
  nb::object tree = ty::type_alias(
      "Tree", ty::union_of({ty::builtin("int"), ty::list_of(ty::forward_ref("Tree", kModule))}),
      kModule);
  m.attr("Tree") = tree;
  rt::records::RecordBuilder home("Home", kModule);
  home.field("pets", ty::list_of(rt::records::discriminated(ty::union_of({kinds[0], kinds[1]}), "kind")))
      .field("tree", tree, nb::int_(0));
  m.attr("Home") = home.build();

  m.attr("Color") = rt::enums::make_str_enum("Color", kModule, "Colours.",
                                             {{"RED", "red"}, {"DARK_BLUE", "dark-blue"}});

  m.def("lookup", [](std::string dotted) { return rt::py::lookup(dotted); });
  m.def("quoted", [](std::string text) { return rt::py::quoted(text); });
  m.def("log_info", [](std::string name, std::string text) {
    rt::py::Logger::named(name).info(text);
  });
  m.def("set_all", [](nb::handle module, std::vector<std::string> names) {
    // The views point into names, which lives until the call is over.
    std::vector<std::string_view> n(names.begin(), names.end());
    rt::py::set_all(module, n);
  });
  // A deferred module whose first two builds fail, and a package naming its VALUE.
  m.def("define_deferred", [](std::string package) {
    nb::module_ pkg = rt::py::define_module(package, "A package.", true);
    nb::module_ mod = rt::py::define_module(package + ".inner", "A deferred module.");
    rt::py::defer_module(mod, [](nb::module_& mod) {
      // Shared by all packages defined through this function: builds 1 and 2 raise, build 3 sets
      // BUILDS to 3, and a package defined afterwards would succeed at once.
      static int builds = 0;  // no Python object: a plain counter
      if (++builds <= 2) rt::py::raise_value_error("build " + std::to_string(builds) + " failed");
      mod.attr("VALUE") = nb::dict();
      mod.attr("BUILDS") = builds;
      rt::py::set_all(mod, {"VALUE"});
    });
    rt::py::reexport(pkg, mod, {"VALUE"});
    rt::py::set_all(pkg, {"VALUE"});
  });
  m.def("define_lazy", [](std::string name) {
    rt::py::define_lazy_module(name, [](nb::module_& mod) { mod.attr("VALUE") = 42; },
                               "A lazy module.");
  });

  init_coro_testing(m);
}
