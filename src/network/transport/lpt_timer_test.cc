// The library clock and the low-precision timers, driven by a stopped clock that the tests move.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/transport/internal.h"
#include "network/transport/transport_testutil.h"

namespace quarn::tarn::transport {
namespace {

struct Fired {
  std::vector<std::string>* log;
  std::string name;
  int result = 0;
  lpt_timer* self = nullptr;
  bool unregister_self = false;
};

int OnTimer(yv_ctx* ctx, yv_worker*, void* arg) {
  auto* f = static_cast<Fired*>(arg);
  f->log->push_back(f->name);
  if (f->unregister_self) unregister_lpt_timer(ctx, f->self);
  return f->result;
}

class TimerTest : public testutil::ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ASSERT_EQ(InitWith(YV_TRANSPORT_POSIX_MASK), 0);
    ctx_ = get_yv_ctx();
    PauseConnectionThread();
    // Timers are armed from the library clock's last refresh: it stands at a reading of this test's.
    FreezeClock();
    update_clock(ctx_);
  }
  lpt_timer Make(Fired* f, uint8_t type, uint16_t timeout_ms) {
    lpt_timer t{};
    t.type = type;
    t.timeout_ms = timeout_ms;
    t.fn = OnTimer;
    t.arg = f;
    return t;
  }
  // Moves the monotonic clock by ms, refreshes the library clock and runs the timer poller: how many timers
  // fired.
  int Advance(int64_t ms) {
    AdvanceClock(ms * 1000000);
    update_clock(ctx_);
    size_t before = fired_.size();
    EXPECT_EQ(Poll(), 0) << "timers are no delivered messages";
    return static_cast<int>(fired_.size() - before);
  }
  int Poll() { return yv_poller_run_timer(ctx_, nullptr, 0, ctx_->clock, 64); }

  yv_ctx* ctx_ = nullptr;
  std::vector<std::string> fired_;
};

TEST_F(TimerTest, RegistrationChecks) {
  Fired f{&fired_, "t"};
  struct Case {
    uint8_t type;
    uint16_t timeout_ms;
    bool with_fn;
    int code;
  } cases[] = {
      {LPT_TIMER_ONESHOT, 4, true, -1734},  {LPT_TIMER_ONESHOT, 5, true, 0},
      {LPT_TIMER_PERIODIC, 5, true, 0},     {2, 5, true, -1734},
      {LPT_TIMER_ONESHOT, 5, false, -1734},
  };
  for (const Case& c : cases) {
    lpt_timer t = Make(&f, c.type, c.timeout_ms);
    if (!c.with_fn) t.fn = nullptr;
    EXPECT_EQ(register_lpt_timer(ctx_, &t), c.code) << int(c.type) << " " << c.timeout_ms;
    unregister_lpt_timer(ctx_, &t);
  }
  EXPECT_EQ(log_.Count("Not support timer timeout 4ms less than 5ms.\n"), 1);
  EXPECT_EQ(ctx_->clock->timer_count, 0u);
  yv_ctx no_clock{};
  lpt_timer t = Make(&f, LPT_TIMER_ONESHOT, 5);
  EXPECT_EQ(register_lpt_timer(&no_clock, &t), -1741);
}

TEST_F(TimerTest, AOneShotTimerFiresOnceAfterItsTimeout) {
  Fired f{&fired_, "once"};
  lpt_timer t = Make(&f, LPT_TIMER_ONESHOT, 50);
  ASSERT_EQ(register_lpt_timer(ctx_, &t), 0);
  EXPECT_EQ(Advance(40), 0);
  EXPECT_EQ(Advance(20), 1);
  EXPECT_EQ(fired_, (std::vector<std::string>{"once"}));
  EXPECT_EQ(ctx_->clock->timer_count, 0u);
  EXPECT_EQ(Advance(100), 0);
}

TEST_F(TimerTest, TheClockCountsMicrosecondsOfTheMonotonicClock) {
  uint64_t before = get_current_time(ctx_);
  AdvanceClock(3000000000);
  EXPECT_EQ(get_current_time(ctx_), before);  // no system call until the refresh
  update_clock(ctx_);
  EXPECT_EQ(get_current_time(ctx_) - before, 3000000u);
}

TEST_F(TimerTest, AFailingPeriodicTimerIsReArmed) {
  Fired f{&fired_, "p", -3};
  lpt_timer t = Make(&f, LPT_TIMER_PERIODIC, 50);
  ASSERT_EQ(register_lpt_timer(ctx_, &t), 0);
  EXPECT_EQ(Advance(60), 1);
  EXPECT_TRUE(log_.Contains("process failed, errno -3.\n"));
  EXPECT_EQ(ctx_->clock->timer_count, 1u);
  EXPECT_EQ(Advance(40), 0);  // re-armed from the firing clock: 50 ms later
  EXPECT_EQ(Advance(20), 1);
  EXPECT_EQ(fired_.size(), 2u);
  unregister_lpt_timer(ctx_, &t);
  EXPECT_EQ(ctx_->clock->timer_count, 0u);
}

TEST_F(TimerTest, EqualExpiriesFireInRegistrationOrder) {
  Fired b{&fired_, "b"}, a{&fired_, "a"};
  lpt_timer tb = Make(&b, LPT_TIMER_PERIODIC, 5);
  lpt_timer ta = Make(&a, LPT_TIMER_PERIODIC, 5);
  ASSERT_EQ(register_lpt_timer(ctx_, &tb), 0);
  ASSERT_EQ(register_lpt_timer(ctx_, &ta), 0);
  EXPECT_EQ(Advance(6), 2);
  // Both were re-armed in this order at the same clock value: the same expiry.
  ASSERT_EQ(tb.expiry, ta.expiry);
  EXPECT_EQ(Advance(5), 2);
  EXPECT_EQ(fired_, (std::vector<std::string>{"b", "a", "b", "a"}));
  unregister_lpt_timer(ctx_, &ta);
  unregister_lpt_timer(ctx_, &tb);
}

TEST_F(TimerTest, AForceExpiredTimerFiresWithoutAClockRefresh) {
  Fired early{&fired_, "early"}, late{&fired_, "late"};
  lpt_timer te = Make(&early, LPT_TIMER_ONESHOT, 1000);
  lpt_timer tl = Make(&late, LPT_TIMER_ONESHOT, 2000);
  ASSERT_EQ(register_lpt_timer(ctx_, &te), 0);
  ASSERT_EQ(register_lpt_timer(ctx_, &tl), 0);
  EXPECT_EQ(Advance(6), 0);
  EXPECT_EQ(Poll(), 0);                // the clock has not moved: nothing to do
  lpt_timer_force_expired(ctx_, &tl);  // behind a timer that is not due
  EXPECT_EQ(Poll(), 0) << "a timer run delivers no message: the poller does no countable work";
  EXPECT_EQ(fired_, (std::vector<std::string>{"late"}));
  unregister_lpt_timer(ctx_, &te);
}

TEST_F(TimerTest, APeriodicTimerThatUnregistersItselfStaysOut) {
  Fired f{&fired_, "quit"};
  lpt_timer t = Make(&f, LPT_TIMER_PERIODIC, 5);
  f.self = &t;
  f.unregister_self = true;
  ASSERT_EQ(register_lpt_timer(ctx_, &t), 0);
  EXPECT_EQ(register_lpt_timer(ctx_, &t), -1741);  // already listed
  EXPECT_EQ(Advance(6), 1);
  EXPECT_EQ(ctx_->clock->timer_count, 0u);
  EXPECT_EQ(Advance(10), 0);
}

}  // namespace
}  // namespace quarn::tarn::transport
