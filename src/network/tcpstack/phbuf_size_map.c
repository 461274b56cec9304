/* phbuf's size classes: 108 object sizes from 8 bytes to 2 MiB, each with the pages of its spans and the
 * batch moved between thread caches and the central cache, and the table from a request to its class.
 * Built once by phbuf_init and only read afterwards. */
#include <stdio.h>
#include <string.h>

#include "network/tcpstack/phbuf_internal.h"

#define PHBUF_UNIT "phbuf_size_map"

struct phbuf_size_map g_size_map;

static uint32_t class_alignment(uint32_t size) {
  if (size < 16) return 8;
  if (size < 128) return 16;
  return (1U << (31 - __builtin_clz(size))) / 8;
}

/* Objects moved per batch: many small ones, at least 4 of the large ones. */
static uint32_t class_move_num(uint32_t size) {
  uint32_t move = PHBUF_PAGE_SIZE / size;
  if (move <= 4) return 4;
  return move > 32 ? 32 : move;
}

/* The fewest pages that hold move objects of size and waste at most an eighth of themselves. */
static uint64_t class_span_bytes(uint32_t size, uint32_t move) {
  uint64_t psize = 0;
  do {
    psize += PHBUF_PAGE_SIZE;
    while (psize % size > psize / 8) psize += PHBUF_PAGE_SIZE;
  } while (psize / size < move);
  return psize;
}

void phbuf_size_map_init(void) {
  memset(&g_size_map, 0, sizeof(g_size_map));
  uint32_t sc = 1;
  for (uint32_t size = 8; size <= PHBUF_SMALL_MAX; size += class_alignment(size)) {
    uint32_t alignment = class_alignment(size);
    PHBUF_ASSERT((size % alignment) == 0);
    uint32_t move = class_move_num(size);
    uint64_t psize = class_span_bytes(size, move);
    uint32_t pages = (uint32_t)(psize / PHBUF_PAGE_SIZE);
    /* A size that fits as many objects into as many pages as the class before only widens that class. */
    if (sc > 1 && g_size_map.pages[sc - 1] == pages &&
        psize / size == ((uint64_t)g_size_map.pages[sc - 1] * PHBUF_PAGE_SIZE) / g_size_map.size[sc - 1]) {
      g_size_map.size[sc - 1] = size;
      continue;
    }
    PHBUF_ASSERT(sc < CLASS_MAX);
    g_size_map.pages[sc] = pages;
    g_size_map.size[sc] = size;
    g_size_map.move_num[sc] = move;
    sc++;
  }
  g_size_map.count = sc;
  PHBUF_ASSERT(sc <= CLASS_MAX);
  uint32_t from = 0;
  for (uint32_t c = 1; c < sc; c++) {
    for (uint32_t t = from; t <= g_size_map.size[c]; t += 8)
      g_size_map.class_index[phbuf_class_index_of(t)] = c;
    from = g_size_map.size[c] + 8;
  }
}

void phbuf_size_map_dump(void) {
  fprintf(stderr, "phbuf_size_map_dump\n");
  for (uint32_t c = 1; c < g_size_map.count; c++) {
    fprintf(stderr, "class id[%d] page(%d) size(%d) move_num(%d)\n", (int)c, (int)g_size_map.pages[c],
            (int)g_size_map.size[c], (int)g_size_map.move_num[c]);
  }
}
