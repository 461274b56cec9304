// An open file of the stream file-system client; see file.h.
#include "streamfs/client/file.h"

#include "common/error.h"
#include "streamfs/client/filesystem.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

File::File(const std::weak_ptr<Client>& client, const std::shared_ptr<FileSystem>& fs, const Inode& inode)
    : client_(client), fs_(fs), inode_(inode) {}

int File::CompleteUnsupported(const std::shared_ptr<FileOpAsyncContext>& ctx, const char* op) {
  ctx->file = shared_from_this();
  TARN_LOG(streamfsclient_logger, warning) << op << " is not supported by this client. inode=" << inode_.i_no;
  ctx->ret = error::kFscNotSupportedByTheClient;
  if (ctx->callback) ctx->callback(ctx.get(), ctx->arg);
  return ctx->ret;
}

int File::ReadAsync(const std::shared_ptr<ReadAsyncContext>& ctx) { return CompleteUnsupported(ctx, "Read"); }

int File::PReadAsync(const std::shared_ptr<PReadAsyncContext>& ctx) { return CompleteUnsupported(ctx, "PRead"); }

int File::AppendAsync(const std::shared_ptr<AppendAsyncContext>& ctx) { return CompleteUnsupported(ctx, "Append"); }

int File::CloseAsync(const std::shared_ptr<CloseFileAsyncContext>& ctx) { return CompleteUnsupported(ctx, "Close"); }

int File::Seek(const std::shared_ptr<SeekAsyncContext>& ctx) {
  pos_ = ctx->offset;
  ctx->ret = 0;
  if (ctx->callback) ctx->callback(ctx.get(), ctx->arg);
  return 0;
}

int File::Tell(const std::shared_ptr<TellAsyncContext>& ctx) {
  ctx->pos = pos_;
  ctx->ret = 0;
  if (ctx->callback) ctx->callback(ctx.get(), ctx->arg);
  return 0;
}

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
