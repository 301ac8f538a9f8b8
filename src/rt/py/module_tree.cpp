#include "rt/py/module_tree.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rt/py/class_builder.h"
#include "rt/py/gc.h"
#include "rt/py/package_info.h"
#include "rt/py/unlocked.h"

namespace rt::py {
namespace {

nb::object module_spec(std::string_view dotted, nb::handle loader, bool package) {
  static constinit rt::py::Once spec_type{[] { return lookup("importlib.machinery.ModuleSpec"); }};
  return spec_type(nb::str(dotted.data(), dotted.size()), loader,
                   nb::arg("is_package") = package);
}

void bind_in_parent(std::string_view dotted, nb::handle module) {
  auto dot = dotted.rfind('.');
  if (dot == std::string_view::npos) return;
  std::string parent(dotted.substr(0, dot));
  std::string child(dotted.substr(dot + 1));
  nb::object modules = import("sys").attr("modules");
  nb::object p = modules[parent.c_str()];
  nb::setattr(p, child.c_str(), module);
}

struct LazyEntry {
  ModuleInit init;
  std::string doc;
  bool package;
};

std::map<std::string, LazyEntry, std::less<>>& lazy_entries() {
  static auto* entries = new std::map<std::string, LazyEntry, std::less<>>();
  return *entries;
}

// The first import of a lazy module running on this thread, and the modules its
// initialisation defines (registered in sys.modules as they are made, so that the
// initialisation can reach them). Until the import ends, a read of a name such a module
// lacks waits for it (`owner`), and if it fails they are taken out again.
struct LazyExec {
  std::string name;
  std::vector<std::string> made;
};
thread_local std::vector<LazyExec*> t_lazy_execs;

void unpublish(const std::vector<std::string>& made);
void adopt(const LazyExec& exec);
void exec_package(nb::handle finder, nb::module_& root, const LazyEntry& entry);
void publish(nb::handle finder, const std::string& root);
bool put_back(nb::handle module, const std::string& root);

// The package made on first use that `name` belongs to: its outermost lazy ancestor (one
// whose parent is an ordinary module), or itself.
std::string root_of(std::string_view name) {
  std::string_view root = name;
  for (auto dot = root.rfind('.'); dot != std::string_view::npos; dot = root.rfind('.')) {
    if (!lazy_entries().contains(root.substr(0, dot))) break;
    root = root.substr(0, dot);
  }
  return std::string(root);
}

// A package made on first use, by its root's name: its modules, once they are in
// sys.modules (published), and whether its first import has ended.
struct Package {
  enum class State { Absent, Published, Complete } state = State::Absent;
  std::vector<std::string> members;  // the modules published, parents first
};

std::map<std::string, Package, std::less<>>& packages() {
  static auto* entries = new std::map<std::string, Package, std::less<>>();
  return *entries;
}

// One object in sys.meta_path that finds and loads every lazy module.
void install_lazy_finder() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  ClassBuilder finder("_LazyModuleFinder", "ravu_rt");
  finder.doc("Creates modules that are built on first import.");
  finder.method(
      "find_spec",
      [](nb::handle self, nb::str fullname, nb::args, nb::kwargs) -> nb::object {
        std::string name = nb::cast<std::string>(fullname);
        auto it = lazy_entries().find(name);
        if (it == lazy_entries().end()) return nb::none();
        bool package = it->second.package;
        // A module of a package whose first import has begun (the import system looks
        // for a module once its parent is in sys.modules, made or not): the package's
        // modules are published now, and the import finds this one there.
        if (std::string root = root_of(name); root != name && PyDict_GetItemString(PyImport_GetModuleDict(), root.c_str()))
          publish(self, root);
        return module_spec(name, self, package);
      });
  finder.method("create_module", [](nb::handle, nb::handle) { return nb::none(); });
  // Lets a tool that walks the package (the crash fuzzer) reach the modules not built yet.
  finder.method("module_names", [](nb::handle) {
    nb::list names;
    for (const auto& entry : lazy_entries()) names.append(nb::str(entry.first.c_str()));
    return names;
  });
  // The import system holds the module's lock around this and marks its `__spec__` as
  // initialising, so another thread's import of it waits; the modules the initialisation
  // defines are tied to it (LazyExec) until it ends.
  finder.method("exec_module", [](nb::handle self, nb::handle module) {
    std::string name = nb::cast<std::string>(module.attr("__name__"));
    auto it = lazy_entries().find(name);
    if (it == lazy_entries().end()) return;
    LazyEntry entry = it->second;  // a copy: Python runs below
    if (!entry.doc.empty()) module.attr("__doc__") = nb::str(entry.doc.c_str());
    nb::module_ m = nb::borrow<nb::module_>(module);
    std::string root = root_of(name);
    if (root == name) return exec_package(self, m, entry);
    if (put_back(module, root)) return;
    // A module of a package made already (taken out of sys.modules since): made alone.
    LazyExec exec{name, {}};
    t_lazy_execs.push_back(&exec);
    try {
      GcPause gc_pause;
      entry.init(m);
      expose_functions(name);
    } catch (...) {
      t_lazy_execs.pop_back();
      unpublish(exec.made);
      throw;
    }
    t_lazy_execs.pop_back();
    adopt(exec);
  });
  nb::object cls = finder.build();
  // Ahead of the path finder: these modules are ours to make, and a folder on the package's
  // __path__ named like one of them must not be taken for a namespace package instead.
  nb::object meta_path = import("sys").attr("meta_path");
  nb::object path_finder = lookup("importlib.machinery.PathFinder");
  size_t at = 0;
  size_t count = nb::len(meta_path);
  while (at < count && !meta_path[at].is(path_finder)) ++at;
  meta_path.attr("insert")(at, cls());
}

// Modules whose contents are deferred, and names bound in a module from one of them.
struct Deferred {
  PyObject* module = nullptr;  // kept for the life of the process, as sys.modules does
  ModuleInit build;  // the pending build; empty once it has run
  // Made, with the rest of its package, by the first import of the package (see
  // exec_package): built by that import's thread, which the import's lock already makes
  // the only one, so not under the build lock.
  bool in_package = false;
  bool running = false;
  std::map<std::string, std::string, std::less<>> forwards;  // name -> module it comes from
  PyObject* fallback = nullptr;  // the module's own __getattr__ from before ours
  std::string owner;  // the lazy module whose first import is making this one, if any
};

std::map<std::string, Deferred, std::less<>>& deferred() {
  static auto* entries = new std::map<std::string, Deferred, std::less<>>();
  return *entries;
}

Deferred* find_deferred(nb::handle module) {
  nb::object name = nb::getattr(module, "__name__", nb::none());
  if (!PyUnicode_Check(name.ptr())) return nullptr;
  auto it = deferred().find(str(name));
  return it == deferred().end() || it->second.module != module.ptr() ? nullptr : &it->second;
}

bool in_dict(nb::handle module, nb::handle name) {
  int r = PyDict_Contains(PyModule_GetDict(module.ptr()), name.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// One build at a time in the process, re-entered by the thread that holds it (a build
// that reads another deferred module builds that one inside). A thread that waits lets
// go of the GIL, as the build it waits for may need it.
class BuildLock {
 public:
  void lock() {
    unsigned long self = PyThread_get_thread_ident();
    if (owner_.load(std::memory_order_acquire) == self) {
      ++depth_;
      return;
    }
    if (!mutex_.try_lock()) {
      WithoutGil released;
      mutex_.lock();
    }
    owner_.store(self, std::memory_order_release);
    depth_ = 1;
  }
  void unlock() {
    if (--depth_ > 0) return;
    owner_.store(0, std::memory_order_release);
    mutex_.unlock();
  }

 private:
  std::mutex mutex_;
  std::atomic<unsigned long> owner_{0};  // the holder's thread ident
  int depth_ = 0;
};

BuildLock& build_lock() {
  static constinit BuildLock lock;
  return lock;
}

// Runs the pending build of `d`, unless it has run or is running on this thread (a read
// of the module from inside its own build finds only what is there).
void run_build(Deferred& d) {
  std::unique_lock guard(build_lock(), std::defer_lock);
  if (!d.in_package) guard.lock();
  if (!d.build || d.running) return;
  nb::module_ m = nb::borrow<nb::module_>(d.module);
  ModuleInit build = d.build;  // a copy: Python runs below
  d.running = true;
  try {
    GcPause gc_pause;
    build(m);
  } catch (...) {
    d.running = false;
    throw;
  }
  d.running = false;
  d.build = nullptr;
  expose_functions(str(m.attr("__name__")));
}

[[noreturn]] void no_attribute(nb::handle module, nb::handle name) {
  PyErr_Format(PyExc_AttributeError, "module %R has no attribute %R",
               nb::getattr(module, "__name__", nb::none()).ptr(), name.ptr());
  throw nb::python_error();
}

// Made by a first import that may still run on another thread: importing the lazy
// module waits for it (or returns at once on the importing thread itself).
void wait_for_owner(const std::string& module_name) {
  if (std::string owner = deferred().at(module_name).owner; !owner.empty()) import(owner.c_str());
}

nb::object deferred_getattr(const std::string& module_name, nb::str name) {
  if (!deferred().at(module_name).owner.empty()) {
    wait_for_owner(module_name);
    nb::handle module = deferred().at(module_name).module;
    if (PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name.ptr()))
      return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
  }
  Deferred& d = deferred().at(module_name);
  nb::handle module = d.module;
  if (d.build) {
    run_build(d);
    if (PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name.ptr()))
      return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
  }
  std::string key = str(name);
  if (auto f = d.forwards.find(key); f != d.forwards.end()) {
    nb::object source = import(f->second.c_str());
    nb::object value = nb::getattr(source, name);
    nb::setattr(module, name, value);
    d.forwards.erase(key);
    return value;
  }
  if (d.fallback) return nb::borrow(d.fallback)(name);
  no_attribute(module, name);
}

nb::object deferred_dir(const std::string& module_name) {
  wait_for_owner(module_name);
  Deferred& d = deferred().at(module_name);
  if (d.build) run_build(d);
  nb::object names = nb::steal(PySet_New(PyModule_GetDict(d.module)));
  if (!names.is_valid()) throw nb::python_error();
  // Copied first: making the texts runs Python, and a read of another thread meanwhile
  // may take a forwarded name off the table.
  std::vector<std::string> forwarded;
  for (const auto& entry : d.forwards) forwarded.push_back(entry.first);
  for (const auto& name : forwarded)
    if (PySet_Add(names.ptr(), nb::str(name.c_str()).ptr()) < 0) throw nb::python_error();
  nb::list sorted = nb::steal<nb::list>(PySequence_List(names.ptr()));
  if (!sorted.is_valid() || PyList_Sort(sorted.ptr()) < 0) throw nb::python_error();
  return sorted;
}

// The entry of `module`, made on first need with the module's `__getattr__` and
// `__dir__` hooks (PEP 562).
Deferred& deferred_entry(nb::handle module) {
  if (Deferred* d = find_deferred(module)) return *d;
  std::string name = str(module.attr("__name__"));
  Deferred& d = deferred()[name];
  // An entry of an earlier module of that name (one whose first import failed) is
  // started afresh; that module itself is kept, as its hooks still name the entry.
  d = Deferred{};
  d.module = nb::borrow(module).release().ptr();
  nb::handle dict = PyModule_GetDict(module.ptr());
  if (PyObject* own = PyDict_GetItemString(dict.ptr(), "__getattr__"))
    d.fallback = nb::borrow(own).release().ptr();
  nb::setattr(module, "__getattr__",
              nb::cpp_function([name](nb::str attr) { return deferred_getattr(name, attr); },
                               nb::arg("name")));
  nb::setattr(module, "__dir__", nb::cpp_function([name] { return deferred_dir(name); }));
  return d;
}

// True when reading `name` from `module` would build a deferred module.
bool deferred_name(nb::handle module, nb::handle name) {
  Deferred* d = find_deferred(module);
  if (!d || in_dict(module, name)) return false;
  return d->build || d->forwards.contains(str(name));
}

// The modules of a first import that ended: complete, they no longer wait for it.
void adopt(const LazyExec& exec) {
  for (const std::string& name : exec.made)
    if (auto it = deferred().find(name); it != deferred().end()) it->second.owner.clear();
}

// Takes the modules of a failed first import out of sys.modules and their parents, so no
// one finds them half made; the next import makes them again.
void unpublish(const std::vector<std::string>& made) {
  PyObject* type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);  // the failure being raised
  nb::handle modules = PyImport_GetModuleDict();
  for (auto name = made.rbegin(); name != made.rend(); ++name) {
    if (auto it = deferred().find(*name); it != deferred().end()) {
      it->second.owner.clear();
      it->second.build = nullptr;
    }
    nb::object module = nb::borrow(PyDict_GetItemString(modules.ptr(), name->c_str()));
    if (!module.is_valid()) continue;
    if (PyDict_DelItemString(modules.ptr(), name->c_str()) < 0) PyErr_Clear();
    auto dot = name->rfind('.');
    if (dot == std::string::npos) continue;
    PyObject* parent = PyDict_GetItemString(modules.ptr(), name->substr(0, dot).c_str());
    if (!parent) continue;
    std::string child = name->substr(dot + 1);
    PyObject* bound = PyDict_GetItemString(PyModule_GetDict(parent), child.c_str());
    if (bound == module.ptr() && PyDict_DelItemString(PyModule_GetDict(parent), child.c_str()) < 0)
      PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

// The import system's global lock, held while a package's modules are published: no
// import looks for a module or takes a module's lock meanwhile, so none sees part of them.
class GlobalImportLock {
 public:
  GlobalImportLock() { call("acquire_lock"); }
  ~GlobalImportLock() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);  // a failure being raised
    try {
      call("release_lock");
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("releasing the import lock");
    }
    PyErr_Restore(type, value, traceback);
  }
  GlobalImportLock(const GlobalImportLock&) = delete;
  GlobalImportLock& operator=(const GlobalImportLock&) = delete;

 private:
  static void call(const char* what) {
    static constinit rt::py::Once imp{[] { return import("_imp"); }};
    imp.attr(what)();
  }
};

// Creates and registers every module registered under the package `root` that is not in
// sys.modules yet, parents first, each built on first use (or by the package's first
// import, which builds them all). Until that import ends, a read of a name one of them
// lacks waits for it. Runs once per first import, by whichever thread comes first: the
// package's own first import, or another thread's import of one of its modules.
void publish(nb::handle finder, const std::string& root) {
  if (packages()[root].state != Package::State::Absent) return;
  GlobalImportLock lock;
  Package& p = packages()[root];
  if (p.state != Package::State::Absent) return;  // published meanwhile, by the thread that held the lock
  p.state = Package::State::Published;
  std::string prefix = root + ".";
  std::vector<std::pair<std::string, LazyEntry>> members;  // parents come first in the map's order
  for (auto it = lazy_entries().upper_bound(root); it != lazy_entries().end() && it->first.starts_with(prefix); ++it)
    members.emplace_back(*it);
  nb::handle modules = PyImport_GetModuleDict();
  for (auto& [member, e] : members) {
    if (PyDict_GetItemString(modules.ptr(), member.c_str())) continue;
    nb::object m = nb::steal(PyModule_New(member.c_str()));
    if (!m.is_valid()) throw nb::python_error();
    m.attr("__doc__") = e.doc.empty() ? nb::object(nb::none()) : nb::object(nb::str(e.doc.c_str()));
    auto dot = member.rfind('.');
    m.attr("__package__") = nb::str(e.package ? member.c_str() : member.substr(0, dot).c_str());
    m.attr("__spec__") = module_spec(member, finder, e.package);
    m.attr("__loader__") = finder;
    if (e.package) m.attr("__path__") = nb::list();
    Deferred& d = deferred_entry(m);
    d.build = std::move(e.init);
    d.in_package = true;
    d.owner = root;
    if (PyDict_SetItemString(modules.ptr(), member.c_str(), m.ptr()) < 0) throw nb::python_error();
    p.members.push_back(member);
    bind_in_parent(member, m);
  }
}

// In another thread's import of a module of a package being made, the import system
// made a module of its own for it: the published one goes back in its place, and the
// import returns that one. False when no first import of the package is under way.
bool put_back(nb::handle module, const std::string& root) {
  auto p = packages().find(root);
  if (p == packages().end() || p->second.state != Package::State::Published) return false;
  std::string name = str(module.attr("__name__"));
  auto it = deferred().find(name);
  if (it == deferred().end() || !it->second.in_package || it->second.module == module.ptr()) return false;
  nb::handle published = it->second.module;
  if (PyDict_SetItemString(PyImport_GetModuleDict(), name.c_str(), published.ptr()) < 0) throw nb::python_error();
  bind_in_parent(name, published);
  return true;
}

// The first import of a package made on first use (one whose parent is an ordinary
// module) makes the whole package at once: its modules are published (above), then the
// package is built, and every module after it, in order.
//
// Another thread's first import of one of those modules holds the import system's lock
// of that module while it waits for the package's, or finds its module published. Were
// the package's build to import its modules through the import system, it would wait for
// such a lock in turn: a deadlock. Found in sys.modules, they are never locked; what the
// build reads of them is built on the spot. Until the import ends, a read of a name the
// package or one of them lacks, from another thread, waits for it, so no one sees one
// half made; should it fail, they are all taken out again.
void exec_package(nb::handle finder, nb::module_& root, const LazyEntry& entry) {
  std::string name = str(root.attr("__name__"));
  LazyExec exec{name, {name}};
  deferred_entry(root).owner = name;
  t_lazy_execs.push_back(&exec);
  std::vector<std::string> members;
  try {
    GcPause gc_pause;
    bind_in_parent(name, root);  // bound at once, waited for as its modules are
    publish(finder, name);
    members = packages()[name].members;
    entry.init(root);
    expose_functions(name);
    for (const std::string& member : members) {
      auto it = deferred().find(member);
      if (it != deferred().end() && it->second.in_package && it->second.build) run_build(it->second);
    }
  } catch (...) {
    t_lazy_execs.pop_back();
    members = std::move(packages()[name].members);
    packages().erase(name);
    members.insert(members.begin(), exec.made.begin(), exec.made.end());
    unpublish(members);
    throw;
  }
  t_lazy_execs.pop_back();
  packages()[name].state = Package::State::Complete;
  for (const std::string& member : members)
    if (auto it = deferred().find(member); it != deferred().end()) it->second.owner.clear();
  adopt(exec);
}

}  // namespace

void require_main_interpreter(const char* package) {
  // A C++ exception, not a Python one: nanobind's error objects take the GIL through
  // the main interpreter's state, which blocks in a subinterpreter.
  if (PyInterpreterState_Get() != PyInterpreterState_Main())
    throw nb::import_error((std::string(package) +
                            " cannot be imported in a subinterpreter; import it in the main "
                            "interpreter").c_str());
}

nb::module_ define_module(std::string_view dotted, const char* doc, bool package) {
  nb::object modules = import("sys").attr("modules");
  nb::str key(dotted.data(), dotted.size());
  if (modules.attr("__contains__")(key).ptr() == Py_True)
    return nb::borrow<nb::module_>(modules[key]);
  nb::object module = nb::steal(PyModule_NewObject(key.ptr()));
  if (!module.is_valid()) throw nb::python_error();
  module.attr("__doc__") = doc ? nb::object(nb::str(doc)) : nb::object(nb::none());
  auto dot = dotted.rfind('.');
  std::string_view parent = dot == std::string_view::npos ? dotted : dotted.substr(0, dot);
  module.attr("__package__") =
      package ? key : nb::str(parent.data(), parent.size());
  module.attr("__spec__") = module_spec(dotted, nb::none(), package);
  if (package) module.attr("__path__") = nb::list();
  modules[key] = module;
  bind_in_parent(dotted, module);
  if (!t_lazy_execs.empty()) {
    LazyExec& exec = *t_lazy_execs.back();
    exec.made.emplace_back(dotted);
    deferred_entry(module).owner = exec.name;
  }
  return nb::borrow<nb::module_>(module);
}

void make_package(nb::handle module) {
  if (!nb::hasattr(module, "__path__")) module.attr("__path__") = nb::list();
  module.attr("__package__") = module.attr("__name__");
}

void set_all(nb::handle module, std::span<const std::string_view> names) {
  nb::list all;
  for (auto name : names) {
    nb::str n(name.data(), name.size());
    if (!deferred_name(module, n) && !nb::hasattr(module, n)) no_attribute(module, n);
    all.append(n);
  }
  module.attr("__all__") = all;
}

void reexport(nb::handle to, nb::handle from, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    nb::str n(name.data(), name.size());
    if (deferred_name(from, n))
      deferred_entry(to).forwards.insert_or_assign(std::string(name),
                                                   str(from.attr("__name__")));
    else
      nb::setattr(to, n, nb::getattr(from, n));
  }
}

void defer_module(nb::module_& m, ModuleBuild build) {
  deferred_entry(m).build = build;
}

void build_deferred(std::string_view dotted) {
  auto it = deferred().find(dotted);
  if (it == deferred().end()) return;
  wait_for_owner(it->first);
  it = deferred().find(dotted);
  if (it != deferred().end() && it->second.build) run_build(it->second);
}

void define_lazy_module(std::string_view dotted, ModuleInit init, const char* doc,
                        bool package) {
  install_lazy_finder();
  lazy_entries().insert_or_assign(std::string(dotted),
                                  LazyEntry{std::move(init), doc ? doc : "", package});
}

}  // namespace rt::py
