/*
 * Reads a web configuration and the files it names into a fresh State, with a stamp per file, then
 * swaps that State in under m_mutex. load() sets the path and the first state; reload() and
 * reloadIfChanged() both go through attempt() under m_reloadMutex, which replaces the state in
 * force only on success.
 */
#include "live/WebSecurity.h"

namespace rtstat::live {

bool WebSecurity::read(const std::string& path, State& state, Stamps& stamps, std::string& error) {
  stamps.clear();
  // The configuration's stamp is taken before it is read, so an edit made during the read differs
  // from the stamp and is caught by the next check, even when this read fails.
  stamps.emplace_back(path, stampOf(path));
  if (!readWebConfig(path, state.config, error)) return false;
  const std::vector<std::string> files = filesOf(state.config);
  for (size_t i = 1; i < files.size(); ++i) stamps.emplace_back(files[i], stampOf(files[i]));
  if (state.config.tls) {
    std::vector<std::string> warnings;
    if (!buildTlsServerContext(state.config.tlsConfig, state.tls, warnings, error)) {
      error = path + ": " + error;
      return false;
    }
    for (const std::string& w : warnings) state.warnings.push_back(path + ": " + w);
  }
  if (!state.config.users.empty()) {
    state.auth = std::make_shared<BasicAuth>(state.config.users);
    if (!state.config.tls) {
      state.warnings.push_back(path +
                               ": basic_auth_users without tls_server_config: passwords cross the "
                               "network in plain text unless a TLS proxy is in front");
    }
  }
  return true;
}

bool WebSecurity::load(const std::string& path, std::string& error) {
  auto state = std::make_shared<State>();
  Stamps stamps;
  const bool ok = read(path, *state, stamps, error);
  // Stamps are kept even when the read failed, so reloadIfChanged() waits for a further change
  // instead of retrying the same files.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_path = path;
  m_stamps = std::move(stamps);
  if (ok) m_state = std::move(state);
  return ok;
}

std::shared_ptr<const WebSecurity::State> WebSecurity::current() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_state;
}

bool WebSecurity::attempt(std::string& error) {
  auto state = std::make_shared<State>();
  Stamps stamps;
  bool ok = read(m_path, *state, stamps, error);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Replaced on success and failure alike: a failed attempt is not repeated until some file's
  // stamp moves again.
  m_stamps = std::move(stamps);
  // Compared only with a state already in force; a refused TLS switch still leaves the new stamps
  // stored.
  if (ok && m_state && m_state->config.tls != state->config.tls) {
    error = m_path + ": a reload cannot turn TLS " + (state->config.tls ? "on" : "off") +
            "; restart the program for that (the configuration in force stays)";
    ok = false;
  }
  if (ok) m_state = std::move(state);
  return ok;
}

bool WebSecurity::reload(std::string& error) {
  std::lock_guard<std::mutex> reloading(m_reloadMutex);
  return attempt(error);
}

WebSecurity::Reload WebSecurity::reloadIfChanged(std::string& error) {
  std::lock_guard<std::mutex> reloading(m_reloadMutex);
  Stamps seen;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    seen = m_stamps;
  }
  bool changed = false;
  // Once one stamp differs, || skips stampOf for the remaining files; working on the copy keeps
  // m_mutex free during these stat calls.
  for (const auto& [file, stamp] : seen) changed = changed || stampOf(file) != stamp;
  if (!changed) return Reload::kUnchanged;
  return attempt(error) ? Reload::kReloaded : Reload::kFailed;
}

}  // namespace rtstat::live
