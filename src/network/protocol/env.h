// Registered memory for every IOSlice block of the process: after GlobalRdmaInitialize, IOSlice takes
// each new block's memory from the calling thread's transport buffer domain (allocator.h), so data that
// any part of the system prepares in a slice can go to the transport without a copy.
//
// When a thread's domain is exhausted the allocation fails: AllocateBufDumpStat writes the statistics
// record, and the slice operation that wanted the block fails (-1) for its caller; the process goes on.
// A thread that can hold no domain (no free id, or it shut its buffers down), and every thread without
// a buffer facade, gets heap memory under a marked handle (a warning at most once per 10 s per thread);
// FreeBuf knows the mark. Data in such a block is not registered with the transport.
//
// The per-thread hooks: ThreadInitialize (network set-up of a polling thread), ThreadPoll (every poll,
// after the transport and the timers) and ThreadShutdown (the thread's network clean-up). ThreadPoll
// and ThreadShutdown also hand back the thread's received messages dropped on other threads.
#pragma once

#include <cstddef>
#include <string>

#include "network/transport/yv_transport.h"

namespace quarn {
namespace tarn {
namespace network {
namespace protocol {

// Installs AllocateBufDumpStat and FreeBuf as IOSlice's block allocator, for the whole process.
void GlobalRdmaInitialize();
// 0, or -1 when the thread has a domain already, has shut down, or no id can be had.
int ThreadInitialize();
void ThreadPoll();
void ThreadShutdown();

// Memory of `size` bytes (1 .. 0xFFFFFFFE): a transport buffer (*handle its yv_buf_t*); null when the
// thread's domain is exhausted; heap memory under a marked handle otherwise (see above).
void* AllocateBuf(size_t size, void** handle);
// Releases what AllocateBuf handed out; null is ignored.
void FreeBuf(void* handle);
// AllocateBuf, logging DumpBufStats() when it fails.
void* AllocateBufDumpStat(size_t size, void** handle);
// True for a handle of heap memory handed out by AllocateBuf.
bool IsHeapHandle(const void* handle);

// "allocate buf failed. IOSlice.memory=... yv_buf_stats: cur_used=..., max_used=.... worker_stats: ...."
std::string DumpBufStats();
// The transport's buffer figures; -11839 without a buffer facade.
int DumpBuf(yv_buf_stats_t* stats);
int DumpBuf();

}  // namespace protocol
}  // namespace network
}  // namespace tarn
}  // namespace quarn
