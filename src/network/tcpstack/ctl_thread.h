/* The stack's control thread: management requests that may neither block the thread serving the JSON-RPC
 * socket nor run inside a core's loop (CPU usage of every core, the neighbour dump, the ARP
 * resynchronisation, starting a packet capture) are queued to it as control tasks; it does the work and
 * writes the request's answer itself.
 *
 * Threading: any thread may call send_ctl_cmd (the ring has several producers); the control thread is the
 * only consumer. create_ctl_thread and kill_ctl_thread belong to the start-up and shut-down thread. */
#pragma once

#include <stdint.h>

#include "network/tcpstack/pkt_capture.h"


#ifdef __cplusplus
extern "C" {
#endif

struct ustk_jsonrpc_request;

enum ctl_task_type {
  CTL_TASK_ECHO = 0,
  CTL_TASK_CPU_USAGE = 1,
  CTL_TASK_DUMP_NEIGH = 2,
  CTL_TASK_SYNC_ARP = 3,
  CTL_TASK_PCAP_CREATE = 4,
  CTL_TASK_DEBUG_CLOSE = 5, /* "rpc_debug" "close" of a socket of a core other than the polling one */
};

/* The ring has 128 slots, so at most 127 tasks wait. */
#define CTL_RING_SIZE 128
#define CTL_PCAP_FILE_MAX 256

/* What "rpc_pcap_create" (and "rpc_debug" "close") hand to the control thread. */
struct ctl_pcap_request {
  uint32_t capture_point;
  struct capture_filter filter;
  int32_t cpu;
  char file[CTL_PCAP_FILE_MAX + 1];
  char *bpf; /* heap copy or null; freed with the task */
  int32_t sockid; /* type 5: the socket to close on the core of cpu */
};

struct ctl_task {
  int32_t type;
  struct ctl_pcap_request payload; /* type 4 only */
  struct ustk_jsonrpc_request *request;
};

/* 0; -1 when the ring cannot be made; the thread-creation error (the ring is freed again). */
int create_ctl_thread(void);
/* Cancels and joins the thread and frees the ring; nothing when none runs. Tasks still queued are freed
 * without an answer. */
void kill_ctl_thread(void);

/* A zeroed task, or null when memory is short. */
struct ctl_task *alloc_and_init_ctl_task(int32_t type, struct ustk_jsonrpc_request *request);
struct ctl_pcap_request *ctl_task_payload(struct ctl_task *task);
void free_ctl_task(struct ctl_task *task);

/* 0: the control thread owns the task now. -1 (no ring, no task, ring full, failed wake-up): the caller
 * still owns it, except after a failed wake-up, where it stays queued (the thread will run it). */
int send_ctl_cmd(struct ctl_task *task);

/* Runs one task on the calling thread as the control thread would, without freeing it. */
void handle_ctl_request(struct ctl_task *task);

#ifdef __cplusplus
}
#endif
