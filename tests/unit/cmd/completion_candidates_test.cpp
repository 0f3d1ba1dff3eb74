// The words `vorl __complete` offers: what may reach a shell, vorl names for
// cp, and the daemon's ports of one vorl.
#include "cmd/completion_candidates.h"

#include <gtest/gtest.h>

namespace vorl::cmd::complete {
namespace {

using Words = std::vector<std::string>;

TEST(CompletionCandidates, OfferableKeepsOnlyPlainWordsWithThePrefix) {
  struct Case {
    const char* name;
    Words in;
    std::string prefix;
    Words want;
  };
  const Case cases[] = {
      {"sorted, duplicates dropped", {"web", "api", "web"}, "", {"api", "web"}},
      {"prefix", {"api-1", "app", "web"}, "ap", {"api-1", "app"}},
      {"prefix is case-sensitive", {"Api", "api"}, "a", {"api"}},
      {"empty word", {"", "a"}, "", {"a"}},
      {"space would split into two candidates", {"my vorl", "ok"}, "", {"ok"}},
      {"newline would add a line", {"evil\nrm", "ok"}, "", {"ok"}},
      {"escape would reach the terminal", {"x\x1b]0;t\a", "ok"}, "", {"ok"}},
      {"tab and DEL", {"a\tb", "c\x7f", "ok"}, "", {"ok"}},
      {"shell syntax would run as code on the command line",
       {"$(touch x)", "`id`", "a;b", "a|b", "a&b", "a>b", "it's", "a\"b", "back\\slash", "g*", "h?", "[x]",
        "{a,b}", "!1", "#c", "ok"},
       "",
       {"ok"}},
      {"host names, ports and user@ stay",
       {"vorl.example.com:8443", "root@10.0.0.1", "a_b.c-d+e,f=g%h~i/j"},
       "",
       {"a_b.c-d+e,f=g%h~i/j", "root@10.0.0.1", "vorl.example.com:8443"}},
      {"non-ASCII names stay", {"caf\xc3\xa9"}, "caf", {"caf\xc3\xa9"}},
      {"nothing matches", {"a", "b"}, "z", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Offerable(c.in, c.prefix), c.want) << c.name;
}

TEST(CompletionCandidates, CopyPathWordsOfferVorlPrefixesOnlyWhileANameIsTyped) {
  const Words names = {"webapp", "api", "x", "api"};
  struct Case {
    std::string word;
    Words want;
  };
  const Case cases[] = {
      {"", {"api:", "webapp:"}},  // one-letter "x:" would read as a local path
      {"w", {"webapp:"}},
      {"webapp", {"webapp:"}},
      {"webapp:", {}},  // already remote: the path part is not ours
      {"webapp:/home", {}},
      {"./w", {}},  // clearly local
      {"/w", {}},
      {"../w", {}},
      {"~/w", {}},
      {"dir/w", {}},
      {"q", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CopyPathWords(names, c.word), c.want) << c.word;
}

TEST(CompletionCandidates, DaemonPortsOfTheNamedVorl) {
  using daemon::VorlEntry;
  auto port = [](int n, std::string process) {
    return daemon::PortEntry{n, std::move(process), std::nullopt};
  };
  const std::vector<VorlEntry> entries = {
      {"id-1", "webapp", std::string("Web app"), "a.example", {port(3000, "node"), port(5432, "pg")}},
      {"id-2", "api", std::nullopt, "a.example", {port(8080, "go")}},
      {"id-3", "webapp", std::nullopt, "b.example", {port(9000, "py"), port(3000, "node")}},
  };
  struct Case {
    std::string vorl, server;
    Words want;
  };
  const Case cases[] = {
      {"api", "", {"8080"}},
      {"id-2", "", {"8080"}},                     // by id
      {"Web app", "", {"3000", "5432"}},          // by display name
      {"webapp", "", {"3000", "5432", "9000"}},   // same name on two servers, each port once
      {"webapp", "b.example", {"9000", "3000"}},  // --server narrows, daemon order kept
      {"api", "b.example", {}},
      {"web", "", {}},  // no prefix matching: the vorl word is complete
      {"", "", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DaemonPorts(entries, c.vorl, c.server), c.want) << c.vorl << "@" << c.server;
}

}  // namespace
}  // namespace vorl::cmd::complete
