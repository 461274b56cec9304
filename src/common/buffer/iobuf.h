// Bridges between IOSlice and the RPC runtime's IOBuf: copies in both directions, and a slice that
// references an IOBuf's memory without copying it.
//
// Thread safety: re-entrant; the source buffer must not change while a function reads it. A keeper made
// by RefFromIOBuf may be destroyed on whichever thread drops the last slice reference to its block.
#pragma once

#include "common/buffer/ioslice.h"
#include "rpc/iobuf.h"

namespace quarn {
namespace tarn {
namespace common {
namespace buffer {

// A new IOBuf holding a copy of the slice's bytes.
rpc::IOBuf CopyToIOBuf(const IOSlice& slice);
// Appends a copy of the IOBuf's bytes to *out (in the calling thread's cache blocks): 0, or -1 when the
// blocks cannot all be had (a used-up buffer domain), *out then unchanged.
[[nodiscard]] int CopyFromIOBuf(const rpc::IOBuf& buf, IOSlice* out);
// A new slice with one piece per non-empty area of buf, pointing into buf's blocks. Each piece's block owns
// a heap IOBuf (its keeper) holding one reference to exactly that area's memory, so the source may be
// cleared or destroyed at once; the memory is released when no slice refers to the piece's block any more.
IOSlice RefFromIOBuf(const rpc::IOBuf& buf);

}  // namespace buffer
}  // namespace common
}  // namespace tarn
}  // namespace quarn
