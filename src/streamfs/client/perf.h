// Per-thread counters of the stream file-system client's chunk-store and metadata-server calls, and the
// coroutine that reports them: every sfs_client_perf_collect_period_sec seconds it logs one line per
// counter that saw samples in the period ("Streamfs Client Perf (#<tid>):"), then resets them. A period
// without samples logs nothing.
//
// Thread safety: counters are plain integers, read and written only by their own thread (ThreadPerf is
// per thread). The collector's stop flag is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "common/coroutine.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

template <typename T>
class PerfCounter {
 public:
  virtual ~PerfCounter() = default;
  virtual void Reset() = 0;
  virtual void Put(T value) = 0;
  virtual T Max() const = 0;
  virtual T Min() const = 0;
  virtual T Sum() const = 0;
  virtual T Aver() const = 0;
  virtual T Samples() const = 0;
  virtual const std::string& Name() const = 0;
};

// Average per sample.
template <typename T>
class SampleAverageCounter : public PerfCounter<T> {
 public:
  explicit SampleAverageCounter(std::string name) : name_(std::move(name)) { Reset(); }

  void Reset() override {
    min_ = std::numeric_limits<T>::max();
    max_ = 0;
    samples_ = 0;
    sum_ = 0;
  }
  void Put(T value) override {
    ++samples_;
    sum_ += value;
    if (value > max_) max_ = value;
    if (value < min_) min_ = value;
  }
  T Max() const override { return samples_ == 0 ? 0 : max_; }
  T Min() const override { return samples_ == 0 ? 0 : min_; }
  T Sum() const override { return sum_; }
  T Aver() const override { return samples_ == 0 ? 0 : sum_ / samples_; }
  T Samples() const override { return samples_; }
  const std::string& Name() const override { return name_; }

 private:
  std::string name_;
  T max_ = 0;
  T min_ = 0;
  T sum_ = 0;
  T samples_ = 0;
};

// Sum per second since the last reset (kScale 1000: milliseconds to seconds).
template <typename T, uint64_t kScale>
class TimeAveragePerfCounter : public SampleAverageCounter<T> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TimeAveragePerfCounter(std::string name) : SampleAverageCounter<T>(std::move(name)) { Reset(); }

  void Reset() override {
    SampleAverageCounter<T>::Reset();
    start_ = Clock::now();
  }
  // Divides by at least one millisecond.
  T Aver() const override {
    if (this->Samples() == 0) return 0;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    const T ms = elapsed < 1 ? 1 : static_cast<T>(elapsed);
    return this->Sum() * kScale / ms;
  }
  // Test seam: the reset happened `ago` before now.
  void SetStartForTesting(Clock::duration ago) { start_ = Clock::now() - ago; }

 private:
  Clock::time_point start_{};
};

class ThreadPerf {
 public:
  using Group = std::map<std::string, std::unique_ptr<PerfCounter<uint64_t>>>;

  // The calling thread's set, with its 24 counters, made on the thread's first call.
  static ThreadPerf* GetInstance();
  // Null for a key not in the set.
  PerfCounter<uint64_t>* GetCounter(const std::string& key);
  Group& GetPerfGroup() { return group_; }

 private:
  ThreadPerf();
  void InitPerfCounters();

  Group group_;
};

class CoClientPerfCollector : public common::coroutine::CoroutineBase {
 public:
  int CoEntry(std::weak_ptr<CoroutineBase> self) override;
  // The loop ends after the report that follows.
  void Stop() { stop_.store(true); }

 private:
  std::atomic<bool> stop_{false};
};

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
