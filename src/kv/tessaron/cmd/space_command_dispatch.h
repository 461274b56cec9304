// SpaceCommandDispatch: the console's "space ..." commands. A fixed table maps the words of a command
// ("space ls", "space server add", ...) to a handler; the usage text is built from the same table.
// The console service owns one dispatcher and, for every command text that begins with "space", calls
// the handler that get_handler (or, with the help flag, get_help) returns.
//
// Contract of every handler: it calls `done` exactly once, either before it returns or later from a
// thread of the space machinery (the registry's worker pool, the chunk client's working thread); it
// reports every outcome through `done` and throws nothing. Code 0 carries the output text (possibly
// empty); any other code is the negative code of a common::Error (or a code the handler names) with
// its message. Whatever a late call needs is captured by value, so the argument map may go once the
// handler has returned.
//
// Thread safety: the table and the usage text are written by the constructor only; get_handler,
// get_help and the handlers may be called from several threads at once. The dispatcher is neither
// copied nor moved (the rows' handlers point at it) and must outlive every handler function it returned
// and every pending completion.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "kv/tessaron/space/space_cap.h"
#include "kv/tessaron/space/space_types.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace cmd {

// Option name (without its dashes) -> value text; an option given without "=" has the empty value.
using CommandArgs = std::map<std::string, std::string>;

// Completion of a space command: code 0 and the output, or a negative error code and its message.
using CommandDone = std::function<void(int code, const std::string& text)>;

// What the console calls: the argument map and the completion.
using CommandHandler = std::function<void(const CommandArgs& args, const CommandDone& done)>;

class SpaceCommandDispatch {
 public:
  // A row's handler: the rest text (what follows the row's words, white space trimmed), the argument
  // map and the completion.
  using RowHandler =
      std::function<void(const std::string& rest, const CommandArgs& args, const CommandDone& done)>;

  struct Row {
    const char* words;
    const char* synopsis;
    const char* description;
    RowHandler handler;
  };

  // The row that a command text selects and the rest text after its words; handler is empty when no
  // row's words begin the command text.
  struct Match {
    RowHandler handler;
    std::string rest;
  };

  SpaceCommandDispatch();
  SpaceCommandDispatch(const SpaceCommandDispatch&) = delete;
  SpaceCommandDispatch& operator=(const SpaceCommandDispatch&) = delete;

  // The first row whose words are a prefix of `command` (byte for byte, case significant).
  Match match(const std::string& command) const;
  // The handler for the whole command text, bound to its rest text; the help handler when no row
  // matches. Always callable.
  CommandHandler get_handler(const std::string& command) const;
  // Answers the usage text with code 0, whatever the arguments.
  const CommandHandler& get_help() const;
  // "Usage:\n" and three lines per row.
  const std::string& usage() const { return usage_; }
  const std::vector<Row>& rows() const { return handlers_; }

  // ---- handlers ----
  void ls(const std::string& rest, const CommandArgs& args, const CommandDone& done);
  void create(const std::string& rest, const CommandArgs& args, const CommandDone& done);
  void set(const std::string& rest, const CommandArgs& args, const CommandDone& done);
  void add_pool(const std::string& rest, const CommandArgs& args, const CommandDone& done);
  void info(const std::string& rest, const CommandArgs& args, const CommandDone& done);
  void cap(const std::string& rest, const CommandArgs& args, const CommandDone& done);
  void status(const std::string& rest, const CommandArgs& args, const CommandDone& done);
  void add_server(const std::string& rest, const CommandArgs& args, const CommandDone& done);
  void ls_server(const std::string& rest, const CommandArgs& args, const CommandDone& done);
  void add_gc_server(const std::string& rest, const CommandArgs& args, const CommandDone& done);
  void ls_gc_server(const std::string& rest, const CommandArgs& args, const CommandDone& done);
  void rm_gc_server(const std::string& rest, const CommandArgs& args, const CommandDone& done);
  void rm_server(const std::string& rest, const CommandArgs& args, const CommandDone& done);

 private:
  void init_handlers();
  void init_usage();

  // Constant after construction.
  std::vector<Row> handlers_;
  std::string usage_;
};

// The joining of one "space cap" run: one capacity query per space, answered in any order on any
// thread; the answer that completes usage_map composes the reply. Held by shared pointer by every
// pending query, so it lives until the last answer.
struct AsyncGetSpaceUsageContext {
  std::string format;
  // The spaces asked, in asking order; complete before the first query and only read afterwards.
  std::vector<std::pair<SpaceID, std::string>> spaces;
  CommandDone done;
  std::mutex mutex;
  // Space id -> its result object; protected by mutex.
  std::map<SpaceID, boost::json::object> usage_map;

  // {"space-id", "space-name", "err", "capacity", "available", "pool_usage"}; "err" is {} on success.
  static boost::json::object ToJson(SpaceID space_id, const std::string& name, const common::Error& err,
                                    const SpaceCap& cap);
  // Stores one answer; the answer that completes usage_map calls Final.
  void Add(SpaceID space_id, const std::string& name, const common::Error& err, const SpaceCap& cap);
  // Composes the reply from usage_map (which holds every space) and calls done with code 0.
  void Final();
};

}  // namespace cmd

namespace util {

// The value stored under `key`, or a reference to one process-wide empty string when it is absent.
const std::string& GetArg(const cmd::CommandArgs& args, const std::string& key);
// The value under `key` as an unsigned 32-bit number ("+" and decimal digits only); `default_value`
// when the key is absent or the value does not convert wholly.
uint32_t GetArgUintValue(const cmd::CommandArgs& args, const std::string& key, uint32_t default_value);

}  // namespace util
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
