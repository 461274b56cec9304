// The typed configuration of one module (Configs), filled from the process's INI configuration file,
// and the one configuration path of the process.
//
// Threading: a Configs object has no lock. Any number of threads may read an object nobody changes;
// an owner that changes an object after start-up guards it (shared lock to read, exclusive to change).
// The key table is built once, on first use, and is read without a lock afterwards. The process
// configuration path functions may be called from any thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/variant/get.hpp>
#include <boost/variant/variant.hpp>

namespace quarn {
namespace tarn {
namespace common {

// The configuration file read when nobody names one. Only this path may be absent.
extern const char kDefaultConfigPath[];  // "/etc/tarn/tarn.conf"

// Names the process's configuration file (tessaron's --conf). An empty path forgets the setting.
void SetProcessConfigPath(const std::string& path);
// The path set above, else $TARN_CONF when set and not empty, else kDefaultConfigPath. Every reader
// of the configuration file in the process uses this path.
std::string ProcessConfigPath();
// True when ProcessConfigPath() comes from SetProcessConfigPath or $TARN_CONF: such a file was named
// explicitly and must be readable.
bool ProcessConfigPathIsExplicit();

// The configuration of one module: one public member per configuration key (configs_keys.inc gives
// the keys, their kinds, defaults and descriptions), at its default from construction on.
//
// The module name selects the sections of the configuration file that apply: "global", then the part
// of the name before the first "." (when the name has one), then the whole name; a later section
// overwrites an earlier one, so the most specific section naming a key wins.
//
// Errors: bad configuration text is reported by exceptions (see each operation); the object then
// keeps what was applied before the failure.
class Configs {
 public:
  // Kinds of key values; the numbers are part of the console's vocabulary.
  enum OptType : int32_t {
    kInt = 1,     // long
    kUint = 2,    // unsigned long
    kFloat = 3,   // double
    kBool = 4,    // bool
    kString = 5,  // std::string
  };

  // A reference to one key member; the alternative index is the key's OptType minus one.
  using MemberRef = boost::variant<long Configs::*, unsigned long Configs::*, double Configs::*,
                                   bool Configs::*, std::string Configs::*>;

  // One entry of the key table.
  struct MemberAttr {
    MemberAttr(const MemberRef& member_ref, int type, const std::string& desc, bool is_secret = false,
               int bits = 64)
        : member(member_ref), opt_type(type), description(desc), secret(is_secret), value_bits(bits) {}

    MemberRef member;
    int32_t opt_type;
    std::string description;  // may be empty
    bool secret;              // value masked in dumps and in GetRawVal
    // int and uint keys: the width in bits of the integer their users hold the value in (32 or 64);
    // a value that does not fit is refused rather than cut down by the user.
    int32_t value_bits;
  };

  // Key name -> entry; names compare byte by byte, case-sensitively.
  using AttrMap = std::map<std::string, MemberAttr>;

  // What dumps and GetRawVal show in place of a secret value that is not empty.
  static const char kSecretMask[];  // "******"

  explicit Configs(const std::string& module_name);
  // Copies every key value; the copy's module name is empty.
  Configs(const Configs& other);
  // Copies every key value; this object keeps its own module name.
  Configs& operator=(const Configs& other);
  ~Configs();

  const std::string& module_name() const { return module_name_; }

  // The key table, shared by every object, built on the first call in the process. Throws
  // std::system_error when the once-primitive guarding the build fails.
  const AttrMap& ValAttrMap() const;
  // Makes sure the key table exists.
  void InitValAttrs();
  // Every key back to its built-in default; the module name stays.
  void SetDefaultVal();
  // Copies every key member from `other`; the module name is not touched.
  void CloneConfigsVal(const Configs& other);

  // Applies the module's sections of the INI file at `path` (sections "global", name prefix, full name).
  // - The default path (kDefaultConfigPath, when no other file was named for the process) may be absent:
  //   one line on stderr, nothing changes.
  // - Any other path that cannot be accessed, a file that cannot be opened or a syntax error throws
  //   boost::property_tree::ini_parser_error; nothing has changed then.
  // - A value that SetRawVal refuses throws ConfigValueError, which names the key, the section and what
  //   is wrong (never the value: it may be a secret); the keys applied before it keep their new values.
  // - Keys of the applied sections that the table does not know are skipped, logged as a warning each,
  //   and, when `unknown_keys` is given, appended to it as "section.key".
  void ReadConfFile(const std::string& path, std::vector<std::string>* unknown_keys = nullptr);
  // Applies one section of a parsed file (no-op when the file has no such section); unknown keys are
  // skipped and, when `unknown_keys` is given, appended to it as "section.key". A refused value throws
  // ConfigValueError as in ReadConfFile.
  void ReadSection(boost::property_tree::ptree tree, std::string name,
                   std::vector<std::string>* unknown_keys = nullptr);

  // Parses `text` for `key` and stores it. Unknown keys are ignored. Throws boost::bad_lexical_cast
  // (int, uint, float, string) or std::bad_cast (bool) on bad text, leaving the member unchanged. Bool
  // words: false/true, off/on, no/yes, N/Y, 0/1, in any letter case. A string value loses one outer pair
  // of double quotes (a quote alone or at one end only is kept). Refused besides what does not parse:
  // any text with a NUL byte, a number outside the key's width (value_bits) and, for uint keys, any
  // number with a minus sign (the cast would wrap it). A float too small for a double is stored as
  // what the stream reads, 0 or a subnormal.
  void SetRawVal(const std::string& key, const std::string& text);
  // Whether SetRawVal would accept `text` for `key` (false for unknown keys). Never throws.
  bool ChkOptVal(const std::string& key, const std::string& text) const;
  // The value as text for operators: ints and uints in decimal, floats at 17 significant digits
  // ("nan", "inf" and their negatives), bools "true"/"false", strings unquoted; secret values masked.
  // Empty text for unknown keys.
  std::string GetRawVal(const std::string& key) const;
  // GetRawVal without masking, for the process's own use (never for logs or the console).
  std::string GetRawValUnmasked(const std::string& key) const;

  // The typed value of `key`. With kStrict, an unknown key throws std::invalid_argument ("config has no
  // key: " and the key) and a key of another type throws boost::bad_get; without it both give T{}.
  template <typename T, bool kStrict>
  const T GetVal(const std::string& key) const;

  // Two lines per key in declaration order: "name value", then "type:<type>, description:<text>".
  void DumpConfigs(std::ostream& out) const;
  // One "name=value" line per key in declaration order.
  void DumpSimpleConfigs(std::ostream& out) const;
  // Sets one member per key (typed JSON value) in declaration order; other members stay.
  void DumpJsonConfigs(boost::json::object& object) const;

  // The key entries in declaration order (the order of the members and of every dump).
  static const std::vector<const AttrMap::value_type*>& DeclaredKeys();
  // The type name of an OptType ("int", "uint", "float", "bool", "string"), or "" for another number.
  static const char* OptTypeName(int opt_type);

 private:
  std::string RawVal(const std::string& key, bool mask) const;
  // Applies section `name` of `tree`; keys the table does not know go to `unknown` as (section, key).
  void ApplySection(const boost::property_tree::ptree& tree, const std::string& name,
                    std::vector<std::pair<std::string, std::string>>* unknown);

  std::string module_name_;

 public:
  // One member per configuration key, in declaration order.
#define TARN_CONFIG_KEY(name, kind, def, desc) TARN_CONFIG_TYPE_##kind name;
#define TARN_CONFIG_TYPE_int long
#define TARN_CONFIG_TYPE_int32 long
#define TARN_CONFIG_TYPE_uint unsigned long
#define TARN_CONFIG_TYPE_float double
#define TARN_CONFIG_TYPE_bool bool
#define TARN_CONFIG_TYPE_string std::string
#include "common/configs_keys.inc"
#undef TARN_CONFIG_TYPE_int
#undef TARN_CONFIG_TYPE_int32
#undef TARN_CONFIG_TYPE_uint
#undef TARN_CONFIG_TYPE_float
#undef TARN_CONFIG_TYPE_bool
#undef TARN_CONFIG_TYPE_string
};

// A value of the configuration file that its key refuses (see Configs::SetRawVal). A bad_lexical_cast, so
// callers that catch what SetRawVal throws catch it too; its text names the key, the section and the
// reason, never the value.
class ConfigValueError : public boost::bad_lexical_cast {
 public:
  ConfigValueError(const std::string& key, const std::string& section, const std::string& reason);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Writes the entry's member reference as a bool ("1" for a valid one), ", ", the type number, ", " and
// the description.
std::ostream& operator<<(std::ostream& os, const Configs::MemberAttr& attr);

template <typename T, bool kStrict>
const T Configs::GetVal(const std::string& key) const {
  const AttrMap& table = ValAttrMap();
  auto it = table.find(key);
  if (it == table.end()) {
    if (kStrict) throw std::invalid_argument("config has no key: " + key);
    return T{};
  }
  if (kStrict) return this->*boost::get<T Configs::*>(it->second.member);
  const auto* member = boost::get<T Configs::*>(&it->second.member);
  return member == nullptr ? T{} : this->**member;
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
