// The configuration object: key table, defaults, INI reading, text conversions and dumps; and the
// process's configuration path. Threading as in configs.h.
#include "common/configs.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <ostream>
#include <set>
#include <typeinfo>

#include <boost/json/object.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {

const char kDefaultConfigPath[] = "/etc/tarn/tarn.conf";
const char Configs::kSecretMask[] = "******";

// ---- process configuration path ----

namespace {

std::mutex g_path_mu;
std::string g_process_path;  // guarded by g_path_mu; empty: not set

// A process started without --conf (qz_seeder, tools, tests) is named its file here, so that all its
// readers still share one path.
std::string EnvConfigPath() {
  const char* env = std::getenv("TARN_CONF");
  return env == nullptr ? std::string() : std::string(env);
}

}  // namespace

void SetProcessConfigPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_path_mu);
  g_process_path = path;
}

std::string ProcessConfigPath() {
  {
    std::lock_guard<std::mutex> lock(g_path_mu);
    if (!g_process_path.empty()) return g_process_path;
  }
  std::string env = EnvConfigPath();
  return env.empty() ? std::string(kDefaultConfigPath) : env;
}

bool ProcessConfigPathIsExplicit() {
  {
    std::lock_guard<std::mutex> lock(g_path_mu);
    if (!g_process_path.empty()) return true;
  }
  return !EnvConfigPath().empty();
}

namespace {

// Only the built-in default may be missing, and only while nobody named it explicitly: an operator who
// names a file expects it to be read.
bool MayBeAbsent(const std::string& path) {
  if (path != kDefaultConfigPath) return false;
  return !(ProcessConfigPathIsExplicit() && ProcessConfigPath() == kDefaultConfigPath);
}

// ---- text conversions ----

// Odd index: true, even index: false; matched case-insensitively, first match wins.
const char* const kBoolWords[] = {"false", "true", "off", "on", "no", "yes", "N", "Y", "0", "1"};

bool ParseBool(const std::string& text, bool* value) {
  for (size_t i = 0; i < sizeof(kBoolWords) / sizeof(kBoolWords[0]); ++i) {
    if (strcasecmp(text.c_str(), kBoolWords[i]) == 0) {
      *value = (i % 2) == 1;
      return true;
    }
  }
  return false;
}

std::string Unquote(const std::string& text) {
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

// Why a text is refused for a key.
enum class Refusal { kNone, kSyntax, kNulByte, kOutOfRange };

// A parsed value; only the field of the key's kind is meaningful.
struct ParsedValue {
  long i = 0;
  unsigned long u = 0;
  double f = 0;
  bool b = false;
  std::string s;
};

// An optional sign, then one or more decimal digits and nothing else.
bool IsDecimalInteger(const std::string& text) {
  const size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  return digits < text.size() && text.find_first_not_of("0123456789", digits) == std::string::npos;
}

// Parses `text` by the rules of the key's kind (see Configs::SetRawVal). A key with an unknown kind
// refuses everything.
Refusal ParseValue(const Configs::MemberAttr& attr, const std::string& text, ParsedValue* out) {
  // A NUL would cut the value short wherever it is used as a C string.
  if (text.find('\0') != std::string::npos) return Refusal::kNulByte;
  switch (attr.opt_type) {
    case Configs::kInt: {
      if (!boost::conversion::try_lexical_convert(text, out->i)) return Refusal::kSyntax;
      if (attr.value_bits == 32 && (out->i < INT32_MIN || out->i > INT32_MAX)) return Refusal::kOutOfRange;
      return Refusal::kNone;
    }
    case Configs::kUint: {
      // Any minus sign is refused, though the cast takes a negative modulo 2^64: "-1" quietly lifted the
      // bound such a key keeps (2^64-1), and was answered as a success.
      if (IsDecimalInteger(text) && text[0] == '-') return Refusal::kOutOfRange;
      if (!boost::conversion::try_lexical_convert(text, out->u)) {
        return IsDecimalInteger(text) ? Refusal::kOutOfRange : Refusal::kSyntax;
      }
      if (attr.value_bits == 32 && out->u > UINT32_MAX) return Refusal::kOutOfRange;
      return Refusal::kNone;
    }
    case Configs::kFloat: {
      // A text too small for a double reads as 0 (or the nearest subnormal), as the stream reads it.
      if (!boost::conversion::try_lexical_convert(text, out->f)) return Refusal::kSyntax;
      return Refusal::kNone;
    }
    case Configs::kBool:
      return ParseBool(text, &out->b) ? Refusal::kNone : Refusal::kSyntax;
    case Configs::kString:
      out->s = Unquote(text);
      return Refusal::kNone;
    default:
      return Refusal::kSyntax;
  }
}

std::string RefusalText(Refusal refusal, const Configs::MemberAttr& attr) {
  switch (refusal) {
    case Refusal::kNone: return "";
    case Refusal::kSyntax: return std::string("not a valid ") + Configs::OptTypeName(attr.opt_type);
    case Refusal::kNulByte: return "NUL byte in the value";
    case Refusal::kOutOfRange:
      if (attr.opt_type == Configs::kInt) {
        return "value out of range " + std::to_string(INT32_MIN) + ".." + std::to_string(INT32_MAX);
      }
      return "value out of range 0.." + std::to_string(attr.value_bits == 32 ? UINT32_MAX : UINT64_MAX);
  }
  return "";
}

std::string FormatDouble(double v) {
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*g", 17, v);
  return buf;
}

// The member pointer of `attr` for value type T; throws boost::bad_get when the entry's variant
// disagrees with its type number.
template <typename T>
T Configs::*MemberOf(const Configs::MemberAttr& attr) {
  return boost::get<T Configs::*>(attr.member);
}

// Stores a value ParseValue accepted for `attr`.
void StoreValue(Configs* cfg, const Configs::MemberAttr& attr, ParsedValue* v) {
  switch (attr.opt_type) {
    case Configs::kInt: cfg->*MemberOf<long>(attr) = v->i; break;
    case Configs::kUint: cfg->*MemberOf<unsigned long>(attr) = v->u; break;
    case Configs::kFloat: cfg->*MemberOf<double>(attr) = v->f; break;
    case Configs::kBool: cfg->*MemberOf<bool>(attr) = v->b; break;
    case Configs::kString: cfg->*MemberOf<std::string>(attr) = std::move(v->s); break;
    default: break;
  }
}

// Masks a secret's value unless it is empty (an unset secret reveals nothing).
const std::string& Shown(const Configs::MemberAttr& attr, const std::string& value) {
  static const std::string mask(Configs::kSecretMask);
  return attr.secret && !value.empty() ? mask : value;
}

// ---- key table ----

struct KeyTable {
  Configs::AttrMap map;
  std::vector<const Configs::AttrMap::value_type*> declared;  // declaration order
};

KeyTable& TheKeyTable() {
  static KeyTable table;
  return table;
}

void AddKey(KeyTable* table, const char* name, const Configs::MemberRef& member, int opt_type,
            const char* description, bool secret, int bits) {
  auto res = table->map.try_emplace(name, member, opt_type, description, secret, bits);
  if (res.second) table->declared.push_back(&*res.first);
}

#define TARN_CONFIG_OPT_int Configs::kInt
#define TARN_CONFIG_OPT_int32 Configs::kInt
#define TARN_CONFIG_OPT_uint Configs::kUint
#define TARN_CONFIG_OPT_float Configs::kFloat
#define TARN_CONFIG_OPT_bool Configs::kBool
#define TARN_CONFIG_OPT_string Configs::kString
// Width of the value's integer: 32 for the kinds whose users hold the value in 32 bits.
#define TARN_CONFIG_BITS_int 64
#define TARN_CONFIG_BITS_int32 32
#define TARN_CONFIG_BITS_uint 64
#define TARN_CONFIG_BITS_float 64
#define TARN_CONFIG_BITS_bool 64
#define TARN_CONFIG_BITS_string 64

void InitConfigAttrTable() {
  KeyTable* table = &TheKeyTable();
#define TARN_CONFIG_KEY(name, kind, def, desc)                                                               \
  AddKey(table, #name, Configs::MemberRef(&Configs::name), TARN_CONFIG_OPT_##kind, desc, false,             \
         TARN_CONFIG_BITS_##kind);
#define TARN_CONFIG_SECRET_KEY(name, kind, def, desc)                                                        \
  AddKey(table, #name, Configs::MemberRef(&Configs::name), TARN_CONFIG_OPT_##kind, desc, true,              \
         TARN_CONFIG_BITS_##kind);
#include "common/configs_keys.inc"
}

std::once_flag g_table_once;

}  // namespace

const Configs::AttrMap& Configs::ValAttrMap() const {
  KeyTable& table = TheKeyTable();
  std::call_once(g_table_once, InitConfigAttrTable);
  return table.map;
}

const std::vector<const Configs::AttrMap::value_type*>& Configs::DeclaredKeys() {
  KeyTable& table = TheKeyTable();
  std::call_once(g_table_once, InitConfigAttrTable);
  return table.declared;
}

const char* Configs::OptTypeName(int opt_type) {
  switch (opt_type) {
    case kInt: return "int";
    case kUint: return "uint";
    case kFloat: return "float";
    case kBool: return "bool";
    case kString: return "string";
    default: return "";
  }
}

// ---- object ----

Configs::Configs(const std::string& module_name) : module_name_(module_name) {
  InitValAttrs();
  SetDefaultVal();
}

Configs::Configs(const Configs& other) {
  InitValAttrs();
  CloneConfigsVal(other);
}

Configs& Configs::operator=(const Configs& other) {
  InitValAttrs();
  if (this != &other) CloneConfigsVal(other);
  return *this;
}

Configs::~Configs() = default;

void Configs::InitValAttrs() { (void)ValAttrMap(); }

void Configs::SetDefaultVal() {
#define TARN_CONFIG_KEY(name, kind, def, desc) name = def;
#include "common/configs_keys.inc"
}

void Configs::CloneConfigsVal(const Configs& other) {
#define TARN_CONFIG_KEY(name, kind, def, desc) name = other.name;
#include "common/configs_keys.inc"
}

// ---- reading the file ----

void Configs::ReadConfFile(const std::string& path, std::vector<std::string>* unknown_keys) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (MayBeAbsent(path)) {
      std::cerr << "Configs cannot access file: " << path << ", maybe not exist" << std::endl;
      return;
    }
    throw boost::property_tree::ini_parser_error(std::string("cannot access file: ") + std::strerror(err),
                                                 path, 0);
  }
  boost::property_tree::ptree tree;
  boost::property_tree::ini_parser::read_ini(path, tree);

  std::vector<std::pair<std::string, std::string>> unknown;  // (section, key)
  std::vector<std::string> sections{"global"};
  size_t dot = module_name_.find('.');
  if (dot != std::string::npos) sections.push_back(module_name_.substr(0, dot));
  sections.push_back(module_name_);
  for (const std::string& section : sections) ApplySection(tree, section, &unknown);

  // A module named "global" applies that section twice; name each typo once.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& entry : unknown) {
    if (!seen.insert(entry).second) continue;
    TARN_LOG(common_logger, warning) << "configuration file " << path << ": unknown key \"" << entry.second
                                     << "\" in section [" << entry.first << "] ignored";
    if (unknown_keys != nullptr) unknown_keys->push_back(entry.first + "." + entry.second);
  }
}

void Configs::ReadSection(boost::property_tree::ptree tree, std::string name,
                          std::vector<std::string>* unknown_keys) {
  std::vector<std::pair<std::string, std::string>> unknown;
  ApplySection(tree, name, &unknown);
  if (unknown_keys == nullptr) return;
  for (const auto& entry : unknown) unknown_keys->push_back(entry.first + "." + entry.second);
}

void Configs::ApplySection(const boost::property_tree::ptree& tree, const std::string& name,
                           std::vector<std::pair<std::string, std::string>>* unknown) {
  auto it = tree.find(name);
  if (it == tree.not_found()) return;
  const AttrMap& table = ValAttrMap();
  for (const auto& entry : it->second) {
    auto key = table.find(entry.first);
    if (key == table.end()) {
      unknown->emplace_back(name, entry.first);
      continue;
    }
    ParsedValue value;
    const Refusal refusal = ParseValue(key->second, entry.second.data(), &value);
    if (refusal != Refusal::kNone) {
      ConfigValueError error(entry.first, name, RefusalText(refusal, key->second));
      TARN_LOG(common_logger, error) << error.what() << "; later keys not applied";
      throw error;
    }
    StoreValue(this, key->second, &value);
  }
}

// ---- by-name access ----

void Configs::SetRawVal(const std::string& key, const std::string& text) {
  const AttrMap& table = ValAttrMap();
  auto it = table.find(key);
  if (it == table.end()) return;
  const MemberAttr& attr = it->second;
  if (attr.opt_type < kInt || attr.opt_type > kString) return;
  ParsedValue v;
  if (ParseValue(attr, text, &v) != Refusal::kNone) {
    if (attr.opt_type == kBool) throw std::bad_cast();
    throw boost::bad_lexical_cast();
  }
  StoreValue(this, attr, &v);
}

bool Configs::ChkOptVal(const std::string& key, const std::string& text) const {
  const AttrMap& table = ValAttrMap();
  auto it = table.find(key);
  if (it == table.end()) return false;
  ParsedValue ignored;
  return ParseValue(it->second, text, &ignored) == Refusal::kNone;
}

std::string Configs::GetRawVal(const std::string& key) const { return RawVal(key, true); }

std::string Configs::GetRawValUnmasked(const std::string& key) const { return RawVal(key, false); }

std::string Configs::RawVal(const std::string& key, bool mask) const {
  const AttrMap& table = ValAttrMap();
  auto it = table.find(key);
  if (it == table.end()) return std::string();
  const MemberAttr& attr = it->second;
  switch (attr.opt_type) {
    case kInt:
      return std::to_string(this->*MemberOf<long>(attr));
    case kUint:
      return std::to_string(this->*MemberOf<unsigned long>(attr));
    case kFloat:
      return FormatDouble(this->*MemberOf<double>(attr));
    case kBool:
      return this->*MemberOf<bool>(attr) ? "true" : "false";
    case kString: {
      const std::string& value = this->*MemberOf<std::string>(attr);
      return mask ? Shown(attr, value) : value;
    }
    default:
      return std::string();
  }
}

// ---- dumps ----

namespace {

// Writes the value of one key with the stream's own insertion operators (its flags apply).
void WriteValue(std::ostream& out, const Configs& cfg, const Configs::MemberAttr& attr) {
  switch (attr.opt_type) {
    case Configs::kInt: out << cfg.*MemberOf<long>(attr); break;
    case Configs::kUint: out << cfg.*MemberOf<unsigned long>(attr); break;
    case Configs::kFloat: out << cfg.*MemberOf<double>(attr); break;
    case Configs::kBool: out << cfg.*MemberOf<bool>(attr); break;
    case Configs::kString: out << Shown(attr, cfg.*MemberOf<std::string>(attr)); break;
    default: break;
  }
}

}  // namespace

void Configs::DumpConfigs(std::ostream& out) const {
  for (const AttrMap::value_type* key : DeclaredKeys()) {
    out << key->first << ' ';
    WriteValue(out, *this, key->second);
    out << std::endl;
    out << "type:" << OptTypeName(key->second.opt_type) << ", description:" << key->second.description
        << std::endl;
  }
}

void Configs::DumpSimpleConfigs(std::ostream& out) const {
  for (const AttrMap::value_type* key : DeclaredKeys()) {
    out << key->first << '=';
    WriteValue(out, *this, key->second);
    out << std::endl;
  }
}

void Configs::DumpJsonConfigs(boost::json::object& object) const {
  for (const AttrMap::value_type* key : DeclaredKeys()) {
    const MemberAttr& attr = key->second;
    boost::json::value& slot = object[key->first];
    switch (attr.opt_type) {
      case kInt: slot = static_cast<std::int64_t>(this->*MemberOf<long>(attr)); break;
      case kUint: slot = static_cast<std::uint64_t>(this->*MemberOf<unsigned long>(attr)); break;
      case kFloat: slot = this->*MemberOf<double>(attr); break;
      case kBool: slot = this->*MemberOf<bool>(attr); break;
      case kString: slot = Shown(attr, this->*MemberOf<std::string>(attr)); break;
      default: break;
    }
  }
}

ConfigValueError::ConfigValueError(const std::string& key, const std::string& section,
                                   const std::string& reason)
    : text_("configuration key \"" + key + "\" in section [" + section + "]: " + reason) {}

std::ostream& operator<<(std::ostream& os, const Configs::MemberAttr& attr) {
  bool valid = boost::apply_visitor([](auto member) { return member != nullptr; }, attr.member);
  return os << valid << ", " << attr.opt_type << ", " << attr.description;
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
