/* Flow tables, the bit array, RSS queue prediction and NIC flow rules. */
#include "network/tcpstack/flow.h"

#include <errno.h>
#include <netinet/in.h>
#include <rte_byteorder.h>
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <rte_jhash.h>
#include <rte_thash.h>
#include <stdlib.h>
#include <string.h>

#include "network/tcpstack/core.h"
#include "network/tcpstack/log.h"

/* ---- flow tables ---- */

void phtcp_flow_key_make(struct phtcp_flow_key *key, uint32_t raddr, uint32_t laddr, uint16_t rport,
                         uint16_t lport) {
  /* `zero` is part of the 13 bytes that are hashed and compared. Left unset, it would make two
     keys for the same 4-tuple differ. */
  memset(key, 0, sizeof(*key));
  key->raddr = raddr;
  key->laddr = laddr;
  key->rport = rport;
  key->lport = lport;
}

/* The two fields fill all 6 packed bytes, so no byte stays unset and no memset is needed. */
void phtcp_listener_key_make(struct phtcp_listener_key *key, uint32_t laddr, uint16_t lport) {
  key->laddr = laddr;
  key->lport = lport;
}

/* rte_jhash loads the key as 32-bit words from wherever it lies, the last one reaching up to 3 bytes past
 * the key's end (masked off): for the packed keys here that is an unaligned read outside the object. It
 * hashes a zero-padded, aligned copy instead, which gives the same value. Longer keys than the copy holds
 * (no table here has one) are hashed in place. */
#define PHTCP_HASH_COPY_BYTES 64

static uint32_t jhash_copy(const void *key, uint32_t length, uint32_t init_val) {
  uint32_t words[PHTCP_HASH_COPY_BYTES / sizeof(uint32_t)] = {0};
  /* A 13-byte flow key fills three words and one byte of the fourth; the other three bytes of that
     word stay zero from the initialiser. */
  if (length > sizeof(words)) return rte_jhash(key, length, init_val);
  memcpy(words, key, length);
  return rte_jhash(words, length, init_val);
}

uint32_t phtcp_flow_hash_fn(const void *key, uint32_t length, uint32_t init_val) {
  return jhash_copy(key, length, init_val);
}

/* Listeners on one port share a hash whatever their addresses, so only the comparison tells them
   apart. The length is ignored because the table passes that of the whole key. */
uint32_t phtcp_listener_hash_fn(const void *key, uint32_t length, uint32_t init_val) {
  (void)length;
  const struct phtcp_listener_key *k = key;
  return jhash_copy(&k->lport, sizeof(k->lport), init_val);
}

int phtcp_listerner_cmp(const void *a, const void *b, size_t key_length) {
  (void)key_length;
  const struct phtcp_listener_key *x = a, *y = b;
  if (x->lport != y->lport) return 1;
  if (x->laddr == 0 || y->laddr == 0) return 0;
  return x->laddr != y->laddr;
}

struct rte_hash *phtcp_flow_hash_create(const char *name, uint32_t entries, uint32_t key_length,
                                        rte_hash_function hash, rte_hash_cmp_eq_t compare) {
  /* With extra_flag 0 the table has none of DPDK's optional locking or reader-writer support,
     which fits a table used by one thread. */
  struct rte_hash_parameters params = {
      .name = name,
      .entries = entries,
      .key_len = key_length,
      .hash_func = hash != NULL ? hash : phtcp_flow_hash_fn,
      .hash_func_init_val = 0,
      .socket_id = SOCKET_ID_ANY,
      .extra_flag = 0,
  };
  struct rte_hash *table = rte_hash_create(&params);
  /* The parameters have no field for a comparison, so it is set here, before any key can be
     inserted under the default one. */
  if (table != NULL && compare != NULL) rte_hash_set_cmp_func(table, compare);
  return table;
}

/* Only the table goes away. The streams or listeners its values point to are left to their owner. */
void phtcp_flow_hash_destroy(struct rte_hash *table) { rte_hash_free(table); }

static void *lookup(struct rte_hash *table, const void *key) {
  void *value = NULL;
  if (table == NULL || key == NULL) return NULL;
  /* The result is the key's position, and 0 is a valid one, hence the test for >= 0. A null stored
     as a value looks the same as a miss. */
  return rte_hash_lookup_data(table, key, &value) >= 0 ? value : NULL;
}

/* The table copies the key but keeps the value as a bare pointer, so the key may be a local
   variable while the value must outlive its entry. */
static int insert(struct rte_hash *table, const void *key, void *value) {
  if (table == NULL || key == NULL) return -EINVAL;
  return rte_hash_add_key_data(table, key, value);
}

/* Success may be a positive position, so callers must test for a negative result and not for
   non-zero. The value removed with the key is not freed. */
static int remove_key(struct rte_hash *table, const void *key) {
  if (table == NULL || key == NULL) return -EINVAL;
  return rte_hash_del_key(table, key);
}

struct tcp_stream *phtcp_flow_lookup_establish(struct ustk_manager *manager,
                                               const struct phtcp_flow_key *key) {
  return manager == NULL ? NULL : lookup(manager->tcp_flow_table, key);
}

struct listen_ctx *phtcp_flow_lookup_listener(struct ustk_manager *manager,
                                              const struct phtcp_listener_key *key) {
  return manager == NULL ? NULL : lookup(manager->listener_table, key);
}

int phtcp_flow_insert(struct ustk_manager *manager, const struct phtcp_flow_key *key,
                      struct tcp_stream *stream) {
  return manager == NULL ? -EINVAL : insert(manager->tcp_flow_table, key, stream);
}

int phtcp_flow_insert_listener(struct ustk_manager *manager, const struct phtcp_listener_key *key,
                               struct listen_ctx *listener) {
  return manager == NULL ? -EINVAL : insert(manager->listener_table, key, listener);
}

int phtcp_flow_remove(struct ustk_manager *manager, const struct phtcp_flow_key *key) {
  return manager == NULL ? -EINVAL : remove_key(manager->tcp_flow_table, key);
}

int phtcp_flow_remove_listener(struct ustk_manager *manager, const struct phtcp_listener_key *key) {
  return manager == NULL ? -EINVAL : remove_key(manager->listener_table, key);
}

int phtcp_flow_for_each(struct rte_hash *table, phtcp_flow_fn fn, void *user_data) {
  if (table == NULL || fn == NULL) return -1;
  const void *key;
  void *value;
  /* This is the cursor of rte_hash_iterate: it starts at 0, is advanced by each call and must not
     be changed in between. The walk ends at the first negative result; fn cannot stop it early. */
  uint32_t next = 0;
  while (rte_hash_iterate(table, &key, &value, &next) >= 0) fn(value, user_data);
  return 0;
}

int phtcp_flow_for_each_listener(struct rte_hash *table, phtcp_flow_fn fn, void *user_data) {
  return phtcp_flow_for_each(table, fn, user_data);
}

/* ---- bit array ---- */

/* count, then ceil(count / 64) words, then a sentinel word of 2: a scan for a set bit stops at its bit 1,
 * a scan for a clear bit at its bit 0. Every bit at or above count is clear. */
struct phtcp_bit_array {
  /* At 64 bits wide, the count takes exactly one word, which the allocation sizes below rely on.
     Its values come from uint32_t arguments, so they fit in 32 bits. */
  uint64_t count;
  uint64_t words[];
};

#define SENTINEL 2ULL

/* Rounds up: 0 gives 0, 64 gives 1 and 65 gives 2. The sum is done in 64 bits, so a count near
   2^32 does not wrap. */
static uint64_t words_for(uint64_t count) { return (count + 63) / 64; }

struct phtcp_bit_array *phtcp_bit_array_create(uint32_t count) {
  uint64_t n = words_for(count);
  /* The two extra words are the count and the sentinel. For 70 bits n is 2, so 4 words are
     allocated and words[2] is the sentinel; for 0 bits the sentinel is words[0]. */
  struct phtcp_bit_array *array = calloc(n + 2, sizeof(uint64_t));
  if (array == NULL) return NULL;
  array->count = count;
  array->words[n] = SENTINEL;
  return array;
}

int phtcp_bit_array_resize(struct phtcp_bit_array **array_ref, uint32_t count) {
  if (array_ref == NULL || *array_ref == NULL) return -EINVAL;
  /* Read before realloc, after which the old pointer may no longer be used. */
  uint64_t old_count = (*array_ref)->count;
  /* Growing from 64 to 129 bits takes old_n = 1 to n = 3: words 1 and 2 are zeroed and word 3
     becomes the sentinel. The unused bits of the last old word are clear already, so growth needs
     no mask. */
  uint64_t old_n = words_for(old_count), n = words_for(count);
  struct phtcp_bit_array *array = realloc(*array_ref, (n + 2) * sizeof(uint64_t));
  /* The old block is still valid and *array_ref still points to it, so the caller loses nothing. */
  if (array == NULL) return -ENOMEM;
  /* The old sentinel word, when kept, becomes a data word. */
  for (uint64_t i = old_n; i < n; i++) array->words[i] = 0;
  /* From 100 to 95 bits this keeps the low 31 bits of word 1 and clears bits 95 to 99, which would
     otherwise reappear as set after growing again. A multiple of 64 must skip it: the mask would
     be 0 and wipe a full word, or for count 0 index before the first word. */
  if (count < old_count && count % 64 != 0) array->words[n - 1] &= (1ULL << (count % 64)) - 1;
  array->words[n] = SENTINEL;
  array->count = count;
  *array_ref = array;
  return 0;
}

void phtcp_bit_array_free(struct phtcp_bit_array **array_ref) {
  if (array_ref == NULL) return;
  free(*array_ref);
  *array_ref = NULL;
}

/* Here and in the functions below array must not be null, unlike in resize and free. */
uint32_t phtcp_bit_array_capacity(const struct phtcp_bit_array *array) { return (uint32_t)array->count; }

int phtcp_bit_array_get(const struct phtcp_bit_array *array, uint32_t bit) {
  /* Without this check, bit 65 of a 64-bit array would read the sentinel's set bit as data. */
  if (bit >= array->count) return 0;
  return (int)((array->words[bit / 64] >> (bit % 64)) & 1);
}

int phtcp_bit_array_set(struct phtcp_bit_array *array, uint32_t bit) {
  /* In a 70-bit array bit 100 lies inside an allocated word, but setting it would break the rule
     that bits above the count are clear, and growing to 128 would expose it. */
  if (bit >= array->count) return -EINVAL;
  array->words[bit / 64] |= 1ULL << (bit % 64);
  return 0;
}

void phtcp_bit_array_clear(struct phtcp_bit_array *array, uint32_t bit) {
  /* Clearing bit 65 of a 64-bit array would zero the sentinel, and a scan for a set bit would then
     run past the allocation. */
  if (bit >= array->count) return;
  array->words[bit / 64] &= ~(1ULL << (bit % 64));
}

uint32_t phtcp_bit_array_find_first_set(const struct phtcp_bit_array *array, uint32_t start) {
  if (start >= array->count) return PHTCP_BIT_NONE;
  uint64_t i = start / 64;
  /* The shift drops the bits below start: for start 66 it is word 1 without its low two bits.
     Later words are taken whole. */
  uint64_t w = array->words[i] & (~0ULL << (start % 64));
  while (w == 0) w = array->words[++i];
  uint64_t bit = i * 64 + (uint64_t)__builtin_ctzll(w);
  /* A scan that found nothing stops at the sentinel, whose bit lies above the count: 65 for 64
     bits, 129 for 100 bits. */
  return bit < array->count ? (uint32_t)bit : PHTCP_BIT_NONE;
}

uint32_t phtcp_bit_array_find_first_clear(const struct phtcp_bit_array *array, uint32_t start) {
  if (start >= array->count) return (uint32_t)array->count;
  uint64_t i = start / 64;
  /* Inverting turns the search into one for a set bit. In a full 70-bit array it stops at the
     unused bit 70, in a full 64-bit one at bit 0 of the sentinel; both are cut back to the count
     below. */
  uint64_t w = ~array->words[i] & (~0ULL << (start % 64));
  while (w == 0) w = ~array->words[++i];
  uint64_t bit = i * 64 + (uint64_t)__builtin_ctzll(w);
  return bit < array->count ? (uint32_t)bit : (uint32_t)array->count;
}

/* ---- RSS ---- */

const uint8_t ustk_rss_key[USTK_RSS_KEY_LEN] = {
    0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A,
    0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A,
    0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A,
};

uint32_t rss_toeplitz_hash(uint32_t sip, uint32_t dip, uint16_t sport, uint16_t dport) {
  /* sport goes in the upper half because it comes first on the wire and the hash takes each word
     from its top bit. The cast precedes the shift so that a large port cannot overflow a signed
     int. */
  uint32_t tuple[3] = {sip, dip, (uint32_t)sport << 16 | dport};
  return rte_softrss(tuple, 3, ustk_rss_key);
}

int GetRSSQueue(uint32_t sip, uint32_t dip, uint16_t sport, uint16_t dport, int n) {
  return GetHwRSSQueue(rss_toeplitz_hash(sip, dip, sport, dport), 127, n);
}

int rss_phdpu_queue(uint32_t hash, int n) {
  if (n <= 0) return 0;
  /* The product needs 64 bits; its upper half scales the hash to 0..n-1, so 0x40000000 with n = 4
     gives 1. Up to n = 256 the mask and the modulo change nothing; with n = 300 a scaled value of
     299 becomes 43. */
  return (int)((((uint64_t)n * hash) >> 32) & 0xFF) % n;
}

int GetRSSQueuePHDPU(uint32_t sip, uint32_t dip, uint16_t sport, uint16_t dport, int n) {
  return rss_phdpu_queue(rss_toeplitz_hash(sip, dip, sport, dport), n);
}

int GetHwRSSQueue(uint32_t hash, uint32_t mask, int n) {
  if (n <= 0) return 0;
  return (int)((hash & mask) % (uint32_t)n);
}

/* ---- flow rules ---- */

static uint64_t port_rss_types(uint16_t port) {
  struct rte_eth_rss_conf conf;
  /* A null rss_key tells DPDK not to copy the key out; an uninitialised pointer there could be
     written through. */
  memset(&conf, 0, sizeof(conf));
  if (rte_eth_dev_rss_hash_conf_get(port, &conf) == 0 && conf.rss_hf != 0) return conf.rss_hf;
  return RTE_ETH_RSS_IPV4 | RTE_ETH_RSS_FRAG_IPV4 | RTE_ETH_RSS_NONFRAG_IPV4_TCP |
         RTE_ETH_RSS_NONFRAG_IPV4_UDP;
}

/* Everything but the TCP port match. */
static int rule_base(struct phtcp_flow_rule *rule, uint16_t port, const uint16_t *queues,
                     uint16_t queue_count) {
  /* Fields not set below rely on this: a zero mask matches anything, and a null `last` means no
     range. It also leaves `queues` null when the build fails early. */
  memset(rule, 0, sizeof(*rule));
  if (queue_count == 0) return -1;
  rule->queues = calloc(queue_count, sizeof(uint16_t));
  if (rule->queues == NULL) return -1;
  /* The rule gets its own copy, so the caller's list need not outlive the call. Without a list,
     entry i is queue i. */
  for (uint16_t i = 0; i < queue_count; i++) rule->queues[i] = queues != NULL ? queues[i] : i;

  rule->attr.ingress = 1;
  rule->ipv4_spec.hdr.next_proto_id = IPPROTO_TCP;
  rule->ipv4_mask.hdr.next_proto_id = 0xFF;
  rule->pattern[0].type = RTE_FLOW_ITEM_TYPE_ETH;
  rule->pattern[1].type = RTE_FLOW_ITEM_TYPE_IPV4;
  rule->pattern[1].spec = &rule->ipv4_spec;
  rule->pattern[1].mask = &rule->ipv4_mask;
  rule->pattern[2].type = RTE_FLOW_ITEM_TYPE_TCP;
  rule->pattern[2].spec = &rule->tcp_spec;
  rule->pattern[2].mask = &rule->tcp_mask;
  rule->pattern[3].type = RTE_FLOW_ITEM_TYPE_END;

  rule->rss.func = RTE_ETH_HASH_FUNCTION_DEFAULT;
  rule->rss.level = 0;
  rule->rss.types = port_rss_types(port);
  rule->rss.key_len = USTK_RSS_KEY_LEN;
  /* The key rss_toeplitz_hash uses too; the queue predictions depend on the two being the same. */
  rule->rss.key = ustk_rss_key;
  rule->rss.queue_num = queue_count;
  rule->rss.queue = rule->queues;
  rule->actions[0].type = RTE_FLOW_ACTION_TYPE_RSS;
  rule->actions[0].conf = &rule->rss;
  rule->actions[1].type = RTE_FLOW_ACTION_TYPE_END;
  return 0;
}

int phtcp_flow_rule_tcp_dst(struct phtcp_flow_rule *rule, uint16_t port, const uint16_t *queues,
                            uint16_t queue_count, uint16_t port_min, uint16_t port_max) {
  if (rule_base(rule, port, queues, queue_count) != 0) return -1;
  rule->tcp_spec.hdr.dst_port = rte_cpu_to_be_16(port_min);
  rule->tcp_last.hdr.dst_port = rte_cpu_to_be_16(port_max);
  /* For 30720 to 31743 this is -1024, or 0xFC00 as 16 bits: the top 6 bits must match and the low
     10 may vary. */
  rule->tcp_mask.hdr.dst_port = rte_cpu_to_be_16((uint16_t)(port_min - port_max - 1));
  rule->pattern[2].last = &rule->tcp_last;
  return 0;
}

int phtcp_flow_rule_tcp_src(struct phtcp_flow_rule *rule, uint16_t port, uint16_t queue_count,
                            uint16_t sport) {
  if (rule_base(rule, port, NULL, queue_count) != 0) return -1;
  rule->tcp_spec.hdr.src_port = rte_cpu_to_be_16(sport);
  /* All ones read the same in either byte order, so no conversion is needed. */
  rule->tcp_mask.hdr.src_port = 0xFFFF;
  return 0;
}

/* rss.queue points to the same memory and is cleared with it. As free accepts null, a second call
   does nothing. */
void phtcp_flow_rule_release(struct phtcp_flow_rule *rule) {
  free(rule->queues);
  rule->queues = NULL;
  rule->rss.queue = NULL;
}

/* Takes over the rule's queue list and frees it whether or not DPDK accepts the rule, so callers
   must not release it again. */
static int create_rule(uint16_t port, struct phtcp_flow_rule *rule) {
  struct rte_flow_error error;
  memset(&error, 0, sizeof(error));
  struct rte_flow *flow = rte_flow_create(port, &rule->attr, rule->pattern, rule->actions, &error);
  phtcp_flow_rule_release(rule);
  if (flow == NULL) {
    USTK_ERRLOG("failed to create flow: %d %s\n", (int)error.type, error.message ? error.message : "");
    /* A failure must not come out as 0, so -1 is used when DPDK left rte_errno unset. */
    return rte_errno != 0 ? -rte_errno : -1;
  }
  return 0;
}

void port_flow_flush(uint16_t port) {
  struct rte_flow_error error;
  rte_flow_flush(port, &error);
}

int port_flow_isolate(uint16_t port) {
  struct rte_flow_error error;
  memset(&error, 0, sizeof(error));
  /* Once isolated, the port delivers to its queues only the traffic that flow rules select. */
  int rc = rte_flow_isolate(port, 1, &error);
  if (rc < 0) {
    USTK_ERRLOG("failed to isolated flow, err type: %d, msg: %s\n", (int)error.type,
                error.message ? error.message : "");
  }
  return rc;
}

int per_cpu_port_flow_tcp_add_dst(uint16_t port, const uint16_t *queues, uint16_t queue_count,
                                  uint16_t port_min, uint16_t port_max) {
  struct phtcp_flow_rule rule;
  /* A null list is refused here because the builder would read it as queues 0..queue_count-1,
     which are not necessarily this core's. */
  if (queues == NULL || phtcp_flow_rule_tcp_dst(&rule, port, queues, queue_count, port_min, port_max) != 0) {
    return -1;
  }
  return create_rule(port, &rule);
}

int port_flow_tcp_add_dst(uint16_t port, uint16_t queue_count, uint16_t port_min, uint16_t port_max) {
  USTK_NOTICELOG("setup flow for port range %u-%u\n", port_min, port_max);
  struct phtcp_flow_rule rule;
  if (phtcp_flow_rule_tcp_dst(&rule, port, NULL, queue_count, port_min, port_max) != 0) return -1;
  return create_rule(port, &rule);
}

int port_flow_tcp_add_src(uint16_t port, uint16_t queue_count, uint16_t sport) {
  /* A local record is enough, although its items point into itself: create_rule is done with it
     before this function returns. */
  struct phtcp_flow_rule rule;
  if (phtcp_flow_rule_tcp_src(&rule, port, queue_count, sport) != 0) return -1;
  return create_rule(port, &rule);
}
