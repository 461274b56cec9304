// What console front ends share: the parsing of a console request's words into a command and its
// options, the built-in "log" command, the option checks of the "config" commands, and the check that
// a list of "ip:port" addresses belongs to one kind of server.
//
// Threading: the functions keep no state. ExecuteLogCommand changes process-wide logger settings, which
// take effect for every thread at once.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace console {
class CommandRequest;
}  // namespace console

namespace quarn {
namespace tarn {
namespace common {
namespace console {

// Words without any "-" form the command (joined by blanks); the first word holding a "-" starts the
// options: "--key=value", "--key", "-key value" or "-key". A plain word after an option makes the
// request invalid. The first occurrence of a key wins. Returns false for a null pointer (outputs
// untouched), for an invalid request and for a request without command and options; `help` is true
// when the options hold "help" or "h".
bool ParsingCommandRequest(const ::console::CommandRequest* request, std::string* cmd,
                           std::map<std::string, std::string>* options, bool* help);

// The "log" command over already parsed options: exactly one of --disable, --enable, --status,
// --get_level or --set_level=<trace/debug/info/warning/error/fatal>. Returns 0 with the reply in
// `*output`, 22 with a usage text, or -1 for a null pointer. The logger changes only on 0.
int ExecuteLogCommand(std::map<std::string, std::string>* options, std::string* output);

// Whether a "config" command may run: "config dump" takes only --format=json; other commands name
// configuration keys as options, and "config set" also needs values that fit the keys' types. On false
// the reason is in `*output`. A help request always passes.
bool PreProcessConfigCommand(const std::string& cmd, const std::map<std::string, std::string>& options,
                             const bool& help, std::string* output);

// Whether every "ip:port" of `addresses` belongs to `module` by the process's configuration file: a
// master's address must be one entry of the configured address list (exactly), another server's port
// must be its configured port. An empty list matches; an unknown module or an unreadable named
// configuration file does not. Throws std::invalid_argument when the module's key is not a
// configuration key.
bool CheckAddressIfMatch(std::string module, const std::vector<std::string>& addresses);

}  // namespace console
}  // namespace common
}  // namespace tarn
}  // namespace quarn
