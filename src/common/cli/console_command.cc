// Console request parsing, the "log" command, config option checks and address matching.
#include "common/cli/console_command.h"

#include <array>
#include <exception>
#include <string_view>

#include "common/configs.h"
#include "common/log/bytes_for_log.h"
#include "tarn_log.h"
#include "tarnconsole.pb.h"

namespace quarn {
namespace tarn {
namespace common {
namespace console {

namespace {

// The position in this array is the numeric level handed to the logger, so "warning" is 3.
// Reordering or inserting a name changes what "set_level" stores and what "get_level" prints.
constexpr std::array<const char*, 6> kLevelNames = {"trace", "debug", "info", "warning", "error", "fatal"};
constexpr char kLogUsage[] = "log [--disable] [--enable] [--status] [--get_level] [--set_level]";
constexpr char kSetLevelUsage[] = "log [--set_level=trace/debug/info/warning/error/fatal]";

// A dash anywhere in the word counts, not just a leading one. A negative number such as "-1" is
// therefore read as an option and not as the value of the option before it.
bool HasDash(const std::string& word) { return word.find('-') != std::string::npos; }

// Key and value of an option word holding "--": "--key=value" or "--key".
void SplitLongOption(const std::string& word, std::string* key, std::string* value) {
  // Only the first "=" separates key from value, so "--k=v=w" gives key "k" and value "v=w". In
  // "--=v" the "=" sits at position 2, which leaves an empty key.
  const size_t eq = word.find('=');
  if (eq == std::string::npos) {
    *key = word.size() > 2 ? word.substr(2) : std::string();
    value->clear();
    return;
  }
  *key = eq > 2 ? word.substr(2, eq - 2) : std::string();
  *value = word.substr(eq + 1);
}

// One row maps a module name to the configuration entry that holds its address or port.
struct ModuleAddressKey {
  const char* module;
  const char* key;
  const char* section;
  bool is_address_list;  // masters: a list of addresses; other servers: a port
};

// The section can differ from the module name: the port of "gcserver" is looked up under
// "tessaron" and that of "mds" under "fsmaster".
constexpr std::array<ModuleAddressKey, 8> kModuleAddressKeys = {{
    {"tessaron", "qz_addr_list", "tessaron", true},
    {"fsmaster", "fm_addr_list", "fsmaster", true},
    {"ckmaster", "cm_addr_list", "chunkmaster", true},
    {"kvserver", "ks_cntl_port", "kvserver", false},
    {"ckserver", "cs_cntl_port", "chunkserver", false},
    {"gcserver", "gc_port", "tessaron", false},
    {"indexserver", "index_cntl_port", "indexserver", false},
    {"mds", "sfs_mds_port", "fsmaster", false},
}};

std::string_view Trim(std::string_view s) {
  const size_t begin = s.find_first_not_of(" \t");
  // Without this return, a blank or empty entry would pass npos to substr, which throws
  // std::out_of_range.
  if (begin == std::string_view::npos) return {};
  // A non-blank character exists here, so this search succeeds. For "  a b " begin is 2 and end is
  // 4, and the three characters "a b" remain.
  const size_t end = s.find_last_not_of(" \t");
  return s.substr(begin, end - begin + 1);
}

// Whether `address` is one entry of a comma-separated list (blanks around entries ignored). Whole
// entries only: "1.2.3.4:90" must not match inside "11.2.3.4:900".
bool ListHasEntry(const std::string& list, const std::string& address) {
  std::string_view rest(list);
  while (true) {
    const size_t sep = rest.find_first_of(",;");
    // When no separator is left, sep is npos and substr takes the whole remainder, so the last
    // entry is compared before the loop gives up.
    if (Trim(rest.substr(0, sep)) == address) return true;
    if (sep == std::string_view::npos) return false;
    // After a trailing separator this leaves an empty view. The next round compares one empty
    // entry and then ends.
    rest.remove_prefix(sep + 1);
  }
}

}  // namespace

bool ParsingCommandRequest(const ::console::CommandRequest* request, std::string* cmd,
                           std::map<std::string, std::string>* options, bool* help) {
  if (request == nullptr || cmd == nullptr || options == nullptr || help == nullptr) return false;
  // The outputs are cleared only after all four pointers are known to be set, which is what keeps
  // them untouched on a null argument.
  cmd->clear();
  options->clear();
  *help = false;

  const auto& words = request->command();
  const int n = words.size();
  int i = 0;
  // The index is shared with the option loop below, which resumes at the word that stopped this
  // one.
  for (; i < n && !HasDash(words[i]); ++i) {
    if (!cmd->empty()) cmd->push_back(' ');
    cmd->append(words[i]);
  }
  for (; i < n; ++i) {
    const std::string& word = words[i];
    std::string key;
    std::string value;
    if (word.find("--") != std::string::npos) {
      SplitLongOption(word, &key, &value);
    } else if (HasDash(word)) {
      key = word.substr(1);
      // Advancing i consumes the value, so the loop does not meet it again as a stray plain word.
      // In "-a -b" the second word holds a dash, so "a" gets an empty value and "b" becomes its
      // own key.
      if (i + 1 < n && !HasDash(words[i + 1])) value = words[++i];
    } else {
      // In "-a v w", "v" was consumed as a value and "w" ends up here. The command and the options
      // read so far stay in the outputs.
      return false;
    }
    // emplace leaves an existing key alone, so "--a=1 --a=2" keeps "1".
    options->emplace(std::move(key), std::move(value));
  }
  if (cmd->empty() && options->empty()) return false;
  *help = options->count("help") != 0 || options->count("h") != 0;
  return true;
}

int ExecuteLogCommand(std::map<std::string, std::string>* options, std::string* output) {
  if (options == nullptr || output == nullptr) return -1;
  // With exactly one entry in the map, the order of the checks below cannot change the outcome. A
  // repeated option was already merged into one key by the parser.
  if (options->size() != 1) {
    *output = kLogUsage;
    return 22;
  }
  if (options->count("disable")) {
    Logger::SetEnabled(false);
    *output = "log disabled";
    return 0;
  }
  if (options->count("enable")) {
    Logger::SetEnabled(true);
    *output = "log enabled";
    return 0;
  }
  if (options->count("status")) {
    *output = Logger::Enabled() ? "enabled" : "disabled";
    return 0;
  }
  if (auto it = options->find("set_level"); it != options->end()) {
    for (size_t level = 0; level < kLevelNames.size(); ++level) {
      // The comparison is exact and case-sensitive. A name that matches nothing leaves the loop
      // without touching the logger.
      if (it->second == kLevelNames[level]) {
        Logger::SetCoreSeverityLvl(static_cast<int32_t>(level));
        *output = std::string("log level set to ") + kLevelNames[level];
        return 0;
      }
    }
    *output = kSetLevelUsage;
    return 22;
  }
  if (options->count("get_level")) {
    // The level is read once, so the range check and the name lookup use the same value even if
    // another thread changes it meanwhile.
    const int32_t level = Logger::GetCoreSeverityLvl();
    // A threshold stored by other means than this command may lie outside the named range.
    *output = level >= 0 && level < static_cast<int32_t>(kLevelNames.size()) ? kLevelNames[level]
                                                                             : std::to_string(level);
    return 0;
  }
  *output = kLogUsage;
  return 22;
}

bool PreProcessConfigCommand(const std::string& cmd, const std::map<std::string, std::string>& options,
                             const bool& help, std::string* output) {
  std::string ignored;
  // Pointing a null output at a local string lets every failure path below write its reason
  // without a check.
  if (output == nullptr) output = &ignored;
  if (help) return true;
  if (cmd == "config dump") {
    // No options at all also pass, since the loop then has nothing to reject.
    for (const auto& [key, value] : options) {
      if (key != "format" || value != "json") {
        *output = "Command failed: config dump only support parameter: --format=json";
        return false;
      }
    }
    return true;
  }
  const Configs configs("global");
  const Configs::AttrMap& table = configs.ValAttrMap();
  // All names are checked before any value. An unknown key is thus reported even when another
  // option also has a bad value.
  for (const auto& option : options) {
    if (table.count(option.first) == 0) {
      *output = "Command failed: configuration item \"" + BytesForLog(option.first, 64) + "\" does not exist";
      return false;
    }
  }
  // Other commands, such as "config get", need only existing keys, so their values are not
  // examined.
  if (cmd != "config set") return true;
  for (const auto& [key, value] : options) {
    if (!configs.ChkOptVal(key, value)) {
      *output = "Command failed: invalid value with key \"" + key + "\"";
      return false;
    }
  }
  return true;
}

bool CheckAddressIfMatch(std::string module, const std::vector<std::string>& addresses) {
  const ModuleAddressKey* entry = nullptr;
  for (const auto& candidate : kModuleAddressKeys) {
    if (module == candidate.module) entry = &candidate;
  }
  if (entry == nullptr) return false;

  Configs configs(entry->section);
  try {
    // The file is read before the addresses are looked at, so a failed read gives false even for
    // an empty address list.
    configs.ReadConfFile(ProcessConfigPath());
  } catch (const std::exception& e) {
    TARN_LOG(common_logger, warning) << "cannot read configuration file " << ProcessConfigPath()
                                     << " to check addresses of " << module << ": " << e.what();
    return false;
  }
  std::string address_list;
  long port = 0;
  // The lookups stand outside the try block, so an exception from them reaches the caller.
  if (entry->is_address_list) {
    address_list = configs.GetVal<std::string, true>(entry->key);
  } else {
    port = configs.GetVal<long, true>(entry->key);
  }
  const std::string port_text = std::to_string(port);

  for (const std::string& address : addresses) {
    const size_t colon = address.find(':');
    // An address without a colon or with nothing after it is rejected here, for masters and other
    // servers alike.
    if (colon == std::string::npos || colon + 1 == address.size()) return false;
    if (entry->is_address_list) {
      if (!ListHasEntry(address_list, address)) return false;
    } else if (address.substr(colon + 1) != port_text) {
      return false;
    }
  }
  return true;
}

}  // namespace console
}  // namespace common
}  // namespace tarn
}  // namespace quarn
