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
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "rt/py/object.h"

namespace rt::coro {

template <class T = nb::object>
class Task;

namespace detail {

struct Driver;

struct PromiseBase {
  Driver* driver = nullptr;
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct Final {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      std::coroutine_handle<> next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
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

// Raises `error` (an exception instance) as nb::python_error.
[[noreturn]] void raise(nb::object& error);

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using handle_type = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(handle_type h) noexcept : h_(h) {}
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  explicit operator bool() const noexcept { return bool(h_); }
  handle_type handle() const noexcept { return h_; }

  // Gives up ownership of the frame (to the Python coroutine object).
  handle_type release() noexcept { return std::exchange(h_, {}); }

  struct Awaiter {
    handle_type h;
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      h.promise().continuation = parent;
      h.promise().driver = parent.promise().driver;
      return h;
    }
    T await_resume() { return h.promise().result(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

 private:
  handle_type h_;
};

template <class T>
Task<T> detail::Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> detail::Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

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
std::coroutine_handle<> begin(Driver* driver, Delegation& d, nb::object awaitable);

}  // namespace detail

// `co_await await_py(x)`: the result of awaiting the Python awaitable `x` (a
// coroutine, an asyncio future, any object with __await__). One that finishes
// without suspending costs no loop round trip.
//
// The cyclic GC sees what the suspension holds, never the frames' own variables: hand
// over what the frame need not keep (`await_py(std::move(x))`, or a temporary), so that
// a reference cycle through the awaited object can be collected.
class [[nodiscard]] AwaitPy {
 public:
  explicit AwaitPy(nb::object awaitable) : awaitable_(std::move(awaitable)) {}
  AwaitPy(const AwaitPy&) = delete;
  AwaitPy& operator=(const AwaitPy&) = delete;

  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) {
    d_.waiter = h;
    return detail::begin(h.promise().driver, d_, std::move(awaitable_));
  }
  nb::object await_resume() {
    if (d_.adopted) return d_.adopted.handle().promise().result();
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

template <class F, class... A>
auto async_wrapper(nb::str qualname, F f) {
  static_assert((owned_argument<A> && ...),
                "async functions take owned arguments (nb::object, std::string, values): "
                "the coroutine outlives the call");
  return [qualname = std::move(qualname), f = std::move(f)](A... args) -> nb::object {
    return to_python(f(std::move(args)...), qualname);
  };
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

// `def_async(m, "name", f, extra...)` is `m.def("name", async_fn("name", f), extra...)`.
template <class F, class... Extra>
void def_async(nb::module_& m, const char* name, F f, const Extra&... extra) {
  m.def(name, async_fn(name, std::move(f)), extra...);
}

}  // namespace rt::coro
