/*
 * Turns vorl listings and daemon entries into completion words and filters out what must not reach
 * a shell. The functions do no input or output: callers fetch the data and pass it in.
 * CopyPathWords runs its own results through Offerable, whereas VorlNames, DaemonPorts and Editors
 * return raw words that the caller must filter.
 */
#include "cmd/completion_candidates.h"

#include <algorithm>

namespace vorl::cmd::complete {

namespace {

// Characters a shell would read as syntax when the word lands unquoted on
// the command line (bash inserts candidates as they are).
constexpr std::string_view kShellSyntax = "'\"`$\\;&|<>()*?[]{}!#";

// The unsigned type matters: where char is signed, UTF-8 bytes would be negative and fail the c <=
// ' ' test, rejecting every non-ASCII name.
bool offerable(std::string_view w) {
  if (w.empty()) return false;
  for (unsigned char c : w)
    if (c <= ' ' || c == 0x7f || kShellSyntax.find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

}  // namespace

std::vector<std::string> Offerable(std::vector<std::string> words, std::string_view prefix) {
  std::erase_if(words, [&](const std::string& w) { return !offerable(w) || !w.starts_with(prefix); });
  // unique removes only neighbouring duplicates, so sorting has to come first.
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

std::vector<std::string> VorlNames(const std::vector<api::Vorl>& vorls) {
  std::vector<std::string> out;
  out.reserve(vorls.size());
  for (const auto& v : vorls) out.push_back(v.Name);
  return out;
}

bool CopyWordIsSettled(std::string_view word) {
  if (word.starts_with("/") || word.starts_with(".") || word.starts_with("~")) return true;
  const size_t colon = word.find(':');
  const size_t slash = word.find('/');
  return colon != std::string_view::npos || slash != std::string_view::npos;
}

std::vector<std::string> CopyPathWords(const std::vector<std::string>& names, std::string_view word) {
  if (CopyWordIsSettled(word)) return {};
  std::vector<std::string> out;
  // With names "web" and "x", the word "w" gives "web:"; the colon is not in kShellSyntax, so the
  // final filter keeps it.
  for (const auto& n : names)
    if (n.size() >= 2 && offerable(n)) out.push_back(n + ":");
  return Offerable(std::move(out), word);
}

std::vector<std::string> DaemonPorts(const std::vector<daemon::VorlEntry>& entries, std::string_view vorl,
                                     std::string_view server) {
  std::vector<std::string> out;
  if (vorl.empty()) return out;
  for (const auto& e : entries) {
    if (!server.empty() && e.Server != server) continue;
    const bool named = e.VorlName == vorl || e.VorlID == vorl || (e.DisplayName && *e.DisplayName == vorl);
    if (!named) continue;
    for (const auto& p : e.Ports) {
      std::string port = std::to_string(p.Port);
      // A linear search drops repeats while keeping the order of first appearance.
      if (std::find(out.begin(), out.end(), port) == out.end()) out.push_back(std::move(port));
    }
  }
  return out;
}

std::vector<std::string> Editors() { return {"vscode", "zed"}; }

}  // namespace vorl::cmd::complete
