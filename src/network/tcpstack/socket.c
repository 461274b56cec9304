/* The socket table of a core. */
#include "network/tcpstack/socket.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "network/tcpstack/config.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/tcp_stream.h"

int ustk_socket_table_init(struct ustk_manager *ustk, int size) {
  if (size < 1) return -1;
  struct ustk_socket_table *t = calloc(1, sizeof(*t));
  struct ustk_socket_entry *e = calloc((size_t)size, sizeof(*e));
  if (t == NULL || e == NULL) {
    free(t);
    free(e);
    return -1;
  }
  t->size = size;
  t->entries = e;
  TAILQ_INIT(&t->free_list);
  for (int i = 0; i < size; i++) {
    e[i].id = i;
    e[i].type = USTK_SOCK_UNUSED;
    e[i].ep_id = -1;
    TAILQ_INSERT_TAIL(&t->free_list, &e[i], free_link);
  }
  ustk->smap = t;
  return 0;
}

void ustk_socket_table_fini(struct ustk_manager *ustk) {
  if (ustk == NULL || ustk->smap == NULL) return;
  free(ustk->smap->entries);
  free(ustk->smap);
  ustk->smap = NULL;
}

static struct ustk_manager *manager_of(mctx_t mctx) {
  if (mctx == NULL || mctx->cpu < 0 || mctx->cpu >= USTK_MAX_CPUS) return NULL;
  struct ustk_manager *ustk = g_ustk[mctx->cpu];
  return ustk != NULL && ustk->smap != NULL ? ustk : NULL;
}

static void lock_map(struct ustk_manager *ustk, int need_lock) {
  if (need_lock && ustk->ctx != NULL) pthread_mutex_lock(&ustk->ctx->smap_lock);
}

static void unlock_map(struct ustk_manager *ustk, int need_lock) {
  if (need_lock && ustk->ctx != NULL) pthread_mutex_unlock(&ustk->ctx->smap_lock);
}

struct ustk_socket_entry *AllocateSocket(mctx_t mctx, int type, int need_lock) {
  struct ustk_manager *ustk = manager_of(mctx);
  if (ustk == NULL) return NULL;
  struct ustk_socket_table *t = ustk->smap;
  struct ustk_socket_entry *s = NULL;
  lock_map(ustk, need_lock);
  /* Each entry is looked at once: one whose events were never taken goes to the back. */
  for (int tries = t->size; tries > 0 && (s = TAILQ_FIRST(&t->free_list)) != NULL; tries--) {
    TAILQ_REMOVE(&t->free_list, s, free_link);
    if (s->events == 0) break;
    USTK_ERRLOG("There are still not invalidate events remaining.\n");
    TAILQ_INSERT_TAIL(&t->free_list, s, free_link);
    s = NULL;
  }
  unlock_map(ustk, need_lock);
  if (s == NULL) {
    USTK_ERRLOG("The concurrent sockets are at maximum.\n");
    return NULL;
  }
  s->type = type;
  s->opts = 0;
  s->obj = NULL;
  memset(&s->saddr, 0, sizeof(s->saddr));
  s->ep_id = -1;
  s->epoll = 0;
  s->events = 0;
  s->ep_data = 0;
  s->gone_reason = TCP_NOT_CLOSED;
  return s;
}

void FreeSocket(mctx_t mctx, int id, int need_lock) {
  struct ustk_manager *ustk = manager_of(mctx);
  if (ustk == NULL || id < 0 || id >= ustk->smap->size) return;
  struct ustk_socket_entry *s = &ustk->smap->entries[id];
  if (s->type == USTK_SOCK_UNUSED) return;
  s->type = USTK_SOCK_UNUSED;
  s->ep_id = -1;
  s->epoll = 0;
  s->ep_data = 0;
  lock_map(ustk, need_lock);
  s->obj = NULL;
  TAILQ_INSERT_TAIL(&ustk->smap->free_list, s, free_link);
  unlock_map(ustk, need_lock);
}

struct ustk_socket_entry *GetSocket(mctx_t mctx, int id) {
  struct ustk_manager *ustk = manager_of(mctx);
  if (ustk == NULL || id < 0 || id >= ustk->smap->size || id >= CONFIG.max_concurrency) {
    errno = EBADF;
    return NULL;
  }
  return &ustk->smap->entries[id];
}

void ustk_socket_stream_released(struct tcp_stream *stream) {
  struct ustk_socket_entry *s = stream->socket;
  if (s == NULL) return;
  if (s->type == USTK_SOCK_STREAM && s->stream == stream) {
    s->stream = NULL;
    s->gone_reason = stream->close_reason != TCP_NOT_CLOSED ? stream->close_reason : TCP_CONN_LOST;
  }
  stream->socket = NULL;
}
