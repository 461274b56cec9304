/* Packet capture to pcap files while the stack runs: a session at the transmit (0) or receive (1) side of
 * the driver, with an optional simple TCP filter, an optional libpcap filter expression and an optional
 * packet limit. Cores copy matching packets into the session's ring on their data path; one dumper thread
 * writes them to the session's file and frees destroyed sessions once no core can still see them.
 *
 * Capture files are plain names (no "/", not "." or "..") created afresh in CONFIG.pcap_dir (made 0700 when
 * absent): a management caller never chooses where the stack's process writes, nor overwrites a file.
 *
 * Threading: cores run capture_pkt and read the lists without locks; the control thread creates sessions,
 * the management thread marks them destroyed; only the dumper unlinks and frees them, after a grace period.
 * Several cores may feed one session (its ring has several producers; "taken" is atomic, so a limit holds
 * across cores). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rte_mbuf;
struct ustk_jsonrpc_request;

enum {
  PKT_CAPTURE_DRIVER_TX = 0,
  PKT_CAPTURE_DRIVER_RX = 1,
};
#define PKT_CAPTURE_POINTS 64
#define PCAP_SESSION_BUFFERS 32768
#define PCAP_MAX_PKT_LEN 65535

/* A session's simple TCP filter (32 bytes); addresses and ports in network byte order, 0 = any. */
struct capture_filter {
  uint32_t src;
  uint32_t dst;
  uint16_t sport;
  uint16_t dport;
  uint8_t proto;     /* 6 */
  uint8_t filter_on; /* any of src, dst, sport, dport set */
  uint8_t limit_on;  /* limit holds */
  uint8_t reserved;
  uint64_t limit;
  uint64_t taken;
};

/* Once per stack start: 0 or -1 (logged). uninit_pcap marks every session destroyed and waits for the
 * dumper to finish them. */
int init_pcap(void);
void uninit_pcap(void);

/* The name of a capture point (0 and 1), or null. */
const char *capture_point_name(uint32_t point);

/* Session id, or -1 (logged): bad argument or file name, point busy, a file that exists, memory, a filter
 * that does not compile, no dumper. Nothing stays allocated or created on failure. */
int create_pcap_session(uint32_t capture_point, const char *file, const struct capture_filter *filter, int cpu,
                        const char *bpf);
/* 0 once the session is marked; -1 (logged) for a negative or unknown id. */
int destroy_pcap_session(int id);
/* Data path hand-off: the packets stay the caller's. */
void capture_pkt(uint32_t capture_point, struct rte_mbuf **packets, uint16_t count);

/* Answer a request with the capture points / the live sessions. */
void list_all_caps(struct ustk_jsonrpc_request *request);
void list_all_sessions(struct ustk_jsonrpc_request *request);

/* Sessions alive (created and not yet freed by the dumper). */
int pcap_session_count(void);

#ifdef __cplusplus
}
#endif
