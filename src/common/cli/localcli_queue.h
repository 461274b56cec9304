// The shared-memory message queues of the local command channel: how an owner creates its queue, how a
// peer opens the other side's, and bounded sends and receives. Every queue holds at most
// kQueueMaxMessages messages of kQueueMaxMessageSize bytes and is readable and writable by its owner's
// user only.
//
// Threading: a Queue object may be used by one thread at a time; several processes may use the same
// queue at once (the library locks inside the shared memory).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/interprocess/ipc/message_queue.hpp>

namespace quarn {
namespace tarn {
namespace common {
namespace cli {

using Queue = boost::interprocess::message_queue;

// Creates (or, when the name exists, opens) the queue `name` with the channel's parameters and
// owner-only permissions, whatever the umask. Throws boost::interprocess::interprocess_exception.
std::unique_ptr<Queue> CreateOwnQueue(const std::string& name);
// Opens the other side's existing queue for reading and writing; never creates one. Throws
// boost::interprocess::interprocess_exception.
std::unique_ptr<Queue> OpenPeerQueue(const std::string& name);
// Removes the queue name; a name that does not exist is not an error. Never throws.
void RemoveQueue(const std::string& name);

// Writes one message with priority 0, waiting at most `wait` for room. False when the queue stayed
// full. Throws what the library throws (message too big for the queue).
bool SendWithin(Queue& queue, const void* data, size_t len, std::chrono::microseconds wait);
// Waits at most `wait` for one message; false when none arrived. `buffer` must hold
// queue.get_max_msg_size() bytes.
bool ReceiveWithin(Queue& queue, void* buffer, size_t buffer_size, size_t* received,
                   std::chrono::microseconds wait);

// A readable text for a queue failure: the system's text for its error number when there is one.
std::string QueueErrorText(const boost::interprocess::interprocess_exception& e);

}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
