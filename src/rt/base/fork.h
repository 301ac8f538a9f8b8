// What a package does about fork().
//
// A child of fork() holds copies of the parent's connections, loop drivers and loops, but
// their sockets and epoll sets are the parent's own: one write, close or epoll change
// from the child breaks the parent's. So state made for a loop records the generation
// it was made in; a child finds it inherited, leaves it untouched for good (it is never
// closed, destroyed or written to there) and starts afresh on its own loop.
#pragma once

namespace rt::base {

// How many fork()s separate this process from the one that loaded the package: 0 in it,
// one more in each child. Reading costs an atomic load, and runs no Python.
unsigned fork_generation() noexcept;

// Whether state made in `generation` came from a parent across a fork.
inline bool made_before_fork(unsigned generation) noexcept { return generation != fork_generation(); }

}  // namespace rt::base
