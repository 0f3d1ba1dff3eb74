/*
 * Reports a run's progress as JSON, one object per line on a file descriptor. Hooks() returns
 * closures that each build an object from a runner callback and hand it to emit(), while Warning()
 * and Done() call emit() directly. The closures hold a pointer to this JsonEvents, so it must
 * outlive the Events it returned and stay at the same address.
 */
#include "provision/events.h"

#include <unistd.h>

#include <cerrno>

#include "core/strings.h"

namespace vorl::provision {

namespace {

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

nlohmann::ordered_json step(const Decision& d) {
  nlohmann::ordered_json j;
  j["id"] = d.step->id;
  j["label"] = d.label;
  return j;
}

}  // namespace

std::string_view FlowName(Flow f) {
  switch (f) {
    case Flow::Install:
      return "install";
    case Flow::CIRunner:
      return "ci-runner";
    case Flow::Update:
      return "update";
  }
  return "install";
}

// Without indentation dump() gives a single line, and line breaks inside strings are escaped, so
// the added newline is what ends an event.
void JsonEvents::emit(const nlohmann::ordered_json& j) const {
  // Bytes that are not UTF-8 (a host's output in an error) become U+FFFD.
  const std::string line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    // A write may take only part of the line: if 40 of 100 bytes went out, the next pass sends the
    // remaining 60.
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a reader that went away takes no more events
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

Events JsonEvents::Hooks() {
  Events e;
  e.plan = [this](const std::vector<Decision>& decisions) {
    nlohmann::ordered_json j;
    j["type"] = "plan";
    j["flow"] = flow_;
    j["steps"] = nlohmann::ordered_json::array();
    for (const auto& d : decisions) {
      auto s = step(d);
      s["group"] = d.step->group;
      j["steps"].push_back(std::move(s));
    }
    emit(j);
  };
  e.started = [this](const Decision& d) {
    nlohmann::ordered_json j{{"type", "started"}};
    // Merged in after "type", since the ordered object keeps insertion order and readers see the
    // type first.
    j.update(step(d));
    emit(j);
  };
  e.finished = [this](const Decision& d, std::chrono::nanoseconds took) {
    nlohmann::ordered_json j{{"type", "finished"}};
    j.update(step(d));
    j["seconds"] = seconds(took);
    emit(j);
  };
  e.skipped = [this](const Decision& d, const std::string& reason) {
    nlohmann::ordered_json j{{"type", "skipped"}};
    j.update(step(d));
    j["reason"] = reason;
    emit(j);
  };
  e.failed = [this](const Decision& d, const core::Error& err) {
    nlohmann::ordered_json j{{"type", "failed"}};
    j.update(step(d));
    j["error"] = err.message();
    emit(j);
  };
  return e;
}

void JsonEvents::Warning(std::string_view message) const {
  emit(nlohmann::ordered_json{{"type", "warning"}, {"message", std::string(message)}});
}

void JsonEvents::Done(bool ok, std::chrono::nanoseconds took, const nlohmann::ordered_json& summary,
                      std::string_view error) const {
  nlohmann::ordered_json j{{"type", "done"}, {"ok", ok}, {"seconds", seconds(took)}};
  // The line carries either the summary or the error, never both; on failure the summary argument
  // is ignored.
  if (ok)
    j["summary"] = summary;
  else
    j["error"] = std::string(error);
  emit(j);
}

}  // namespace vorl::provision
