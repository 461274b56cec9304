// Process-wide settings of the RPC runtime, as gflags so that the names peers' operators know
// ("bthread_concurrency", "socket_max_unwritten_bytes", "health_check_interval", "bvar_dump_interval",
// "max_body_size") keep working. Values are read when used, so changes take effect for later work.
#pragma once

#include <gflags/gflags_declare.h>

// Worker threads kept running by the pool that runs handlers, async completions and stream
// callbacks (the pool grows past this while all of them are busy).
DECLARE_int32(bthread_concurrency);
// Upper bound of the worker pool; handlers block on peers for seconds, so it is large.
DECLARE_int32(rpc_max_worker_threads);
// Event-loop threads that read sockets; 0 chooses from the number of cores.
DECLARE_int32(rpc_event_threads);
// Most threads that run event loops, those still in a task whose loop went to a new thread included;
// past it a task that blocks keeps its loop until one of them leaves.
DECLARE_int32(rpc_max_loop_threads);
// A connection refuses new frames (error 1011) while this many bytes wait to be written.
DECLARE_int64(socket_max_unwritten_bytes);
// Largest frame body accepted from a peer; a bigger one closes the connection.
DECLARE_uint64(max_body_size);
// Seconds between reconnection attempts to a server whose connection broke. Accepted for
// compatibility; connections here are re-established on demand by the next call.
DECLARE_int32(health_check_interval);
// Seconds between dumps of runtime counters. Accepted for compatibility; nothing is dumped.
DECLARE_int32(bvar_dump_interval);
// Bytes of unfinished stream messages (pieces with continuation) one connection may hold over all
// its streams; a peer that passes it is disconnected.
DECLARE_int64(rpc_max_partial_bytes_per_connection);
// Streams a server accepts on one connection at once; StreamAccept fails past it.
DECLARE_int32(rpc_max_streams_per_connection);
// A server closes a connection on which nothing was read or written for this many seconds while
// it has no request in progress and no stream; <= 0: never.
DECLARE_int32(rpc_idle_timeout_s);
// A server closes a connection whose frame was begun this many seconds ago and is still unfinished
// (however many of its bytes arrived meanwhile); <= 0: never.
DECLARE_int32(rpc_half_frame_timeout_s);
// Likewise for a stream message whose first piece came this many seconds ago and whose last has not.
DECLARE_int32(rpc_partial_stream_timeout_s);
// Process-wide budgets beside the per-connection ones, so that many connections cannot add up:
// bytes of unfinished frames held for the connections servers accepted (past it, the frames that
// have waited longest are closed first, until the rest fit; a frame whose bytes keep coming at
// 1 MiB/s or faster has not waited), bytes of unfinished stream messages of all connections (past
// it, the largest connection of the source address holding the most of it is closed, whichever
// connection's read passed it), and bytes being decompressed (compressed request bodies waiting for
// it and decompressed bodies alive; a request over it is refused with 1011 and may pass later).
DECLARE_int64(rpc_max_partial_frame_bytes);
DECLARE_int64(rpc_max_partial_stream_bytes);
DECLARE_int64(rpc_max_decompressing_bytes);
DECLARE_int64(rpc_max_request_bytes_in_flight);
// Bytes of replies and stream frames waiting to be written on all connections servers accepted (each
// one alone is bounded by socket_max_unwritten_bytes). Past it, connections close, those whose peers
// do not read first and the one holding the most first, until the rest fit; <= 0: no bound.
DECLARE_int64(rpc_max_unwritten_bytes);
// glibc's mmap and trim thresholds, fixed when a server starts: heap blocks of at least this many
// bytes are mapped on their own and unmapped when freed, and each thread's arena keeps at most this
// much free at its top (glibc would raise both after large frees, and keep freed bodies per thread);
// <= 0: glibc's own. Read when a server starts.
DECLARE_int64(rpc_malloc_mmap_threshold_bytes);
// Connections one server keeps: from one address (rpc_max_connections_per_ip), and in all from peers
// that are not known (rpc_max_connections; <= 0: as many as the descriptors allow). Descriptors
// below the process's limit kept for known peers and the console (ServerOptions::is_known_peer):
// others are refused once the server's connections reach the limit minus rpc_reserved_fds.
// Loopback peers are known only while the server holds fewer than rpc_reserved_fds_loopback loopback
// connections: anyone on the host can connect from any of 127.0.0.0/8, so beyond a small share for the
// console and local tools they count like any other peer. A refused connection is closed at once.
DECLARE_int32(rpc_max_connections_per_ip);
DECLARE_int32(rpc_max_connections);
DECLARE_int32(rpc_reserved_fds);
DECLARE_int32(rpc_reserved_fds_loopback);
