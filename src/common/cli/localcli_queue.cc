// Shared-memory message queues of the local command channel.
#include "common/cli/localcli_queue.h"

#include <string.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/permissions.hpp>

#include "common/cli/localcli_segment.h"

namespace quarn {
namespace tarn {
namespace common {
namespace cli {

namespace bip = boost::interprocess;

namespace {

// Queue waits take an absolute UTC deadline.
boost::posix_time::ptime DeadlineAfter(std::chrono::microseconds wait) {
  return boost::posix_time::microsec_clock::universal_time() + boost::posix_time::microseconds(wait.count());
}

}  // namespace

std::unique_ptr<Queue> CreateOwnQueue(const std::string& name) {
  bip::permissions perm(kQueuePermissions);
  return std::make_unique<Queue>(bip::open_or_create, name.c_str(), kQueueMaxMessages, kQueueMaxMessageSize,
                                 perm);
}

std::unique_ptr<Queue> OpenPeerQueue(const std::string& name) {
  return std::make_unique<Queue>(bip::open_only, name.c_str());
}

void RemoveQueue(const std::string& name) {
  try {
    Queue::remove(name.c_str());
  } catch (const std::exception&) {
    // Nothing to clean up then.
  }
}

bool SendWithin(Queue& queue, const void* data, size_t len, std::chrono::microseconds wait) {
  return queue.timed_send(data, len, 0, DeadlineAfter(wait));
}

bool ReceiveWithin(Queue& queue, void* buffer, size_t buffer_size, size_t* received,
                   std::chrono::microseconds wait) {
  unsigned int priority = 0;
  Queue::size_type n = 0;
  if (!queue.timed_receive(buffer, buffer_size, n, priority, DeadlineAfter(wait))) return false;
  *received = n;
  return true;
}

std::string QueueErrorText(const bip::interprocess_exception& e) {
  const int native = e.get_native_error();
  if (native != 0) {
    char buf[256];
    return strerror_r(native, buf, sizeof(buf));
  }
  return e.what();
}

}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
