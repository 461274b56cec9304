// Queue names and the cutting of messages into segments of the local command channel.
#include "common/cli/localcli_segment.h"

#include <algorithm>

namespace quarn {
namespace tarn {
namespace common {
namespace cli {

std::string LocalCliName(const std::string& name) { return kLocalCliPrefix + name; }

void SegmentSend(int64_t sn, const char* data, int32_t len, int32_t max_payload, const SegmentWriter& write) {
  if (sn <= 0 || !write) return;
  ::cli::Segment segment;
  segment.set_sn(sn);
  std::string bytes;
  if (data == nullptr || len <= 0) {
    segment.set_total(1);
    segment.set_index(0);
    segment.SerializeToString(&bytes);
    write(bytes.data(), static_cast<int32_t>(bytes.size()));
    return;
  }
  if (max_payload <= 0) max_payload = len;
  // In 64 bits: len + max_payload - 1 may not fit an int32.
  const int32_t total = static_cast<int32_t>((static_cast<int64_t>(len) + max_payload - 1) / max_payload);
  segment.set_total(total);
  for (int32_t index = 0; index < total; ++index) {
    const int64_t offset = static_cast<int64_t>(index) * max_payload;
    const int64_t size = std::min<int64_t>(max_payload, len - offset);
    segment.set_index(index);
    segment.set_payload(data + offset, static_cast<size_t>(size));
    segment.SerializeToString(&bytes);
    write(bytes.data(), static_cast<int32_t>(bytes.size()));
  }
}

}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
