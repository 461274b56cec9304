// Boost.Context's ucontext back end, chosen with BOOST_USE_UCONTEXT where fibers must be announced to
// AddressSanitizer, keeps per thread a pointer to the context record that is running. The packaged
// library is built for the assembler back end only and lacks the one out-of-line definition of that
// pointer, so builds that choose ucontext supply it here. Other builds compile this file to nothing.
//
// Threading: the records and the pointers are thread-local; nothing is shared.
#if defined(BOOST_USE_UCONTEXT)

#include <boost/context/fiber.hpp>

namespace boost {
namespace context {
namespace detail {

namespace {

// The record of the thread's own stack, made on the thread's first switch, and the running record. Plain
// pointers, which stay usable to the thread's very end.
thread_local fiber_activation_record* t_main = nullptr;
thread_local fiber_activation_record* t_current = nullptr;

// Frees the thread's own record when the thread's objects are destroyed. A switch after that (the main
// thread's thread objects go before the process's exit handlers, which may still destroy coroutines)
// makes a fresh record, which the thread keeps until it is gone.
struct ThreadRecordsGuard {
  bool armed = false;
  ~ThreadRecordsGuard() {
    delete t_main;
    t_main = nullptr;
    t_current = nullptr;
  }
};
thread_local ThreadRecordsGuard t_guard;

}  // namespace

fiber_activation_record*& fiber_activation_record::current() noexcept {
  if (t_main == nullptr) {
    t_main = new fiber_activation_record();
    t_current = t_main;
    t_guard.armed = true;  // the first use registers the guard's destructor
  }
  return t_current;
}

}  // namespace detail
}  // namespace context
}  // namespace boost

#endif  // BOOST_USE_UCONTEXT
