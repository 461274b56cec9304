/* The transport library's answers for the functions that need workers and endpoints, which this build does
 * not carry: each answers as the library does for a worker that was never initialised or a connection that
 * does not exist (no connection, the library's refusal codes). Lets the network layer link, start and refuse
 * cleanly. */
#include "network/transport/yv_transport.h"

#define YV_ERR_NOT_INITIALISED (-1700)
#define YV_ERR_INVALID_PARAM (-1741)

int YvWorkerInit(uint16_t worker, WorkerInitOptions* options) { return YV_ERR_INVALID_PARAM; }
int YvWorkerExit(uint16_t worker) { return YV_ERR_INVALID_PARAM; }
uint64_t OpenConnection(EntityAddrT* addr, ConnOptions* options, yv_conn_status_cb status_cb, void* context) {
  return 0;
}
int CloseConnection(uint64_t conn) { return 0; }
int ResetConnection(uint64_t conn) { return 0; }
int RegisterConnStatusCallback(uint64_t conn, yv_conn_status_cb status_cb, void* context) { return -1; }
int StartServer(EntityAddrT* addr, int server_worker_num, yv_accept_cb accept_cb, void* user) {
  return YV_ERR_NOT_INITIALISED;
}
int StopServer(EntityAddrT* addr) { return 0; }

int SendMessage(uint64_t conn, uint16_t worker, BufVectorT* msgs, int num, Mode* mode, void* ctx, int* sent) {
  if (sent != NULL) *sent = 0;
  return YV_ERR_NOT_INITIALISED;
}
int PollCompletion(uint16_t worker, int service_type, int channel_priority, int num) { return 0; }
void ReturnMem(BufVectorT* msg) {}
int RegisterSendCallback(uint64_t conn, yv_send_cb send_cb) { return -1; }
int RegisterReceiveCallback(uint64_t conn, uint16_t sub_queue, yv_recv_cb recv_cb) { return -1; }
int RegisterConnectionRxContext(uint64_t conn, uint16_t sub_queue, void* context) { return -1; }
int GetConnInfo(uint64_t conn, ConnInfo* info) { return -1; }
int RegisterMem(void* addr, uint64_t len, int flags) { return YV_ERR_NOT_INITIALISED; }
int UnRegisterMem(int id) { return 0; }
int RegisterMems(void* addr, uint64_t size) { return YV_ERR_NOT_INITIALISED; }
int UnRegisterMems(int id) { return 0; }

int YvDumpStat(char* buf, int len) { return 0; }
int YvDumpWorkerStat(char* buf, int len) { return 0; }
