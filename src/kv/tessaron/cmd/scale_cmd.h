// The master's local "expand" and "shrink" commands over ScaleService (registry's scale service):
//   expand|shrink --create=<ip:port>[,<ip:port>...]   create one task per address, in order
//   expand|shrink --do                                 run the pending task of the kind
//   expand|shrink --query                              list every task of the kind
// The first of --create, --do, --query present decides; with none (or --help), and when a step throws,
// the answer is the usage text with code 22. Results are the texts operators' scripts read, so they
// stay exactly as they are.
//
// Thread safety: the handlers run on the local command channel's thread, one command at a time.
#pragma once

#include <string>

#include "cli.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace cli {

class ExpandCmd {
 public:
  int Execute(const ::cli::Command& command, std::string* output);
  int Create(const ::cli::Command& command, std::string* output);
  int Do(const ::cli::Command& command, std::string* output);
  int Query(const ::cli::Command& command, std::string* output);
};

class ShrinkCmd {
 public:
  int Execute(const ::cli::Command& command, std::string* output);
  int Create(const ::cli::Command& command, std::string* output);
  int Do(const ::cli::Command& command, std::string* output);
  int Query(const ::cli::Command& command, std::string* output);
};

// The receiver's handlers: a fresh command object per command.
int HandleExpandCommand(::cli::Command&& command, std::string* output);
int HandleShrinkCommand(::cli::Command&& command, std::string* output);
// "log" through common::console::ExecuteLogCommand.
int HandleLogCommand(::cli::Command&& command, std::string* output);

}  // namespace cli
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
