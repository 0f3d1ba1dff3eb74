// A run's progress as JSON lines for machines: one object per line on a
// file descriptor (standard output), written whole with one write each.
//
//   {"type":"plan","flow":"install","steps":[{"id":"deps","label":"System
//   dependencies","group":"System"},...]}
//   {"type":"started","id":"deps","label":"System dependencies"}
//   {"type":"finished","id":"deps","label":"System dependencies","seconds":12.5}
//   {"type":"skipped","id":"node","label":"Node.js","reason":"already completed"}
//   {"type":"warning","message":"..."}
//   {"type":"failed","id":"profile","label":"Incus profile","error":"..."}
//   {"type":"done","ok":true,"seconds":312.4,"summary":{...}}   (ok false with "error" after a failure)
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "provision/runner.h"

namespace vorl::provision {

class JsonEvents {
 public:
  explicit JsonEvents(int fd, std::string_view flow) : fd_(fd), flow_(flow) {}

  /// The hooks for RunOptions::events.
  Events Hooks();
  void Warning(std::string_view message) const;
  /// The last line: the outcome, with `summary` (an object) on success.
  void Done(bool ok, std::chrono::nanoseconds took, const nlohmann::ordered_json& summary,
            std::string_view error = "") const;

 private:
  void emit(const nlohmann::ordered_json& j) const;
  int fd_;
  std::string flow_;
};

std::string_view FlowName(Flow f);

}  // namespace vorl::provision
