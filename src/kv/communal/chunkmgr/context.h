// FunctorContext: the heap record of one asynchronous request of the chunk manager. Its first member is
// the chunk client's context, whose user_data points back at the record, so the completion function
// that the chunk client calls with the context finds the caller's callback. NewFunctorContext makes
// one and returns the context; the completion function frees it.
//
// Thread safety: a record is touched by the submitting thread until the submission, then by the thread
// that completes it.
#pragma once

#include "common/assertion.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace communal {
namespace chunkmgr {

template <typename Context, typename Functor>
struct FunctorContext {
  Context aio_context;  // first: its address is the record's
  Functor callback;
};

// A new record holding a copy of `callback` (which must not be empty); its context's user_data points
// at the record and it has no completion function yet.
template <typename Context, typename Functor>
Context* NewFunctorContext(const Functor& callback) {
  auto* record = new FunctorContext<Context, Functor>();
  record->aio_context.user_data = record;
  TARN_ASSERT(callback);
  record->callback = callback;
  return &record->aio_context;
}

}  // namespace chunkmgr
}  // namespace communal
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
