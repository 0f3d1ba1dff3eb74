// The daemon's in-memory picture: the vorls with listening ports on every
// polled server, the tunnels opened to them, the per-server poll status, and
// the cache of SSH masters the tunnels run over. Nothing is persisted.
//
// State and SSHManager each guard everything with one lock; no operation
// holds both, and reads hand out copies, never references into the maps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/types.h"
#include "core/time.h"

namespace vorl::daemon {

class Master;  // tunnel.h

/// One open tunnel. `cancel` stops it; it must only cancel the tunnel's
/// context and close its listener, since it runs under the State lock.
struct TunnelState {
  std::string VorlID;
  std::string VorlName;
  int RemotePort = 0;
  int LocalPort = 0;
  bool Active = true;
  std::function<void()> cancel;
};

/// Poll outcome of one server.
struct PollStatus {
  std::string Server;
  core::Time LastPollAt;
  core::Time LastSuccessAt;
  core::Time LastErrorAt;
  std::string LastError;  // cleared by a success
  int VorlCount = 0;      // vorls in the last successful answer
  int64_t DurationMs = 0;
};

struct TunnelInfo {
  int LocalPort = 0;
  bool Active = false;
  bool operator==(const TunnelInfo&) const = default;
};

struct PortEntry {
  int Port = 0;
  std::string Process;
  std::optional<TunnelInfo> Tunnel;  // null without an active tunnel
  bool operator==(const PortEntry&) const = default;
};

struct VorlEntry {
  std::string VorlID;
  std::string VorlName;
  std::optional<std::string> DisplayName;
  std::string Server;
  std::vector<PortEntry> Ports;
  bool operator==(const VorlEntry&) const = default;
};

// JSON forms with the API's keys, in declaration order.
nlohmann::ordered_json ToJSON(const PollStatus& s);
nlohmann::ordered_json ToJSON(const TunnelInfo& t);
nlohmann::ordered_json ToJSON(const PortEntry& p);
nlohmann::ordered_json ToJSON(const VorlEntry& v);
nlohmann::ordered_json ToJSON(const std::vector<VorlEntry>& list);
/// Decodes a list of VorlEntry (the reader side, `vorl status`); throws
/// nlohmann::json::exception on a wrong shape.
std::vector<VorlEntry> VorlEntriesFromJSON(const nlohmann::json& j);

class State {
 public:
  void RecordPollSuccess(const std::string& server, int count, std::chrono::milliseconds duration);
  void RecordPollError(const std::string& server, const std::string& error,
                       std::chrono::milliseconds duration);
  std::vector<PollStatus> GetPollStatus() const;

  /// Replaces the server's answer, re-maps its vorl ids and stops the
  /// tunnels of its listed vorls whose port is no longer listed. Tunnels of
  /// vorls the answer does not list at all stay.
  void UpdateVorls(const std::string& server, const std::vector<api::VorlWithPorts>& list);
  std::vector<VorlEntry> GetVorls() const;

  void SetTunnel(const std::string& vorlID, const std::string& vorlName, int remotePort, int localPort,
                 std::function<void()> cancel);
  /// Stops and forgets the tunnel; false when there is none.
  bool RemoveTunnel(const std::string& vorlID, int remotePort);
  /// A copy without its cancel function.
  std::optional<TunnelState> GetTunnel(const std::string& vorlID, int remotePort) const;
  /// Whether any tunnel of the vorl is registered.
  bool HasTunnels(const std::string& vorlID) const;
  std::optional<std::string> GetVorlServer(const std::string& vorlID) const;
  void StopAllTunnels();

 private:
  using TunnelKey = std::pair<std::string, int>;  // vorl id, remote port
  mutable std::mutex mu_;
  std::map<std::string, std::vector<api::VorlWithPorts>> vorls_;
  std::map<TunnelKey, TunnelState> tunnels_;
  std::map<std::string, std::string> vorlServers_;
  std::map<std::string, PollStatus> pollStatus_;
};

/// One cached SSH master per vorl, shared by all of that vorl's tunnels.
struct SSHEntry {
  std::shared_ptr<Master> client;
  std::string platform;  // the platform host it was opened to
};

class SSHManager {
 public:
  std::optional<SSHEntry> Get(const std::string& vorlID) const;
  void Put(const std::string& vorlID, SSHEntry entry);
  /// Forgets the entry without closing its master.
  void Remove(const std::string& vorlID);
  /// Closes every master and empties the cache.
  void CloseAll();

 private:
  mutable std::mutex mu_;
  std::map<std::string, SSHEntry> clients_;
};

}  // namespace vorl::daemon
