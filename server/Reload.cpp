/*
 * Turns ServerOptions into text by configuration key, and runs the registered reload hooks.
 * optionValues formats both the starting and the new settings the same way, so equal settings give
 * equal strings and a string comparison detects a change. ReloadHooks::add records owned keys and
 * hooks under one mutex. run applies every hook, then lists the changed keys no hook owns.
 */
#include "server/Reload.h"

#include <sstream>
#include <utility>

namespace rtstat::server {

namespace {

// Default stream formatting, so 30.0 gives "30" and 2.5 gives "2.5".
std::string number(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::map<std::string, std::string> optionValues(const ServerOptions& o) {
  std::string orb;
  // Each ORB argument is followed by a space: {"-ORBx", "y"} gives "-ORBx y ".
  for (const std::string& arg : o.orbArgs) orb += arg + " ";
  return {
      {"naming", o.naming},
      {"name", o.name},
      {"channel", o.channel},
      {"no-channel", flag(o.noChannel)},
      {"store", o.store},
      {"ha-node", o.haNode},
      {"ha-lease", number(o.haLease)},
      {"ha-renew", number(o.haRenew)},
      {"trace", std::to_string(o.traceLevel)},
      {"root", o.root},
      {"feed", o.feed},
      {"http", o.http},
      {"http-token-file", o.httpTokenFile},
      {"web-config", o.webConfig},
      {"web-open-healthz", flag(o.webOpenHealthz)},
      {"metrics-per-ne", std::to_string(o.metricsPerNe)},
      {"audit-every", number(o.auditEvery)},
      {"audit-repair", flag(o.auditRepair)},
      {"log-format", o.logFormat == live::LogFormat::Json ? "json" : "text"},
      {"log-level", live::levelName(o.logLevel)},
      {"orb-ssl-cert", o.orbSsl.certFile},
      {"orb-ssl-key", o.orbSsl.keyFile},
      {"orb-ssl-ca", o.orbSsl.caFile},
      {"orb-ssl-endpoint", o.orbSslEndpoint},
      {"-ORB options", orb},
  };
}

void ReloadHooks::add(std::vector<std::string> keys, Hook hook) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_keys.insert(keys.begin(), keys.end());
  m_hooks.push_back(std::move(hook));
}

ReloadOutcome ReloadHooks::run(const ServerOptions& started, const ServerOptions& before,
                               const ServerOptions& after) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  ReloadOutcome outcome;
  // Hooks run first, all writing into the same outcome; the restart list is computed after them.
  for (const Hook& hook : m_hooks) hook(before, after, outcome);
  const std::map<std::string, std::string> was = optionValues(started);
  for (const auto& entry : optionValues(after)) {
    // at() finds every key, because both maps come from optionValues. The comparison is with
    // started, not before: started with http ":8080" and reloaded to ":9090", "http" is listed at
    // every later reload until the value returns to ":8080".
    if (m_keys.count(entry.first) == 0 && was.at(entry.first) != entry.second) {
      outcome.restart.push_back(entry.first);
    }
  }
  return outcome;
}

}  // namespace rtstat::server
