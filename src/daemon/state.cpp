/*
 * Holds the tables of polled vorls, open tunnels, poll results and cached SSH clients, and
 * converts the reported part to and from JSON. UpdateVorls stores one server's answer and drops
 * tunnels it made obsolete, while SetTunnel and RemoveTunnel edit the tunnel table directly.
 * GetVorls joins the two tables into entries that ToJSON writes and VorlEntriesFromJSON reads
 * back. The State mutex is not recursive, so a cancel function called under it must not call back
 * into State.
 */
#include "daemon/state.h"

#include <set>

#include "daemon/tunnel.h"

namespace vorl::daemon {

using nlohmann::ordered_json;

ordered_json ToJSON(const PollStatus& s) {
  ordered_json j;
  j["server"] = s.Server;
  j["lastPollAt"] = core::FormatRFC3339Nano(s.LastPollAt);
  j["lastSuccessAt"] = core::FormatRFC3339Nano(s.LastSuccessAt);
  j["lastErrorAt"] = core::FormatRFC3339Nano(s.LastErrorAt);
  // Since a success clears LastError, the key appears only when the latest recorded poll failed.
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
  j["vorlCount"] = s.VorlCount;
  j["durationMs"] = s.DurationMs;
  return j;
}

ordered_json ToJSON(const TunnelInfo& t) {
  return ordered_json{{"localPort", t.LocalPort}, {"active", t.Active}};
}

ordered_json ToJSON(const PortEntry& p) {
  ordered_json j;
  j["port"] = p.Port;
  j["process"] = p.Process;
  // The key is written even without a tunnel, as null, unlike displayName below, which is left
  // out.
  j["tunnel"] = p.Tunnel ? ToJSON(*p.Tunnel) : ordered_json(nullptr);
  return j;
}

ordered_json ToJSON(const VorlEntry& v) {
  ordered_json j;
  j["vorlId"] = v.VorlID;
  j["vorlName"] = v.VorlName;
  if (v.DisplayName) j["displayName"] = *v.DisplayName;
  j["server"] = v.Server;
  // Starting from an explicit array makes a vorl without ports write [] instead of null.
  j["ports"] = ordered_json::array();
  for (const auto& p : v.Ports) j["ports"].push_back(ToJSON(p));
  return j;
}

ordered_json ToJSON(const std::vector<VorlEntry>& list) {
  ordered_json j = ordered_json::array();
  for (const auto& v : list) j.push_back(ToJSON(v));
  return j;
}

namespace {

// Lenient like the API records: absent or null members keep zero values.
template <class T>
void getOpt(const nlohmann::json& j, const char* key, T& out) {
  // A present value that cannot convert to T, such as a string for a port, makes get throw.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

std::vector<VorlEntry> VorlEntriesFromJSON(const nlohmann::json& j) {
  std::vector<VorlEntry> out;
  if (j.is_null()) return out;
  // get_ref throws unless the value is an array; iterating j directly would also accept an object
  // and walk its values.
  for (const auto& jv : j.get_ref<const nlohmann::json::array_t&>()) {
    VorlEntry v;
    getOpt(jv, "vorlId", v.VorlID);
    getOpt(jv, "vorlName", v.VorlName);
    // Handled apart from getOpt to keep absent and empty distinct: no key leaves nullopt, "" gives
    // a present empty string.
    if (auto it = jv.find("displayName"); it != jv.end() && !it->is_null())
      v.DisplayName = it->get<std::string>();
    getOpt(jv, "server", v.Server);
    if (auto it = jv.find("ports"); it != jv.end() && !it->is_null()) {
      for (const auto& jp : it->get_ref<const nlohmann::json::array_t&>()) {
        PortEntry p;
        getOpt(jp, "port", p.Port);
        getOpt(jp, "process", p.Process);
        if (auto t = jp.find("tunnel"); t != jp.end() && !t->is_null()) {
          TunnelInfo ti;
          getOpt(*t, "localPort", ti.LocalPort);
          getOpt(*t, "active", ti.Active);
          p.Tunnel = ti;
        }
        v.Ports.push_back(std::move(p));
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

// ---- State --------------------------------------------------------------------

void State::RecordPollSuccess(const std::string& server, int count, std::chrono::milliseconds duration) {
  std::lock_guard lock(mu_);
  auto& s = pollStatus_[server];
  s.Server = server;
  const auto now = core::Time::Now();
  s.LastPollAt = now;
  s.LastSuccessAt = now;
  s.VorlCount = count;
  s.DurationMs = duration.count();
  // LastErrorAt is kept, so the time of the last failure stays visible after recovery.
  s.LastError.clear();
}

// LastSuccessAt and VorlCount keep their values from the last good poll, and vorls_ is untouched,
// so GetVorls goes on reporting the previous answer.
void State::RecordPollError(const std::string& server, const std::string& error,
                            std::chrono::milliseconds duration) {
  std::lock_guard lock(mu_);
  auto& s = pollStatus_[server];
  s.Server = server;
  const auto now = core::Time::Now();
  s.LastPollAt = now;
  s.LastErrorAt = now;
  s.LastError = error;
  s.DurationMs = duration.count();
}

std::vector<PollStatus> State::GetPollStatus() const {
  std::lock_guard lock(mu_);
  std::vector<PollStatus> out;
  for (const auto& [_, s] : pollStatus_) out.push_back(s);
  return out;
}

void State::UpdateVorls(const std::string& server, const std::vector<api::VorlWithPorts>& list) {
  std::lock_guard lock(mu_);
  vorls_[server] = list;
  // Old mappings go first so that a vorl missing from the new answer loses its server. If two
  // servers list the same id, the later update owns it.
  std::erase_if(vorlServers_, [&](const auto& kv) { return kv.second == server; });
  std::set<TunnelKey> listening;
  for (const auto& v : list) {
    vorlServers_[v.VorlID] = server;
    for (const auto& p : v.Ports) listening.insert({v.VorlID, p.Port});
  }
  // Example: server A now lists v1 with port 8080 only. The tunnel (v1, 3000) maps to A and is not
  // in `listening`, so it is cancelled and erased; (v1, 8080) stays. Had A not listed v1 at all,
  // the lookup would find no mapping and both would stay.
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    auto srv = vorlServers_.find(it->first.first);
    if (srv != vorlServers_.end() && srv->second == server && !listening.contains(it->first)) {
      if (it->second.cancel) it->second.cancel();
      it = tunnels_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<VorlEntry> State::GetVorls() const {
  std::lock_guard lock(mu_);
  std::vector<VorlEntry> out;
  for (const auto& [server, list] : vorls_) {
    for (const auto& v : list) {
      VorlEntry e{v.VorlID, v.VorlName, v.DisplayName, server, {}};
      for (const auto& p : v.Ports) {
        PortEntry pe{p.Port, p.Process, std::nullopt};
        // A registered tunnel that is not Active is reported like no tunnel.
        if (auto t = tunnels_.find({v.VorlID, p.Port}); t != tunnels_.end() && t->second.Active)
          pe.Tunnel = TunnelInfo{t->second.LocalPort, true};
        e.Ports.push_back(std::move(pe));
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

// An entry under the same vorl and port is overwritten without its cancel being called; call
// RemoveTunnel first if the old tunnel has to stop.
void State::SetTunnel(const std::string& vorlID, const std::string& vorlName, int remotePort, int localPort,
                      std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  tunnels_[{vorlID, remotePort}] =
      TunnelState{vorlID, vorlName, remotePort, localPort, true, std::move(cancel)};
}

bool State::RemoveTunnel(const std::string& vorlID, int remotePort) {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find({vorlID, remotePort});
  if (it == tunnels_.end()) return false;
  // Calling an empty std::function throws, hence the test before each cancel.
  if (it->second.cancel) it->second.cancel();
  tunnels_.erase(it);
  return true;
}

bool State::HasTunnels(const std::string& vorlID) const {
  std::lock_guard lock(mu_);
  // Keys sort by id, then port, so (id, 0) lands at or before the first positive port of that
  // vorl. With (a, 80) and (b, 3000) stored, looking up "aa" lands on (b, 3000), and the id
  // comparison turns that into false.
  auto it = tunnels_.lower_bound({vorlID, 0});
  return it != tunnels_.end() && it->first.first == vorlID;
}

std::optional<TunnelState> State::GetTunnel(const std::string& vorlID, int remotePort) const {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find({vorlID, remotePort});
  if (it == tunnels_.end()) return std::nullopt;
  TunnelState copy = it->second;
  // Holders of the copy cannot stop the tunnel behind the map's back; that goes through
  // RemoveTunnel, which also erases the entry.
  copy.cancel = nullptr;
  return copy;
}

// Becomes nullopt once the server's answer drops the vorl, even while tunnels to it remain
// registered.
std::optional<std::string> State::GetVorlServer(const std::string& vorlID) const {
  std::lock_guard lock(mu_);
  auto it = vorlServers_.find(vorlID);
  if (it == vorlServers_.end()) return std::nullopt;
  return it->second;
}

void State::StopAllTunnels() {
  std::lock_guard lock(mu_);
  for (auto& [_, t] : tunnels_)
    if (t.cancel) t.cancel();
  tunnels_.clear();
}

// ---- SSHManager -------------------------------------------------------------------

std::optional<SSHEntry> SSHManager::Get(const std::string& vorlID) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(vorlID);
  if (it == clients_.end()) return std::nullopt;
  // The copy shares ownership of the Master, which therefore outlives a Remove or Put that happens
  // while the caller uses it.
  return it->second;
}

void SSHManager::Put(const std::string& vorlID, SSHEntry entry) {
  std::lock_guard lock(mu_);
  clients_[vorlID] = std::move(entry);
}

void SSHManager::Remove(const std::string& vorlID) {
  std::lock_guard lock(mu_);
  clients_.erase(vorlID);
}

void SSHManager::CloseAll() {
  std::map<std::string, SSHEntry> all;
  {
    std::lock_guard lock(mu_);
    // An entry Put after this swap goes into the fresh map and is not closed by this call.
    all.swap(clients_);
  }
  // Closing waits for each master's exit; the cache is already empty, so
  // requests meanwhile are not held up by the lock.
  for (auto& [_, e] : all)
    if (e.client) (void)e.client->Close();
}

}  // namespace vorl::daemon
