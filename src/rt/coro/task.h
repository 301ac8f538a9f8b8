// C++20 coroutines that run as Python coroutine objects on the caller's asyncio loop.
//
// A `Task<T>` is a lazily started C++ coroutine. `co_await` of a Task inside a Task is
// a direct (symmetric) transfer; `co_await await_py(x)` delegates to any Python
// awaitable the way `yield from` does. `to_python` hands the outermost Task to Python
// as a coroutine object: the asyncio Task that drives it steps it through `send`,
// `throw` and `close`, and whatever the innermost Python awaitable yields (a future,
// or None) goes straight to that Task. Everything runs in the caller's Task, so
// context variables and cancellation behave as for a Python coroutine.
//
// Cancellation is a Python exception thrown in at the innermost suspension; it leaves
// `co_await` as nb::python_error and unwinds C++ with RAII. Do not `co_await` inside
// a catch block: keep the exception, leave the handler, await the clean-up, rethrow.
//
// GCC 12 destroys the members of an aggregate temporary twice when it lives in a
// `co_await` expression; lambdas with captures and `S{...}` are such temporaries.
// Name them first: `auto work = [x] {...}; co_await run_blocking(std::move(work));`.
//
// Arguments of coroutines must be owned values (nb::object, std::string, ...): the
// frame outlives the call that made it, so references and nb::handle would dangle.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/py/function.h"

namespace rt::coro {

template <class T = nb::object>
class Task;

namespace detail {

struct Driver;

struct PromiseBase {
  Driver* driver = nullptr;
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  std::coroutine_handle<> frame;  // this promise's own frame
  // The C++ frame this one is suspended in, and the one suspended in this one: the
  // chain the cyclic GC walks from the outermost frame to see every frame's parameters.
  PromiseBase* inner = nullptr;
  PromiseBase* outer = nullptr;
  int (*visit_params)(const PromiseBase&, visitproc, void*) noexcept = nullptr;

  PromiseBase() = default;
  PromiseBase(const PromiseBase&) = delete;
  PromiseBase& operator=(const PromiseBase&) = delete;
  ~PromiseBase() {
    unlink();
    if (inner) inner->outer = nullptr;
  }
  // `o` is now suspended in this frame.
  void link(PromiseBase& o) noexcept {
    driver = o.driver;
    outer = &o;
    o.inner = this;
  }
  void unlink() noexcept {
    if (outer) outer->inner = nullptr;
    outer = nullptr;
  }

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct Final {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      PromiseBase& p = h.promise();
      p.unlink();
      return p.continuation ? p.continuation : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
  void rethrow_if_failed() {
    if (error) std::rethrow_exception(std::exchange(error, nullptr));
  }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T result() {
    rethrow_if_failed();
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void result() { rethrow_if_failed(); }
};

// The Python references a parameter of type X owns: nb::object and its kinds, and
// optionals and vectors of them.
template <class X>
struct Owns : std::is_base_of<nb::object, X> {
  static int visit(const X& x, visitproc visit, void* arg) noexcept {
    Py_VISIT(x.ptr());
    return 0;
  }
};
template <class X>
struct Owns<std::optional<X>> : Owns<X> {
  static int visit(const std::optional<X>& x, visitproc visit, void* arg) noexcept {
    return x ? Owns<X>::visit(*x, visit, arg) : 0;
  }
};
template <class X>
struct Owns<std::vector<X>> : Owns<X> {
  static int visit(const std::vector<X>& xs, visitproc visit, void* arg) noexcept {
    for (const X& x : xs)
      if (int r = Owns<X>::visit(x, visit, arg)) return r;
    return 0;
  }
};
// Only parameters taken by value are the frame's own (references and handles are not).
template <class A>
constexpr bool owned_param = !std::is_reference_v<A> && Owns<std::remove_cv_t<A>>::value;

// The promise of a coroutine with parameters `A...` (a member function's object first):
// it knows where the frame keeps its copies of them, so that the cyclic GC sees the
// Python objects the call was given for as long as the frame lives. A parameter moved
// out of is seen empty; one assigned anew, with its new value.
template <class T, class... A>
struct FramePromise final : Promise<T> {
  explicit FramePromise(std::remove_reference_t<A>&... params) noexcept : params_(&params...) {
    this->frame = std::coroutine_handle<FramePromise>::from_promise(*this);
    if constexpr ((owned_param<A> || ...)) this->visit_params = &visit;
  }

 private:
  template <class P, class X>
  static int visit_one(const X& x, visitproc visit, void* arg) noexcept {
    if constexpr (owned_param<P>)
      return Owns<std::remove_cv_t<P>>::visit(x, visit, arg);
    else
      return 0;
  }
  static int visit(const PromiseBase& base, visitproc visit, void* arg) noexcept {
    const auto& self = static_cast<const FramePromise&>(base);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      int r = 0;
      ((r = r ? r : visit_one<A>(*std::get<I>(self.params_), visit, arg)), ...);
      return r;
    }(std::index_sequence_for<A...>{});
  }

  std::tuple<std::remove_reference_t<A>*...> params_;
};

// Raises `error` (an exception instance) as nb::python_error.
[[noreturn]] void raise(nb::object& error);

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using Promise = detail::Promise<T>;

  Task() = default;
  explicit Task(Promise* p) noexcept : p_(p) {}
  Task(Task&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (p_) p_->frame.destroy();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~Task() {
    if (p_) p_->frame.destroy();
  }

  explicit operator bool() const noexcept { return p_ != nullptr; }
  Promise& promise() const noexcept { return *p_; }

  // Gives up ownership of the frame (to the Python coroutine object).
  Promise* release() noexcept { return std::exchange(p_, nullptr); }

  struct Awaiter {
    Promise* p;
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      p->continuation = parent;
      p->link(parent.promise());
      return p->frame;
    }
    T await_resume() { return p->result(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{p_}; }

 private:
  Promise* p_ = nullptr;
};

template <class T>
Task<T> detail::Promise<T>::get_return_object() noexcept {
  return Task<T>(this);
}
inline Task<void> detail::Promise<void>::get_return_object() noexcept { return Task<void>(this); }

namespace detail {
// Visits the parameters of `p`'s frame and of every frame suspended in it.
inline int visit_frames(const PromiseBase* p, visitproc visit, void* arg) noexcept {
  for (; p; p = p->inner)
    if (p->visit_params)
      if (int r = p->visit_params(*p, visit, arg)) return r;
  return 0;
}
// A task handed to a frame and not awaited yet; once awaited, its frames are visited
// through the frame awaiting it.
template <class X>
struct Owns<Task<X>> : std::true_type {
  static int visit(const Task<X>& t, visitproc visit, void* arg) noexcept {
    return t && !t.promise().outer ? visit_frames(&t.promise(), visit, arg) : 0;
  }
};
}  // namespace detail

}  // namespace rt::coro

// Every coroutine returning a Task gets the promise that knows its parameters.
template <class T, class... A>
struct std::coroutine_traits<rt::coro::Task<T>, A...> {
  using promise_type = rt::coro::detail::FramePromise<T, A...>;
};

namespace rt::coro {

namespace detail {

// A Python awaitable being stepped on behalf of a suspended C++ frame.
struct Delegation {
  nb::object iter;                 // what PyIter_Send steps
  nb::object future;               // the awaited asyncio future, cancelled on throw
  nb::object value;                // result once finished
  nb::object error;                // exception instance once failed
  std::coroutine_handle<> waiter;  // frame to resume once finished
  Task<nb::object> adopted;        // an unstarted C++ coroutine object's own frame
};

// Starts awaiting `awaitable` (taken): returns the frame to run next. That is the waiter again when the
// awaitable finished at once (value or error set), the frame of an unstarted C++
// coroutine object (taken over, so C++ awaiting C++ stays a direct transfer even
// through Python), or noop_coroutine() when the first PyIter_Send suspended.
std::coroutine_handle<> begin(PromiseBase& waiter, Delegation& d, nb::object awaitable);

}  // namespace detail

// `co_await await_py(x)`: the result of awaiting the Python awaitable `x` (a
// coroutine, an asyncio future, any object with __await__). One that finishes
// without suspending costs no loop round trip.
//
// The cyclic GC sees what the suspension holds and the frames' parameters, never their
// local variables: hand over what the frame need not keep (`await_py(std::move(x))`, or a
// temporary), so that a reference cycle through the awaited object can be collected.
class [[nodiscard]] AwaitPy {
 public:
  explicit AwaitPy(nb::object awaitable) : awaitable_(std::move(awaitable)) {}
  AwaitPy(const AwaitPy&) = delete;
  AwaitPy& operator=(const AwaitPy&) = delete;

  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) {
    d_.waiter = h;
    return detail::begin(h.promise(), d_, std::move(awaitable_));
  }
  nb::object await_resume() {
    if (d_.adopted) return d_.adopted.promise().result();
    if (d_.error.is_valid()) detail::raise(d_.error);
    return std::move(d_.value);
  }

 private:
  nb::object awaitable_;
  detail::Delegation d_;
};

inline AwaitPy await_py(nb::handle awaitable) { return AwaitPy(nb::borrow(awaitable)); }
inline AwaitPy await_py(nb::object&& awaitable) { return AwaitPy(std::move(awaitable)); }

// The Python coroutine object that runs `task`. `qualname` names it in reprs
// (`__name__` is its last dotted part).
nb::object to_python(Task<nb::object>&& task, nb::handle qualname = nb::handle());
nb::object to_python(Task<nb::object>&& task, std::string_view qualname);

namespace detail {
template <class T>
Task<nb::object> boxed(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return nb::none();
  } else {
    co_return nb::cast(co_await std::move(task));
  }
}
}  // namespace detail

// Tasks of other result types are converted with nb::cast when they finish.
template <class T>
nb::object to_python(Task<T>&& task, nb::handle qualname = nb::handle()) {
  return to_python(detail::boxed(std::move(task)), qualname);
}
template <class T>
nb::object to_python(Task<T>&& task, std::string_view qualname) {
  return to_python(detail::boxed(std::move(task)), qualname);
}

namespace detail {
template <class A>
constexpr bool owned_argument = !std::is_reference_v<A> && !std::is_pointer_v<A> &&
                                !std::is_same_v<std::remove_cv_t<A>, nb::handle> &&
                                !std::is_same_v<std::remove_cv_t<A>, std::string_view>;

template <class E>
const char* text_of(const E& e) {
  if constexpr (std::is_convertible_v<E, const char*>)
    return e;
  else
    return nullptr;
}

// A callable returning a coroutine object, marked so that the functions made of it
// are coroutine functions to `inspect`.
template <class L>
struct AsyncCallable : L {
  using coroutine_function_tag = void;
  using L::operator();
};

template <class F, class... A>
auto async_wrapper(nb::str qualname, F f) {
  static_assert((owned_argument<A> && ...),
                "async functions take owned arguments (nb::object, std::string, values): "
                "the coroutine outlives the call");
  auto call = [qualname = std::move(qualname), f = std::move(f)](A... args) -> nb::object {
    return to_python(f(std::move(args)...), qualname);
  };
  return AsyncCallable<decltype(call)>{std::move(call)};
}
template <class F, class R, class C, class... A>
auto async_from(nb::str qualname, F f, R (C::*)(A...) const) {
  return async_wrapper<F, A...>(std::move(qualname), std::move(f));
}
template <class F, class R, class... A>
auto async_from(nb::str qualname, F f, R (*)(A...)) {
  return async_wrapper<F, A...>(std::move(qualname), std::move(f));
}
}  // namespace detail

// Wraps a callable returning a Task so that calling it returns the Python coroutine
// object, for `m.def` or `ClassBuilder::method`:
//   cls.method("fetch", rt::coro::async_fn(cls.qualname("fetch"),
//                                           [](nb::object self) -> Task<> { ... }));
template <class F>
auto async_fn(std::string_view qualname, F f) {
  nb::str qn(qualname.data(), qualname.size());
  if constexpr (std::is_pointer_v<F>) {
    return detail::async_from(std::move(qn), f, f);
  } else {
    return detail::async_from(std::move(qn), std::move(f), &F::operator());
  }
}

// `def_async(m, "name", f, extra...)`: like `m.def("name", async_fn("name", f), extra...)`,
// as a function that `inspect` knows for a coroutine function.
template <class F, class... Extra>
void def_async(nb::module_& m, const char* name, F f, const Extra&... extra) {
  nb::object impl = nb::cpp_function(async_fn(name, std::move(f)), nb::name(name), extra...);
  std::string module = nb::cast<std::string>(m.attr("__name__"));
  const char* doc = nullptr;
  ((doc = std::is_convertible_v<Extra, const char*> ? detail::text_of(extra) : doc), ...);
  nb::object fn = rt::py::make_function(std::move(impl), {name, name, module, doc});
  rt::py::mark_coroutine_function(fn);
  m.attr(name) = fn;
}

}  // namespace rt::coro
