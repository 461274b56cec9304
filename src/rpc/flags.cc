// Definitions of the RPC runtime's gflags (see flags.h).
#include "rpc/flags.h"

#include <gflags/gflags.h>

// Defines the process-wide gflags that bound threads, buffered bytes, connections and waiting
// times. Several per-connection byte limits have a matching total for the whole process, so both
// need weighing when one is raised. The byte defaults are products of int constants, computed as
// int before they widen to the flag's type: 512 * 1024 * 1024 is 536870912 and fits, while 2048 *
// 1024 * 1024 would overflow.
DEFINE_int32(bthread_concurrency, 8, "Worker threads kept running for handlers and completions");
DEFINE_int32(rpc_max_worker_threads, 512,
             "Most worker threads; the pool grows up to this while every worker is blocked");
DEFINE_int32(rpc_event_threads, 0, "Event-loop threads reading sockets; 0 chooses from the core count");
DEFINE_int32(rpc_max_loop_threads, 256,
             "Most threads running event loops, those still in a task that blocked included; past it a "
             "blocking task keeps its loop, whose other connections wait, until one of them leaves");
DEFINE_int64(socket_max_unwritten_bytes, 64 * 1024 * 1024,
             "Max unwritten bytes in each socket; new writes fail with EOVERCROWDED beyond it");
// A body of exactly this size is still served. The size the header declares is what counts, so an
// oversized frame is refused before its body arrives.
DEFINE_uint64(max_body_size, 64 * 1024 * 1024,
              "Maximum size of a frame body; larger frames close the connection");
// At the defaults, two connections filled to this bound hold 256 MiB together, which is all of
// rpc_max_partial_stream_bytes.
DEFINE_int64(rpc_max_partial_bytes_per_connection, 128 * 1024 * 1024,
             "Bytes of unfinished stream messages one connection may hold; past it the connection closes");
// Room for four unfinished frames of the default max_body_size: 4 * 64 MiB.
DEFINE_int64(rpc_max_partial_frame_bytes, 256 * 1024 * 1024,
             "Bytes of unfinished frames all connections accepted by servers may hold together; past "
             "it the frames that have waited longest are closed first");
DEFINE_int64(rpc_max_partial_stream_bytes, 256 * 1024 * 1024,
             "Bytes of unfinished stream messages all connections may hold together; the connection "
             "that passes it is closed");
// 1011 is EOVERCROWDED, the code a full write queue gives too, so a caller cannot tell the two
// apart by code.
DEFINE_int64(rpc_max_decompressing_bytes, 256 * 1024 * 1024,
             "Bytes being decompressed in the process (compressed request bodies waiting and decompressed "
             "bodies alive); requests past it are refused with 1011");
// Eight request bodies of the default max_body_size fill it: 8 * 64 MiB.
DEFINE_int64(rpc_max_request_bytes_in_flight, 512 * 1024 * 1024,
             "Bytes of received requests (bodies and attachments, decompressed) that calls in progress hold "
             "together in the process; a request past it is refused with 1011; <= 0: no bound");
// Four connections' worth of socket_max_unwritten_bytes: a few peers taking large replies are never
// cut, while peers that send cheap calls with large replies and read nothing cannot multiply 64 MiB
// by their number of connections.
DEFINE_int64(rpc_max_unwritten_bytes, 256 * 1024 * 1024,
             "Bytes of replies and stream frames waiting to be written on all connections servers "
             "accepted; past it the connections holding the most whose peers do not read are closed first; "
             "<= 0: no bound");
DEFINE_int64(rpc_malloc_mmap_threshold_bytes, 128 * 1024,
             "glibc's mmap and trim thresholds, fixed when a server starts: heap blocks this large are "
             "mapped on their own and given back when freed, and a thread's arena keeps at most this much "
             "free at its top (at most 32 MiB); <= 0: glibc's own, which rise after large frees");
DEFINE_int32(rpc_max_connections_per_ip, 512,
             "Connections a server keeps from one address; more are closed at once; <= 0: no cap");
// With a descriptor limit of 1024 and 64 reserved, a peer that is not known is refused once the
// server holds 960 connections.
DEFINE_int32(rpc_max_connections, 0,
             "Connections a server keeps from peers that are not known; <= 0: as many as the descriptors "
             "allow, less rpc_reserved_fds");
DEFINE_int32(rpc_reserved_fds, 64,
             "Descriptors below the process's limit that a server keeps for known peers and the console");
DEFINE_int32(rpc_reserved_fds_loopback, 8,
             "Loopback connections a server keeps that may use the reserved descriptors: once it holds "
             "this many, further loopback connections count as peers that are not known");
DEFINE_int32(rpc_max_streams_per_connection, 1024,
             "Streams a server accepts on one connection at once; StreamAccept fails past it");
// Arriving bytes put this off, so a peer that trickles a frame is caught by
// rpc_half_frame_timeout_s instead.
DEFINE_int32(rpc_idle_timeout_s, 60,
             "A server closes connections idle (no bytes, requests or streams) this many seconds; <= 0: never");
// Counted from the frame's start, not its last byte: a 64 MiB body must arrive at about 6.4 MiB/s
// or faster to finish in 10 s. Raising max_body_size alone therefore demands faster peers.
DEFINE_int32(rpc_half_frame_timeout_s, 10,
             "A server closes connections whose frame begun this many seconds ago is still unfinished; <= 0: never");
DEFINE_int32(rpc_partial_stream_timeout_s, 10,
             "A server closes connections with a stream message begun this many seconds ago and still "
             "unfinished; <= 0: never");
DEFINE_int32(health_check_interval, 3, "Seconds between health checks of broken connections");
DEFINE_int32(bvar_dump_interval, 10, "Seconds between dumps of runtime counters");
