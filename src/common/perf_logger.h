// PerfLogger: a named set of latency points (PerfPoint) numbered from a first id, the recorder that a
// module keeps per thread for its hot paths.
//
// Every point's bins are allocated when the logger is made (a point is 704 KiB), so recording never
// allocates. Thread safety: one thread records; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/perf_point.h"

namespace quarn {
namespace tarn {
namespace common {

struct PerfLogger {
  // Points for the ids first_id .. first_id + point_count - 1; `end_id` is kept as given.
  PerfLogger(std::string logger_name, int32_t first, int32_t end, size_t point_count)
      : name(std::move(logger_name)), first_id(first), end_id(end), points(point_count) {}
  PerfLogger(const PerfLogger&) = delete;
  PerfLogger& operator=(const PerfLogger&) = delete;

  // Null for an id without a point.
  PerfPoint* point(int32_t id) {
    const int64_t i = static_cast<int64_t>(id) - first_id;
    return i >= 0 && i < static_cast<int64_t>(points.size()) ? &points[static_cast<size_t>(i)] : nullptr;
  }
  // An operation measured by point `id` begins.
  void Open(int32_t id) {
    if (PerfPoint* p = point(id)) ++p->issued;
  }
  // One sample of `value` (nanoseconds) for point `id`.
  void Record(int32_t id, uint64_t value) {
    PerfPoint* p = point(id);
    if (p == nullptr) return;
    p->sum += value;
    ++p->count;
    if (value > p->max) p->max = value;
    ++p->bins[PerfPoint::PlatVal2Idx(value)];
  }

  std::string name;
  int32_t first_id;
  int32_t end_id;
  std::vector<PerfPoint> points;
  bool enabled = true;
  std::vector<PerfPoint> extra_points;  // no user records here yet; stays empty
};

}  // namespace common
}  // namespace tarn
}  // namespace quarn
