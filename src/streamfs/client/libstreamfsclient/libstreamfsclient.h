// The public records of the stream file-system client: a file system's identity as a file-system
// master reports it.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>

namespace quarn {
namespace tarn {
namespace store {
namespace fc {

struct FSInfo {
  uint32_t fsid = 0;
  std::string fs_name;
  uint32_t data_pool_id = 0;
  uint32_t meta_pool_id = 0;
};

}  // namespace fc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
