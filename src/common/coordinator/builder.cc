// The Builder and its registry of backends: the one place that names them.
#include "common/coordinator/builder.h"

#include <exception>
#include <map>

#include "common/configs.h"
#include "common/coordinator/etcd/etcd_client.h"
#include "common/coordinator/tarn_client/tarn_client.h"
#include "common/perf_clock.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {

namespace {

using Factory = std::shared_ptr<Client> (*)(const ClientConf&);

// The constructor gathers settings, the setters override some of them, and NewClient looks the
// type up in this fixed map and passes the settings to the factory it finds. The map is built
// once, on first use, and only read afterwards, so lookups may run on several threads. A failed
// configuration read is stored by the constructor instead of thrown, and surfaces when a client is
// requested.
const std::map<std::string, Factory>& Registry() {
  static const std::map<std::string, Factory> kRegistry = {
      {"etcd", &etcd::NewClient},
      {"tarn", &tarnclient::NewClient},
  };
  return kRegistry;
}

}  // namespace

Builder::Builder(std::string type, std::string endpoints) : type_(std::move(type)) {
  conf_.endpoints = std::move(endpoints);
  conf_.token_ttl = 300;
  conf_.load_balancer.clear();
  Configs configs("coordinator");
  const std::string path = ProcessConfigPath();
  try {
    configs.ReadConfFile(path);
  } catch (const std::exception& e) {
    // Only a file that was named explicitly can fail here; the default path may be absent.
    config_error_ = Error(-1, "cannot read configuration file " + path + ": " + e.what());
    TARN_LOG(coordinator_logger, error) << "coordinator settings: " << config_error_.Message();
  }
  conf_.enable_auth = configs.coordinator_enable_auth;
  conf_.user = configs.coordinator_user;
  conf_.password = configs.coordinator_password;
}

// Replaces the account read from the configuration file but leaves enable_auth as it was, so
// setting a user here does not switch authentication on.
Builder& Builder::UserAuth(std::string user, std::string password) {
  conf_.user = std::move(user);
  conf_.password = std::move(password);
  return *this;
}

Builder& Builder::AuthTokenTTL(int seconds) {
  conf_.token_ttl = seconds;
  return *this;
}

Builder& Builder::LoadBalancer(std::string policy) {
  conf_.load_balancer = std::move(policy);
  return *this;
}

bool Builder::HasBackend(const std::string& type) { return Registry().count(type) > 0; }

std::shared_ptr<Client> Builder::NewClient() {
  const auto found = Registry().find(type_);
  // This test comes first, so an unknown type gives null without a log line, even when the
  // configuration read failed too.
  if (found == Registry().end()) return nullptr;
  // No setter clears the stored error, so a builder that failed to read its file never yields a
  // client.
  if (config_error_) {
    TARN_LOG(coordinator_logger, error) << "no coordinator client: " << config_error_.Message();
    return nullptr;
  }
  PerfClock::Init();
  return found->second(conf_);
}

}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
