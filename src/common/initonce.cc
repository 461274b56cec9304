// A reference-counted one-time initialiser; see initonce.h.
#include "common/initonce.h"

#include "common/assertion.h"

namespace quarn {
namespace tarn {
namespace common {

int InitOnce::Initialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (init_count_ == 0) {
    // The count moves only after DoInit returned: a throwing step leaves it as it was.
    init_ret_ = DoInit();
    init_count_ = 1;
    return init_ret_;
  }
  TARN_ASSERT(init_count_ > 0);
  ++init_count_;
  return init_ret_;
}

void InitOnce::Shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (init_count_ == 1) {
    DoShutdown();
    init_count_ = 0;
  } else if (init_count_ > 1) {
    --init_count_;
  }
}

int32_t InitOnce::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return init_count_;
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
