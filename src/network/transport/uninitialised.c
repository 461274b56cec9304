/* The transport library's answers for the data path and memory registration, which this build does not
 * carry: each answers as the library does for a connection without channels or a context without memory
 * (the library's refusal codes). Lets the network layer link, start and refuse cleanly. */
#include "network/transport/yv_transport.h"

#define YV_ERR_NOT_INITIALISED (-1700)

int SendMessage(uint64_t conn, uint16_t worker, BufVectorT* msgs, int num, Mode* mode, void* ctx, int* sent) {
  if (sent != NULL) *sent = 0;
  return YV_ERR_NOT_INITIALISED;
}
int PollCompletion(uint16_t worker, int service_type, int channel_priority, int num) { return 0; }
void ReturnMem(BufVectorT* msg) {}
int RegisterSendCallback(uint64_t conn, yv_send_cb send_cb) { return -1; }
int RegisterReceiveCallback(uint64_t conn, uint16_t sub_queue, yv_recv_cb recv_cb) { return -1; }
int RegisterConnectionRxContext(uint64_t conn, uint16_t sub_queue, void* context) { return -1; }
int RegisterMem(void* addr, uint64_t len, int flags) { return YV_ERR_NOT_INITIALISED; }
int UnRegisterMem(int id) { return 0; }
int RegisterMems(void* addr, uint64_t size) { return YV_ERR_NOT_INITIALISED; }
int UnRegisterMems(int id) { return 0; }
