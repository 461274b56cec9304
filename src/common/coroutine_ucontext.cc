// Boost.Context's ucontext back end, chosen with BOOST_USE_UCONTEXT where fibers must be announced to
// AddressSanitizer, keeps per thread a pointer to the context record that is running. The packaged
// library is built for the assembler back end only and lacks the one out-of-line definition of that
// pointer, so builds that choose ucontext supply it here. Other builds compile this file to nothing.
//
// Threading: the record and the pointer are thread-local; nothing is shared.
#if defined(BOOST_USE_UCONTEXT)

#include <boost/context/fiber.hpp>

namespace boost {
namespace context {
namespace detail {

namespace {

// The record of the thread's own stack, made on the thread's first switch and freed when it ends.
struct ThreadRecords {
  fiber_activation_record* main = nullptr;
  fiber_activation_record* current = nullptr;
  ~ThreadRecords() { delete main; }
};

thread_local ThreadRecords t_records;

}  // namespace

fiber_activation_record*& fiber_activation_record::current() noexcept {
  if (t_records.main == nullptr) {
    t_records.main = new fiber_activation_record();
    t_records.current = t_records.main;
  }
  return t_records.current;
}

}  // namespace detail
}  // namespace context
}  // namespace boost

#endif  // BOOST_USE_UCONTEXT
