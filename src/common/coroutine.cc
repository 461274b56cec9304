// Coroutine core (see coroutine.h): Boost.Coroutine2's asymmetric pair over Boost.Context. The
// entering side (pull_type) resumes the body; the leaving side (push_type), which the body receives,
// returns control to whoever entered it last.
#include "common/coroutine.h"

#include <atomic>

#include <boost/coroutine2/coroutine.hpp>
#include <boost/coroutine2/protected_fixedsize_stack.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "common/assertion.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coroutine {

namespace {
using Pair = boost::coroutines2::coroutine<void>;
std::atomic<unsigned> g_sign{0};

// The guarded stack. Under AddressSanitizer its usable part is also a root of LeakSanitizer while it is
// mapped: what a suspended coroutine holds in its locals (a call in flight when the process ends, say)
// is reachable, as it would be on a thread's stack.
class CoroutineStack {
 public:
  explicit CoroutineStack(size_t size) : inner_(size) {}

  boost::context::stack_context allocate() {
    boost::context::stack_context stack = inner_.allocate();
#if defined(__SANITIZE_ADDRESS__)
    __lsan_register_root_region(UsableBottom(stack), UsableSize(stack));
#endif
    return stack;
  }

  void deallocate(boost::context::stack_context& stack) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_unregister_root_region(UsableBottom(stack), UsableSize(stack));
#endif
    inner_.deallocate(stack);
  }

 private:
  // The mapping's lowest page is the inaccessible guard; the stack proper lies above it, below sp.
  static size_t UsableSize(const boost::context::stack_context& stack) {
    return stack.size - boost::context::stack_traits::page_size();
  }
  static void* UsableBottom(const boost::context::stack_context& stack) {
    return static_cast<char*>(stack.sp) - UsableSize(stack);
  }

  boost::coroutines2::protected_fixedsize_stack inner_;
};
}  // namespace

unsigned GetSign() { return g_sign.fetch_add(1, std::memory_order_relaxed) + 1; }

struct CoroutineBase::Handle {
  // Destroying it while the body has not ended unwinds the body's stack, then frees the stack.
  std::unique_ptr<Pair::pull_type> entry;
  Pair::push_type* leave = nullptr;  // lives on the coroutine's own stack
};

CoroutineBase::CoroutineBase() : state_(kCreated), result_(0), sign_(0), env_(nullptr) {}

CoroutineBase::~CoroutineBase() {
  if (state_ != kCreated && state_ != kFinished) {
    TARN_LOG(common_logger, fatal) << "Coroutine destruct with abnormal state "
                                   << "which may cause a potential memleak.";
  }
  callback_ = nullptr;
  handle_.reset();
}

void CoroutineBase::BindEnv(CoroutineEnv* env) {
  env_ = env;
  env_hold_ = env != nullptr ? env->Hold() : nullptr;
}

void CoroutineBase::SetCallback(Callback callback) {
  if (!callback_) callback_ = std::move(callback);
}

void CoroutineBase::Prepare() {
  // Only to refuse objects that no shared pointer owns: resume callables need one later.
  (void)shared_from_this();
  auto handle = std::make_unique<Handle>();
  Handle* h = handle.get();
  // The stack is mapped with an inaccessible page below it: a body that overflows its stack faults at
  // once instead of writing over whatever lies below.
  h->entry = std::make_unique<Pair::pull_type>(
      CoroutineStack(kStackSize), [this, h](Pair::push_type& leave) {
        h->leave = &leave;
        state_ = kPrepared;
        leave();
        int result = CoEntry(weak_from_this());
        result_ = result;
        state_ = kFinished;
        if (callback_) callback_(this, result);
      });
  handle_ = std::move(handle);
}

void CoroutineBase::Run() {
  TARN_ASSERT(handle_ != nullptr);
  if (!*handle_->entry) return;
  state_ = kRunning;
  (*handle_->entry)();
}

void CoroutineBase::Suspend(unsigned sign) {
  TARN_ASSERT(handle_ != nullptr && handle_->leave != nullptr);
  state_ = kSuspended;
  sign_ = sign;
  (*handle_->leave)();
}

void CoroutineBase::Resume(unsigned sign) {
  if (state_ != kSuspended || sign != sign_) return;
  state_ = kRunning;
  (*handle_->entry)();
}

std::function<void()> CoroutineBase::GenResumeCallback(unsigned* sign) {
  if (sign == nullptr) return {};
  std::shared_ptr<CoroutineBase> self = shared_from_this();
  *sign = GetSign();
  return [self, s = *sign] {
    // The callable itself may be dropped by what the coroutine does next.
    std::shared_ptr<CoroutineBase> keep = self;
    keep->Resume(s);
  };
}

CoroutineBase::Callback CoroutineBase::GenResumeCallback(unsigned* sign, int* result) {
  if (sign == nullptr) return {};
  std::shared_ptr<CoroutineBase> self = shared_from_this();
  *sign = GetSign();
  return [self, s = *sign, result](CoroutineBase*, int ret) {
    std::shared_ptr<CoroutineBase> keep = self;
    if (result != nullptr) *result = ret;
    keep->Resume(s);
  };
}

void CoroutineBase::SleepMs(unsigned ms) {
  if (ms == 0) return;
  unsigned sign = 0;
  env_->AddTimer(GenResumeCallback(&sign), ms);
  sleep_sign_ = sign;
  Suspend(sign);
  sleep_sign_ = 0;
}

bool CoroutineBase::CutSleep() {
  if (state_ != kSuspended || sleep_sign_ == 0 || sign_ != sleep_sign_) return false;
  Resume(sleep_sign_);
  return true;
}

int CoroutineBase::Call(std::shared_ptr<CoroutineBase>&& child) {
  int result = 0;
  unsigned sign = 0;
  Callback done = GenResumeCallback(&sign, &result);
  int ret = env_->Spawn(std::move(child), std::move(done));
  if (ret != 0) return ret;
  Suspend(sign);
  return result;
}

int CoroutineEnv::Spawn(std::shared_ptr<CoroutineBase>&& co, CoroutineBase::Callback&& callback) {
  co->BindEnv(this);
  if (callback) co->SetCallback(std::move(callback));
  co->Prepare();
  return Run([co = std::move(co)] { co->Run(); });
}

int CoroutineEnv::AsyncResume(std::shared_ptr<CoroutineBase>&& co, unsigned sign) {
  return Run([co = std::move(co), sign] { co->Resume(sign); });
}

int AnonymousCoroutine::CoEntry(std::weak_ptr<CoroutineBase> self) {
  std::shared_ptr<CoroutineBase> keep = shared_from_this();
  return entry_(std::move(self));
}

}  // namespace coroutine
}  // namespace common
}  // namespace tarn
}  // namespace quarn
