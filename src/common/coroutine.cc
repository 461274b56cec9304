// Coroutine core (see coroutine.h): Boost.Coroutine2's asymmetric pair over Boost.Context. The
// entering side (pull_type) resumes the body; the leaving side (push_type), which the body receives,
// returns control to whoever entered it last.
#include "common/coroutine.h"

#include <atomic>

#include <boost/coroutine2/coroutine.hpp>
#include <boost/coroutine2/protected_fixedsize_stack.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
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

// Stacks freed on a thread are kept there for the next coroutines made on it, a few at most: a coroutine
// started every second (a heartbeat) would otherwise map and unmap a stack each time, and each unmap
// flushes the TLBs of every core the process runs on. A kept stack keeps its guard page (it is never
// unmapped); what the last body left on it is dead memory, overwritten by the next one.
struct StackCache {
  boost::context::stack_context stacks[kCachedStacks];
  size_t sizes[kCachedStacks];  // what each was asked for: reused only for the same size
  size_t count;
  bool closed;  // the thread is ending and has unmapped them: later frees unmap at once
};
// Trivially destructible, so usable through the whole of the thread's exit.
thread_local StackCache t_stacks{};

void UnmapStack(boost::context::stack_context& stack, size_t size) noexcept {
  boost::coroutines2::protected_fixedsize_stack(size).deallocate(stack);
}

// Unmaps the thread's kept stacks as its thread objects are destroyed. Made on the first stack kept.
struct StackCacheReleaser {
  ~StackCacheReleaser() {
    t_stacks.closed = true;
    while (t_stacks.count > 0) {
      --t_stacks.count;
      UnmapStack(t_stacks.stacks[t_stacks.count], t_stacks.sizes[t_stacks.count]);
    }
  }
};
thread_local StackCacheReleaser t_stack_releaser;

// The guarded stack. Under AddressSanitizer its usable part is also a root of LeakSanitizer while a
// coroutine owns it: what a suspended coroutine holds in its locals (a call in flight when the process
// ends, say) is reachable, as it would be on a thread's stack.
class CoroutineStack {
 public:
  explicit CoroutineStack(size_t size) : size_(size) {}

  boost::context::stack_context allocate() {
    boost::context::stack_context stack = Take();
#if defined(__SANITIZE_ADDRESS__)
    __lsan_register_root_region(UsableBottom(stack), UsableSize(stack));
#endif
    return stack;
  }

  void deallocate(boost::context::stack_context& stack) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_unregister_root_region(UsableBottom(stack), UsableSize(stack));
    // The frames of the body that ended leave no poisoned bytes for the next one to trip over.
    __asan_unpoison_memory_region(UsableBottom(stack), UsableSize(stack));
#endif
    StackCache& cache = t_stacks;
    if (cache.closed || cache.count == kCachedStacks) {
      UnmapStack(stack, size_);
      return;
    }
    (void)&t_stack_releaser;  // arms the unmapping at the thread's end
    cache.stacks[cache.count] = stack;
    cache.sizes[cache.count] = size_;
    ++cache.count;
  }

 private:
  boost::context::stack_context Take() {
    StackCache& cache = t_stacks;
    for (size_t i = cache.count; i > 0; --i) {
      if (cache.sizes[i - 1] != size_) continue;
      boost::context::stack_context stack = cache.stacks[i - 1];
      --cache.count;
      cache.stacks[i - 1] = cache.stacks[cache.count];
      cache.sizes[i - 1] = cache.sizes[cache.count];
      return stack;
    }
    return boost::coroutines2::protected_fixedsize_stack(size_).allocate();
  }

  // The mapping's lowest page is the inaccessible guard; the stack proper lies above it, below sp.
  static size_t UsableSize(const boost::context::stack_context& stack) {
    return stack.size - boost::context::stack_traits::page_size();
  }
  static void* UsableBottom(const boost::context::stack_context& stack) {
    return static_cast<char*>(stack.sp) - UsableSize(stack);
  }

  size_t size_;
};
}  // namespace

unsigned GetSign() { return g_sign.fetch_add(1, std::memory_order_relaxed) + 1; }

size_t KeptStacks() { return t_stacks.count; }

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
