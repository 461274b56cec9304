// The server a ServerPeer starts (posix_peer_testutil.h): a program of its own, so that everything it links
// is built before it starts a transport context or the user-space stack.
#include "network/transport/posix_peer_testutil.h"

int main() { return quarn::tarn::transport::testutil::RunPeerMain(); }
