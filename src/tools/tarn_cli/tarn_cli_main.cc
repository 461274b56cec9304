// `tarn <module> <command words> [--option[=value]]...`: hands one command to the local command receiver
// of a process running on this host (for the master: `tarn tessaron log --get_level`) and prints the
// answer. The exit status is the answer's code when it lies in 0..255, else 1.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/cli/localcli_sender.h"

int main(int argc, char** argv) {
  // Usage texts name the program as the operator typed it, without its directory.
  std::vector<const char*> args(argv, argv + argc);
  if (argc > 0) {
    const char* slash = std::strrchr(argv[0], '/');
    if (slash != nullptr) args[0] = slash + 1;
  }
  quarn::tarn::common::cli::LocalCliSender sender("tarn");
  std::string output;
  const int code = sender.ExecuteCommand(argc, args.data(), &output);
  if (code == quarn::tarn::common::cli::kCliTimedOut) {
    std::fprintf(stderr, "no answer from '%s' in time\n", argc > 1 ? argv[1] : "");
  }
  if (!output.empty()) std::printf("%s\n", output.c_str());
  return code >= 0 && code <= 255 ? code : 1;
}
