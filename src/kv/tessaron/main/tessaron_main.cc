// `tessaron [--conf=<file>]`: the master. `tessaron -v` or `tessaron --version` alone prints the
// version line and reads nothing. Otherwise the master starts, serves until SIGINT or SIGTERM and
// exits 0, or 1 when it stopped itself (a lost lease, a failed restore), or non-zero with the status of
// a failed start-up. The README lists the configuration keys.
#include <gflags/gflags.h>

#include <cstdio>
#include <cstring>

#include "common/configs.h"
#include "kv/tessaron/qz_server_main.h"
#include "kv/tessaron/tessaron_version.h"
#include "tarn_log.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    std::printf("tessaron version: %s (%s) \n", TARN_VERSION, TARN_GIT_COMMIT);
    return 0;
  }
  // Help flags are not acted on: "--version" among other arguments starts the master.
  gflags::ParseCommandLineNonHelpFlags(&argc, &argv, true);
  quarn::tarn::common::SetProcessConfigPath(FLAGS_conf);

  int result = 0;
  {
    quarn::tarn::kv::qz::QZServerMain server(argc, argv, {TARN_VERSION, TARN_GIT_COMMIT});
    result = server.Start();
    if (result == 0) {
      result = server.Run();
    } else {
      std::fprintf(stderr, "tessaron: start-up failed with status %d\n", result);
    }
  }
  quarn::tarn::Logger::Flush();
  return result;
}
