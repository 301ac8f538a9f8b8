/*
 * Builds, on first use, a subclass of Jinja's sandboxed environment that stops a render once it
 * spends too much output, loop steps, text or list size, or integer bits. Parsing adds calls to
 * the template's syntax tree, so that loops and concatenations come back to this environment
 * during the render. Operators, calls, chosen filters and format fields pass through overrides
 * that estimate a cost from the arguments before the engine's own operation runs. The loop budget
 * is a thread-local pointer, set by bounded_concat() while it reads the output. Refusals leave
 * through refuse() as the engine's SecurityError.
 */
#include "inference/prompt_builder/format_strategy/bounded_sandbox.h"

#include <climits>
#include <optional>
#include <string>
#include <string_view>

#include "rt/py/class_builder.h"

namespace inference::prompt_builder::format_strategy {
namespace {

constexpr const char* kModule =
    "ravu_inference.prompt_builder.format_strategy.jinja_format_strategy";
constexpr Py_ssize_t kMaxOutput = Py_ssize_t{1} << 20;  // characters
constexpr long kMaxIterations = 100000;
constexpr Py_ssize_t kMaxSize = Py_ssize_t{1} << 20;  // characters or items
constexpr long long kMaxIntBits = 1 << 14;
// Environment methods the instrumented templates call.
constexpr const char* kCounted = "_counted_iteration";
// instrument() writes both names into syntax trees and build_sandbox() registers methods under
// them, so the constants keep the two sides in step.
constexpr const char* kChecked = "_checked_size";

nb::handle bounded_formatter(bool escape);

// Sets the Python error and throws it as a C++ exception, so callers need no return path. The
// exception class is looked up on the first refusal only.
[[noreturn]] void refuse(const std::string& message) {
  static constinit rt::py::Once security{
      [] { return rt::py::lookup("jinja2.exceptions.SecurityError"); }};
  PyErr_SetString(security.ptr(), message.c_str());
  throw nb::python_error();
}

[[noreturn]] void too_large() {
  refuse("Template value exceeds the bound of " + std::to_string(kMaxSize) +
         " characters or items.");
}

[[noreturn]] void too_many_bits() {
  refuse("Template number exceeds the bound of " + std::to_string(kMaxIntBits) + " bits.");
}

// Characters of a text, items of a list or tuple, bytes of a bytes object; -1 otherwise.
Py_ssize_t size_of(nb::handle v) {
  PyObject* p = v.ptr();
  if (PyUnicode_Check(p)) return PyUnicode_GET_LENGTH(p);
  if (PyList_Check(p)) return PyList_GET_SIZE(p);
  if (PyTuple_Check(p)) return PyTuple_GET_SIZE(p);
  if (PyBytes_Check(p)) return PyBytes_GET_SIZE(p);
  return -1;
}

// Values that size_of() cannot measure give -1 and pass. The bound itself is allowed: 1,048,576
// characters pass and one more is refused.
void check_size(nb::handle v) {
  if (size_of(v) > kMaxSize) too_large();
}

// Estimates are doubles because a product of two large counts could overflow a 64-bit integer;
// 2^40 * 2^40 is simply 2^80 here and is refused.
void check_estimate(double size) {
  if (size > static_cast<double>(kMaxSize)) too_large();
}

// An integer as a count (saturated to the range of long long); none for anything else.
std::optional<long long> count_of(nb::handle v) {
  // A null handle stands for an argument that was not given. Python's bool is an int subclass, so
  // True counts as 1.
  if (!v.is_valid() || !PyLong_Check(v.ptr())) return std::nullopt;
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  // Saturating lets callers compare with a bound without a separate overflow case: 10**30 becomes
  // LLONG_MAX, which is above each of them.
  if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  // -1 is both a valid value and the error marker, so only a pending Python error makes it a
  // failure.
  if (n == -1 && PyErr_Occurred()) throw nb::python_error();
  return n;
}

long long bit_length(nb::handle v) { return nb::cast<long long>(v.attr("bit_length")()); }

// Widths and precisions, the only numbers a format field holds besides a one-digit fill.
void check_field_numbers(std::string_view field) {
  long long n = 0;
  for (char c : field) {
    if (c < '0' || c > '9') {
      // Any other character ends the current number, so ">10.3f" is read as 10 and then 3, not as
      // 103.
      n = 0;
      continue;
    }
    n = n * 10 + (c - '0');
    // Testing after each digit also keeps `n` from overflowing on a long run of digits, since it
    // is at most 1,048,576 before the next multiplication.
    if (n > kMaxSize) too_large();
  }
}

// Widths and precisions of a printf-style format, literal or taken from `args` by "*".
void check_printf(std::string_view f, nb::handle args) {
  Py_ssize_t next = 0;  // the argument the next "*" or conversion takes
  // Only a tuple supplies several arguments to a printf-style format; any other value is one
  // argument or a mapping.
  bool tuple = PyTuple_Check(args.ptr());
  size_t i = 0;
  // Reads one width or precision at `i` and leaves `i` behind it. It is called once after the
  // flags and again after a dot, and finds nothing to do when neither a star nor a digit is there.
  auto number = [&] {
    if (i < f.size() && f[i] == '*') {
      ++i;
      if (tuple && next < PyTuple_GET_SIZE(args.ptr())) {
        auto width = count_of(PyTuple_GET_ITEM(args.ptr(), next));
        if (width && *width > kMaxSize) too_large();
      }
      // A star uses up an argument even when its value was not an integer. For "%*.*f" with (10,
      // 3, x), the width reads item 0, the precision reads item 1, and x is left for the
      // conversion itself.
      ++next;
      return;
    }
    long long n = 0;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i)
      if ((n = n * 10 + (f[i] - '0')) > kMaxSize) too_large();
  };
  while (i < f.size()) {
    if (f[i++] != '%') continue;
    // "%%" right after each other print one percent sign and take no argument, so `next` stays
    // where it is.
    if (i < f.size() && f[i] == '%') {
      ++i;
      continue;
    }
    if (i < f.size() && f[i] == '(') {
      // A mapping key may itself contain parentheses, digits or stars, so it is skipped up to the
      // matching bracket. In "%(a(b))s" the depth goes 1, 2, 1, 0 and the scan resumes at the "s".
      for (int depth = 0; i < f.size();) {
        char c = f[i++];
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) break;
      }
    }
    while (i < f.size() && std::string_view("-+ #0").find(f[i]) != std::string_view::npos) ++i;
    number();
    if (i < f.size() && f[i] == '.') {
      ++i;
      number();
    }
    ++next;
  }
}

void check_replace(nb::handle s, nb::handle old, nb::handle repl, nb::handle count) {
  if (!PyUnicode_Check(s.ptr()) || !old.is_valid() || !PyUnicode_Check(old.ptr()) ||
      !repl.is_valid() || !PyUnicode_Check(repl.ptr()))
    return;
  // The result's length is the old length plus the growth of each hit. Replacing "X" by "----" in
  // "aXbX" gives 4 + 2 * 3 = 10 characters.
  Py_ssize_t length = PyUnicode_GET_LENGTH(s.ptr()), old_length = PyUnicode_GET_LENGTH(old.ptr());
  Py_ssize_t grow = PyUnicode_GET_LENGTH(repl.ptr()) - old_length;
  // A replacement no longer than the text it replaces cannot make the result longer, so counting
  // the hits is unnecessary.
  if (grow <= 0) return;
  // An empty `old` matches before each character and at the end: "ab" with "-" becomes "-a-b-",
  // which is 2 + 1 hits.
  Py_ssize_t hits = old_length == 0 ? length + 1 : PyUnicode_Count(s.ptr(), old.ptr(), 0, PY_SSIZE_T_MAX);
  if (hits < 0) throw nb::python_error();
  // A negative count means no limit in Python, as does a missing one. The cast cannot lose
  // anything because the limit is below `hits`.
  if (auto limit = count_of(count); limit && *limit >= 0 && *limit < hits) hits = static_cast<Py_ssize_t>(*limit);
  check_estimate(static_cast<double>(length) + static_cast<double>(hits) * static_cast<double>(grow));
}

// The texts of a list or tuple joined by `separator`.
void check_join(nb::handle items, nb::handle separator) {
  PyObject* seq = items.ptr();
  // The PySequence_Fast macros below read the storage of a list or tuple directly, so other
  // iterables have to return here, unread.
  if (!PyList_Check(seq) && !PyTuple_Check(seq)) return;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  double total = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
    if (PyUnicode_Check(item)) total += static_cast<double>(PyUnicode_GET_LENGTH(item));
  }
  Py_ssize_t gap = separator.is_valid() ? size_of(separator) : 0;
  // There is one separator fewer than there are items: ["ab", "cde"] joined by ", " is 5 + 2 * 1 =
  // 7 characters. The test on `gap` also drops the -1 of a separator without a size.
  if (n > 1 && gap > 0) total += static_cast<double>(gap) * static_cast<double>(n - 1);
  check_estimate(total);
}

// --- operators ---------------------------------------------------------------------------

void check_power(nb::handle base, nb::handle exponent) {
  if (!PyLong_Check(base.ptr()) || !PyLong_Check(exponent.ptr())) return;
  // The type check above ensures that count_of() holds a value. An exponent beyond long long
  // saturates and is then caught by the comparison with the bound.
  long long e = *count_of(exponent), bits = bit_length(base);
  // A negative exponent gives a float; 0, 1 and -1 stay small.
  if (e <= 1 || bits <= 1) return;
  // A base of b bits is at least 2^(b-1) in magnitude, so e * (b - 1) estimates the power's bits
  // from below. For 10**6000 that is 6000 * 3 = 18000, which is refused. Testing `e` alone first
  // keeps the multiplication small enough not to overflow.
  if (e > kMaxIntBits || e * (bits - 1) > kMaxIntBits) too_many_bits();
}

void check_product(nb::handle a, nb::handle b) {
  bool int_a = PyLong_Check(a.ptr()), int_b = PyLong_Check(b.ptr());
  if (int_a && int_b) {
    // A product has at most as many bits as its two factors together, so the sum is an upper
    // estimate and needs no multiplication.
    if (bit_length(a) + bit_length(b) > kMaxIntBits) too_many_bits();
    return;
  }
  if (!int_a && !int_b) return;
  Py_ssize_t n = size_of(int_a ? b : a);
  long long times = *count_of(int_a ? a : b);
  // Repeating a 4-character text 300,000 times would give 1,200,000 characters and is refused
  // before any memory is taken. A zero or negative count gives an empty result, and an operand
  // without a size has n = -1; both skip the estimate.
  if (n > 0 && times > 0) check_estimate(static_cast<double>(n) * static_cast<double>(times));
}

// The engine routes the operators listed in `intercepted_binops` here. Repetition, powers and
// formats are judged from their operands, since doing the work first would already spend the time
// and memory.
nb::object call_binop(nb::handle self, nb::handle, nb::str op, nb::handle left, nb::handle right) {
  std::string_view name = nb::cast<std::string_view>(op);
  if (name == "**")
    check_power(left, right);
  else if (name == "*")
    check_product(left, right);
  else if (name == "%" && PyUnicode_Check(left.ptr()))
    check_printf(nb::cast<std::string_view>(left), right);
  nb::object result = self.attr("binop_table")[op](left, right);
  // For "+" this is the only check; a sum of texts or lists is no longer than its two operands
  // together, so measuring it afterwards is enough.
  check_size(result);
  return result;
}

// --- calls and filters -------------------------------------------------------------------

nb::handle arg_at(nb::handle args, Py_ssize_t i, nb::handle kwargs, const char* key) {
  // A positional argument wins over a keyword, a null `key` means positional only, and a null
  // handle means not given. The results are borrowed, so `args` and `kwargs` have to outlive them.
  if (i < PyTuple_GET_SIZE(args.ptr())) return PyTuple_GET_ITEM(args.ptr(), i);
  if (key && kwargs.is_valid()) return PyDict_GetItemString(kwargs.ptr(), key);
  return nb::handle();
}

// A text method that pads or grows its text, checked before it runs.
void check_text_method(nb::handle fn, nb::handle args, nb::handle kwargs) {
  // A text method bound to its text, such as "ab".center, is a builtin function object whose self
  // is the text. Anything else, Python functions included, is not examined here.
  if (!PyCFunction_Check(fn.ptr())) return;
  nb::handle text = PyCFunction_GET_SELF(fn.ptr());
  if (!text.is_valid() || !PyUnicode_Check(text.ptr())) return;
  std::string_view name = reinterpret_cast<PyCFunctionObject*>(fn.ptr())->m_ml->ml_name;
  if (name == "center" || name == "ljust" || name == "rjust" || name == "zfill") {
    // These four methods take the width by position only, hence the null key.
    auto width = count_of(arg_at(args, 0, kwargs, nullptr));
    if (width && *width > kMaxSize) too_large();
  } else if (name == "expandtabs") {
    nb::handle given = arg_at(args, 0, kwargs, "tabsize");
    long long tab = given.is_valid() ? count_of(given).value_or(8) : 8;
    // With a tab size of zero or less the tabs are just removed, so the text cannot grow.
    if (tab <= 0) return;
    Py_ssize_t tabs = PyUnicode_Count(text.ptr(), nb::str("\t").ptr(), 0, PY_SSIZE_T_MAX);
    if (tabs < 0) throw nb::python_error();
    // Each tab counts as a full stop, which estimates from above: "a\tb" with size 4 counts 3 + 4
    // = 7, while the real result has 5 characters.
    check_estimate(static_cast<double>(PyUnicode_GET_LENGTH(text.ptr())) +
                   static_cast<double>(tabs) * static_cast<double>(tab));
  } else if (name == "replace") {
    check_replace(text, arg_at(args, 0, kwargs, "old"), arg_at(args, 1, kwargs, "new"),
                  arg_at(args, 2, kwargs, "count"));
  } else if (name == "join") {
    // For sep.join(items) the bound text is the separator and the argument holds the items.
    check_join(arg_at(args, 0, kwargs, nullptr), text);
  }
}

// A builtin method that grew the container it is bound to (list.extend and the like).
void check_receiver(nb::handle fn) {
  if (!PyCFunction_Check(fn.ptr())) return;
  PyObject* receiver = PyCFunction_GET_SELF(fn.ptr());
  // Methods such as list.append return None, so measuring the result would miss the growth. The
  // receiver is measured after the call instead, and a refusal then ends the render.
  if (receiver && (PyList_Check(receiver) || PyDict_Check(receiver) || PyAnySet_Check(receiver) ||
                   PyByteArray_Check(receiver)) &&
      PyObject_Length(receiver) > kMaxSize)
    too_large();
}

nb::object call(nb::handle self, nb::args args, nb::kwargs kwargs) {
  nb::handle fn;
  if (nb::len(args) >= 2) {
    // The engine passes the context first and the callee second; the callee's own arguments start
    // at index 2. `fn` is borrowed from `args`, which lives until the function returns.
    fn = PyTuple_GET_ITEM(args.ptr(), 1);
    nb::object rest = nb::steal(PyTuple_GetSlice(args.ptr(), 2, PY_SSIZE_T_MAX));
    if (!rest.is_valid()) throw nb::python_error();
    check_text_method(fn, rest, kwargs);
  }
  // The engine's own method still decides whether the callee may be called at all; this class only
  // adds size checks before and after it.
  nb::object result = rt::py::super(bounded_sandbox(), self).attr("call")(*args, **kwargs);
  check_size(result);
  if (fn.is_valid()) check_receiver(fn);
  return result;
}

// The engine's filter `original`, named `name`, called with `args` after its checks.
nb::object checked_filter(nb::args all, nb::kwargs kwargs) {
  // The first two arguments were bound by functools.partial in init(); what the template passes
  // starts at index 2.
  std::string name = nb::cast<std::string>(all[0]);
  nb::handle original = all[1];
  nb::object args = nb::steal(PyTuple_GetSlice(all.ptr(), 2, PY_SSIZE_T_MAX));
  if (!args.is_valid()) throw nb::python_error();
  // A filter that takes the context or environment first has its value second.
  Py_ssize_t at = nb::hasattr(original, "jinja_pass_arg") ? 1 : 0;
  nb::handle value = arg_at(args, at, kwargs, nullptr);
  // Index 0 is the filtered value and index 1 the filter's first own parameter. For `join`, which
  // receives the evaluation context first, `at` is 1, so arg(1, "d") reads args[2].
  auto arg = [&](Py_ssize_t i, const char* key) { return arg_at(args, at + i, kwargs, key); };
  if (name == "center") {
    auto width = count_of(arg(1, "width"));
    if (width && *width > kMaxSize) too_large();
  } else if (name == "indent" && value.is_valid() && PyUnicode_Check(value.ptr())) {
    nb::handle given = arg(1, "width");
    // The filter's width is 4 when not given, and a text is used as the indentation itself, so its
    // length counts.
    double width = !given.is_valid() ? 4 : PyUnicode_Check(given.ptr()) ? static_cast<double>(size_of(given))
                                                                       : static_cast<double>(count_of(given).value_or(0));
    Py_ssize_t lines = PyUnicode_Count(value.ptr(), nb::str("\n").ptr(), 0, PY_SSIZE_T_MAX);
    if (lines < 0) throw nb::python_error();
    // Newlines plus one gives the lines, each counted as indented: "a\nb" with width 4 counts 3 +
    // 2 * 4 = 11. The first line is included although the filter leaves it alone by default, so
    // the estimate is not too low.
    check_estimate(static_cast<double>(PyUnicode_GET_LENGTH(value.ptr())) + (static_cast<double>(lines) + 1) * width);
  } else if (name == "format" && value.is_valid() && PyUnicode_Check(value.ptr())) {
    nb::object rest = nb::steal(PyTuple_GetSlice(args.ptr(), at + 1, PY_SSIZE_T_MAX));
    if (!rest.is_valid()) throw nb::python_error();
    // The engine's filter formats with the keyword arguments if there are some and with the
    // positional ones otherwise; the check looks at the same choice.
    check_printf(nb::cast<std::string_view>(value), nb::len(kwargs) ? nb::handle(kwargs) : nb::handle(rest));
  } else if (name == "replace" && value.is_valid()) {
    check_replace(value, arg(1, "old"), arg(2, "new"), arg(3, "count"));
  } else if (name == "join" && value.is_valid()) {
    check_join(value, arg(1, "d"));
  } else if (name == "batch" || name == "slice") {
    // Both filters produce their lists lazily, and size_of() cannot measure a generator, so the
    // count that drives them is bounded beforehand.
    auto count = count_of(arg(1, name == "batch" ? "linecount" : "slices"));
    if (count && *count > kMaxSize) too_large();
  }
  nb::object result = original(*args, **kwargs);
  check_size(result);
  return result;
}

// --- rendering ---------------------------------------------------------------------------

// Iterations left to the render running on this thread; none outside a render.
thread_local long* t_loop_budget = nullptr;

// The output of one render, joined; the loops run while it is read.
nb::object bounded_concat(nb::handle parts) {
  long budget = kMaxIterations;
  // Puts the previous pointer back on return and on a thrown error alike. Without it t_loop_budget
  // would keep pointing at a dead local, and a call nested in another would not hand back the
  // outer budget.
  struct Scope {
    long* outer;
    ~Scope() { t_loop_budget = outer; }
  } scope{t_loop_budget};
  t_loop_budget = &budget;
  // The parts usually come from a generator, so each step of the loop below runs a further stretch
  // of the template.
  nb::object it = nb::steal(PyObject_GetIter(parts.ptr()));
  if (!it.is_valid()) throw nb::python_error();
  nb::list out;
  Py_ssize_t total = 0;
  while (PyObject* part = PyIter_Next(it.ptr())) {
    // PyIter_Next() returns a new reference; taking ownership at once releases the part even if
    // the total is refused.
    nb::object kept = nb::steal(part);
    if (PyUnicode_Check(part) && (total += PyUnicode_GET_LENGTH(part)) > kMaxOutput)
      refuse("Template output exceeds the bound of " + std::to_string(kMaxOutput) + " characters.");
    out.append(kept);
  }
  // PyIter_Next() returns null both at the end and on failure, and only the pending error tells
  // them apart.
  if (PyErr_Occurred()) throw nb::python_error();
  return nb::str("").attr("join")(out);
}

// What a loop iterates: `iterable`, each item counted against the render's budget.
nb::object counted_iteration(nb::handle, nb::handle iterable) {
  nb::object it = nb::steal(PyObject_GetIter(iterable.ptr()));
  if (!it.is_valid()) throw nb::python_error();
  // A callable iterator stops when its function returns the sentinel. A new bare object serves as
  // one because ordinary items do not equal it; None would end the loop early at a None item.
  nb::object done = nb::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  if (!done.is_valid()) throw nb::python_error();
  // The lambda holds its own references to the iterator and the sentinel, since it outlives this
  // call. Items are fetched one at a time, so a long or endless iterable is not read ahead.
  nb::object next = nb::cpp_function([it, done]() -> nb::object {
    PyObject* item = PyIter_Next(it.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw nb::python_error();
      return done;
    }
    nb::object kept = nb::steal(item);
    // The budget drops before the test: item 100,000 brings it to 0 and passes, and the next one
    // brings it to -1 and is refused. Nested and successive loops draw on the same number. Without
    // a running bounded_concat() on the thread nothing is counted.
    if (t_loop_budget && --*t_loop_budget < 0)
      refuse("Template loops exceed the bound of " + std::to_string(kMaxIterations) +
             " iterations per render.");
    return kept;
  });
  nb::object out = nb::steal(PyCallIter_New(next.ptr(), done.ptr()));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

// Returns the value itself, so wrapping an expression in this call does not change what the
// template sees.
nb::object checked_size(nb::handle, nb::object value) {
  check_size(value);
  return value;
}

bool is_instance(nb::handle obj, nb::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Every loop's iterable (a recursive loop's inner calls included) is counted, and every
// concatenation (~) checked, by calls into the environment that the parser adds.
void instrument(nb::handle env, nb::handle tree) {
  nb::object nodes = rt::py::import("jinja2.nodes");
  nb::object call_cls = nodes.attr("Call"), attribute_cls = nodes.attr("EnvironmentAttribute");
  nb::object for_cls = nodes.attr("For"), concat_cls = nodes.attr("Concat"), name_cls = nodes.attr("Name");
  // Builds the node for `environment.method(node)`. The line number is copied so that errors
  // raised in the call still point at the template's own line.
  auto wrap = [&](const char* method, nb::handle node) {
    nb::list args;
    args.append(node);
    nb::object made = call_cls(attribute_cls(method), args, nb::list(), nb::none(), nb::none());
    made.attr("set_lineno")(node.attr("lineno"));
    return made;
  };
  auto replace_item = [](nb::handle list, Py_ssize_t i, nb::object node) {
    if (PySequence_SetItem(list.ptr(), i, node.ptr()) < 0) throw nb::python_error();
  };
  // Recognises an argument that already goes through the counter, which happens when recursive
  // loops are nested and the inner calls are found once for each loop around them.
  auto is_counted = [&](nb::handle node) {
    return is_instance(node, call_cls) && is_instance(node.attr("node"), attribute_cls) &&
           nb::cast<std::string_view>(node.attr("node").attr("name")) == kCounted;
  };
  // The nodes are collected into a list before anything changes, so the calls added below are not
  // visited and wrapped again. find_all() yields descendants only, hence the append of the tree
  // itself.
  nb::list all(tree.attr("find_all")(nodes.attr("Node")));
  all.append(tree);
  for (nb::handle node : all) {
    // A child sits in a field either directly or inside a list, and both places are searched for
    // concatenations.
    for (nb::handle field : node.attr("fields")) {
      nb::object value = nb::getattr(node, field, nb::none());
      if (is_instance(value, concat_cls)) {
        nb::setattr(node, field, wrap(kChecked, value));
      } else if (PyList_Check(value.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i)
          if (is_instance(PyList_GET_ITEM(value.ptr(), i), concat_cls))
            replace_item(value, i, wrap(kChecked, PyList_GET_ITEM(value.ptr(), i)));
      }
    }
    if (!is_instance(node, for_cls)) continue;
    // The fields were handled first, so a loop over `a ~ b` ends up with the size check inside and
    // the counter outside.
    node.attr("iter") = wrap(kCounted, node.attr("iter"));
    if (!nb::cast<bool>(nb::bool_(node.attr("recursive")))) continue;
    // In a recursive loop, `loop(item.children)` starts another round with its argument and does
    // not pass through the loop's own iterable. Its first argument is therefore wrapped as well.
    for (nb::handle call : nb::list(node.attr("find_all")(call_cls))) {
      nb::object callee = call.attr("node"), args = call.attr("args");
      if (!is_instance(callee, name_cls) || nb::cast<std::string_view>(callee.attr("name")) != "loop" ||
          nb::len(args) == 0)
        continue;
      nb::object first = args[0];
      if (!is_counted(first)) replace_item(args, 0, wrap(kCounted, first));
    }
  }
  // The added nodes were made without an environment, and this gives them the one the rest of the
  // tree has.
  tree.attr("set_environment")(env);
}

// The engine parses through this hook both when compiling a template and in Environment.parse(),
// so both get the instrumented tree.
nb::object parse(nb::handle self, nb::handle source, nb::handle name, nb::handle filename) {
  nb::object tree = rt::py::super(bounded_sandbox(), self).attr("_parse")(source, name, filename);
  instrument(self, tree);
  return tree;
}

// str.format and str.format_map as the engine's sandbox offers them, with every
// resolved format field checked.
nb::object wrap_str_format(nb::handle self, nb::handle value) {
  static constinit rt::py::Once markup{[] { return rt::py::lookup("markupsafe.Markup"); }};
  // None from the engine means that the value is not one of the two format methods; it is passed
  // on so that the caller treats the value as usual.
  nb::object engine = rt::py::super(bounded_sandbox(), self).attr("wrap_str_format")(value);
  if (engine.is_none()) return engine;
  nb::object text = value.attr("__self__");
  bool is_map = nb::cast<std::string_view>(value.attr("__name__")) == "format_map";
  // Formatting a Markup text has to escape the inserted values, so it needs the escaping formatter
  // and the text's own escape function.
  bool escape = is_instance(text, *markup);
  nb::object formatter = escape ? bounded_formatter(true)(self, nb::arg("escape") = text.attr("escape"))
                                : bounded_formatter(false)(self);
  nb::object vformat = formatter.attr("vformat");
  // The result is converted to the type of the original text, so a Markup stays a Markup.
  nb::object str_type = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(text.ptr())));
  return nb::cpp_function([text, is_map, vformat, str_type](nb::args args, nb::kwargs kwargs) {
    if (!is_map) return str_type(vformat(text, args, kwargs));
    if (nb::len(kwargs)) rt::py::raise_type_error("format_map() takes no keyword arguments");
    if (nb::len(args) != 1)
      rt::py::raise_type_error("format_map() takes exactly one argument (" +
                               std::to_string(nb::len(args)) + " given)");
    // The mapping takes the place of the keyword arguments, with no positional ones, so fields are
    // found by name only.
    return str_type(vformat(text, nb::tuple(), args[0]));
  });
}

void init(nb::handle self, nb::args args, nb::kwargs kwargs) {
  static constinit rt::py::Once checked{[] { return nb::cpp_function(&checked_filter); }};
  static constinit rt::py::Once partial{[] { return rt::py::lookup("functools.partial"); }};
  // The engine's constructor has to run first, because it creates the filter table changed below.
  // That table is the environment's own copy of the defaults.
  rt::py::super(bounded_sandbox(), self).attr("__init__")(*args, **kwargs);
  nb::object filters = self.attr("filters");
  for (const char* name : {"center", "indent", "format", "replace", "join", "batch", "slice"}) {
    PyObject* original = PyDict_GetItemString(filters.ptr(), name);
    if (!original) continue;
    // The partial takes its own reference to the original filter, which was only borrowed from the
    // table, before the entry is overwritten.
    nb::object wrapper = partial(*checked, name, nb::handle(original));
    // The template compiler reads this attribute to decide whether to pass a context or
    // environment first. The partial would hide it, and the filter would then get its arguments
    // shifted by one.
    if (nb::hasattr(original, "jinja_pass_arg"))
      wrapper.attr("jinja_pass_arg") = nb::handle(original).attr("jinja_pass_arg");
    filters[name] = wrapper;
  }
}

nb::object build_formatter(bool escape) {
  const char* base = escape ? "jinja2.sandbox.SandboxedEscapeFormatter" : "jinja2.sandbox.SandboxedFormatter";
  nb::object cls = rt::py::lookup(base);
  nb::object format_field = cls.attr("format_field");
  rt::py::ClassBuilder b(escape ? "_BoundedEscapeFormatter" : "_BoundedFormatter", kModule);
  b.doc("The sandbox's formatter, with widths and precisions bounded.");
  b.base(cls);
  // By the time this runs, nested fields are filled in: "{:{w}}" with w = 50 arrives as "50". A
  // check of the template text alone could not see that width.
  b.method("format_field", [format_field](nb::handle self, nb::handle value, nb::handle field) {
    if (PyUnicode_Check(field.ptr())) check_field_numbers(nb::cast<std::string_view>(field));
    return format_field(self, value, field);
  }, nb::arg("self"), nb::arg("value").none(), nb::arg("format_spec").none());
  return b.build();
}

// Each of the two classes is built on its first use and then kept.
nb::handle bounded_formatter(bool escape) {
  static constinit rt::py::Once plain{[] { return build_formatter(false); }};
  static constinit rt::py::Once escaping{[] { return build_formatter(true); }};
  return escape ? escaping.get() : plain.get();
}

nb::object build_sandbox() {
  rt::py::ClassBuilder b("_BoundedSandboxedEnvironment", kModule);
  b.doc(
      "The engine's sandboxed environment with bounds on one render: its output, its loop "
      "iterations, the size of the texts and lists it builds and of the integers it computes.");
  b.base(rt::py::lookup("jinja2.sandbox.SandboxedEnvironment"));
  // Intercepted operators are also never folded at compile time.
  nb::object ops = nb::steal(PyFrozenSet_New(nb::make_tuple("*", "**", "%", "+").ptr()));
  if (!ops.is_valid()) throw nb::python_error();
  // The compiler emits a call to call_binop() for these operators; others run directly. "+" is
  // listed so that its result is measured.
  b.attr("intercepted_binops", ops);
  b.method("__init__", &init);
  b.method("_parse", &parse, nb::arg("self"), nb::arg("source"), nb::arg("name").none(),
           nb::arg("filename").none());
  b.method("call", &call);
  b.method("call_binop", &call_binop, nb::arg("self"), nb::arg("context").none(), nb::arg("operator"),
           nb::arg("left").none(), nb::arg("right").none());
  b.method("wrap_str_format", &wrap_str_format, nb::arg("self"), nb::arg("value").none());
  b.method(kCounted, &counted_iteration, nb::arg("self"), nb::arg("iterable").none());
  b.method(kChecked, &checked_size, nb::arg("self"), nb::arg("value").none());
  // The engine calls `concat` with the render's parts alone, so it is static and receives no
  // environment.
  b.staticmethod("concat", &bounded_concat);
  return b.build();
}

}  // namespace

// The methods above pass this same class to super(); that works because they run only on
// instances, after the class is built.
nb::handle bounded_sandbox() {
  static constinit rt::py::Once cls{[] { return build_sandbox(); }};
  return cls.get();
}

}  // namespace inference::prompt_builder::format_strategy
