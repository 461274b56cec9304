/* A thread cache's list of free objects of one class, linked through the objects' first 8 bytes. Touched
 * only by the owning thread. */
#include "network/tcpstack/phbuf_internal.h"

/* A last-in, first-out stack with a running length and a low-water mark. Pops lower the mark,
   pushes leave it alone, and clearing resets it to the current length. */
#define PHBUF_UNIT "phbuf_free_list"

void phbuf_free_list_init(struct phbuf_free_list *list, uint32_t size) {
  list->elem = NULL;
  list->length = 0;
  list->max_length = 1;
  list->lowater = 0;
  list->length_overages = 0;
  list->size = size;
}

void phbuf_free_list_push(struct phbuf_free_list *list, void *obj) {
  phbuf_obj_set_next(obj, list->elem);
  list->elem = obj;
  list->length++;
}

/* The list must not be empty: the head is dereferenced without a check. */
void *phbuf_free_list_pop(struct phbuf_free_list *list) {
  void *obj = list->elem;
  list->elem = phbuf_obj_next(obj);
  list->length--;
  /* Cleared at 10, popped to 6 and pushed to 9, the mark stays 6. */
  if (list->length < list->lowater) list->lowater = list->length;
  return obj;
}

void phbuf_free_list_push_range(struct phbuf_free_list *list, void *start, void *end, uint32_t n) {
  /* Overwrites end's old link; n is taken on trust as the chain's length. */
  phbuf_obj_set_next(end, list->elem);
  list->elem = start;
  list->length += n;
}

void phbuf_free_list_pop_range(struct phbuf_free_list *list, uint32_t n, void **start, void **end) {
  PHBUF_ASSERT(n <= list->length);
  *start = *end = NULL;
  if (n == 0) return;
  void *first = list->elem, *last = first;
  /* The head counts as the first object, so n = 3 follows two links. */
  for (uint32_t i = 1; i < n; i++) last = phbuf_obj_next(last);
  list->elem = phbuf_obj_next(last);
  phbuf_obj_set_next(last, NULL);
  list->length -= n;
  if (list->length < list->lowater) list->lowater = list->length;
  *start = first;
  *end = last;
}

void phbuf_free_list_clear_lowwater_mark(struct phbuf_free_list *list) { list->lowater = list->length; }
