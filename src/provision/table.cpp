/*
 * Turns a step table and the current answers into run-or-skip decisions, and moves answers between
 * Inputs and the saved state. Decide filters the rows through Applicable, then compares the
 * fingerprint stored for a completed step with a fresh one from AnswerFingerprint. Labels key the
 * saved state while ids link rows to each other, so changing either alters what a resumed run
 * does. AdoptLegacyState fills in missing fingerprints from the saved answers and has to come
 * before SaveAnswers overwrites those.
 */
#include "provision/table.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core/hash.h"
#include "core/strings.h"

namespace vorl::provision {

// Keeps a value out of fingerprints and makes its consumers run on each attempt. A new secret
// Answer has to be listed here, because the default branch treats it as an ordinary answer.
bool IsSecret(Answer a) {
  switch (a) {
    case Answer::VorlPassword:
    case Answer::AppSecret:
    case Answer::SessionPassword:
    case Answer::RunnerToken:
      return true;
    default:
      return false;
  }
}

std::string Inputs::AnswerText(Answer a) const {
  switch (a) {
    case Answer::Mode:
      return std::string(steps::ModeName(mode));
    case Answer::Hostname:
      return cfg.NewHostname;
    case Answer::Domain:
      return cfg.Domain;
    case Answer::AdminUser:
      return cfg.AdminGitHubUser;
    case Answer::BaseImage: {
      // Order counts: aliases a,b and b,a give different texts and so different fingerprints.
      std::vector<std::string> aliases;
      for (const auto& img : cfg.BaseImages) aliases.push_back(img.Alias);
      return core::Join(aliases, ",");
    }
    case Answer::Release:
      return release.Tag;
    case Answer::App:
      return cfg.GitHubAppID + "/" + cfg.GitHubAppClientID;
    case Answer::PlatformHost:
      return cfg.PlatformHost;
    case Answer::RunnerRepo:
      return runnerRepo;
    default:
      return "";
  }
}

std::string AnswerFingerprint(const Step& s, const Inputs& in) {
  std::string text;
  for (Answer a : s.consumes) {
    if (IsSecret(a) || a == Answer::ImageFingerprints) continue;
    text += fmt::format("{}={}\n", static_cast<int>(a), in.AnswerText(a));
  }
  if (text.empty()) return "";
  // Short enough to read in the file, long enough never to collide.
  return core::Sha256Hex(text).substr(0, 16);
}

std::vector<const Step*> Applicable(const Table& t, const Inputs& in) {
  std::vector<const Step*> rows;
  for (const auto& s : t) {
    if (!(s.modes & Bit(in.mode))) continue;
    if (s.when && !s.when(in)) continue;
    // Points into `t`, so the table must outlive the returned rows and the decisions built from
    // them.
    rows.push_back(&s);
  }
  return rows;
}

namespace {

bool consumesSecret(const Step& s) { return std::any_of(s.consumes.begin(), s.consumes.end(), IsSecret); }

}  // namespace

std::vector<Decision> Decide(const Table& t, const Inputs& in, const installstate::InstallState* state) {
  std::vector<Decision> out;
  for (const Step* s : Applicable(t, in)) {
    Decision d{s, s->Label(in), Action::Run, ""};
    if (state && !s->noState && state->IsCompleted(d.label)) {
      d.action = Action::SkipCompleted;
      if (consumesSecret(*s)) {
        d.action = Action::Run;
        d.why = "secret";
      } else if (const std::string fp = AnswerFingerprint(*s, in); !fp.empty()) {
        auto it = state->StepAnswers.find(d.label);
        // A completed step without a stored fingerprint counts as changed and runs again.
        if (it == state->StepAnswers.end() || it->second != fp) {
          d.action = Action::Run;
          d.why = "answers changed";
        }
      }
    }
    out.push_back(std::move(d));
  }
  // A step that corrects an earlier step's work runs again after it.
  std::set<std::string> running;
  // One forward pass is enough because a row joins `running` before later rows look for it; ids in
  // `after` must belong to earlier rows.
  for (auto& d : out) {
    if (d.action == Action::SkipCompleted)
      for (const auto& id : d.step->after)
        if (running.contains(id)) {
          d.action = Action::Run;
          d.why = "follows " + id;
        }
    if (d.action == Action::Run) running.insert(d.step->id);
  }
  // A step that provides a value to a step that runs must run before it:
  // walk backwards so that chains of providers are followed too.
  std::set<Answer> needed;
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    if (it->action == Action::SkipCompleted)
      for (Answer a : it->step->provides)
        if (needed.contains(a)) {
          // With env set to run for its secrets, ImageFingerprints is needed, so a completed
          // images row is switched back to Run here and its own needs join the set.
          it->action = Action::Run;
          it->why = "feeds a later step";
        }
    if (it->action == Action::Run)
      for (Answer a : it->step->consumes) needed.insert(a);
  }
  return out;
}

void SaveAnswers(const Inputs& in, installstate::InstallState& state) {
  auto& c = state.Config;
  const auto& a = in.cfg;
  c.Mode = std::string(steps::ModeName(in.mode));
  c.GitHubAppID = a.GitHubAppID;
  c.GitHubAppClientID = a.GitHubAppClientID;
  c.AdminGitHubUser = a.AdminGitHubUser;
  c.PlatformHost = a.PlatformHost;
  c.BaseImageAlias = a.BaseImages.empty() ? "" : a.BaseImages.front().Alias;
  // Fields of the other kind of install keep whatever the state already held.
  if (in.mode == steps::Mode::CI) {
    c.RunnerRepo = in.runnerRepo;
  } else {
    c.Domain = a.Domain;
    c.TailscaleFQDN = a.TailscaleFQDN;
    c.OAuthRedirectURL = a.OAuthRedirectURL;
    c.NewHostname = a.NewHostname;
  }
  if (!in.release.Tag.empty()) state.ReleaseTag = in.release.Tag;
}

bool HealthReportsVersion(std::string_view body, std::string_view version) {
  // With exceptions off, malformed JSON comes back as a discarded value instead of throwing.
  auto j = nlohmann::json::parse(core::TrimSpace(body), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto d = j.find("data");
  if (d == j.end() || !d->is_object()) return false;
  auto st = d->find("status");
  auto v = d->find("version");
  return st != d->end() && st->is_string() && *st == "ok" && v != d->end() && v->is_string() &&
         v->get<std::string>() == version;
}

Inputs InputsFromSaved(const installstate::InstallState& state, steps::Mode mode,
                       const std::string& sshUser) {
  Inputs in;
  in.mode = mode;
  const auto& c = state.Config;
  in.cfg.Mode = std::string(steps::ModeName(mode));
  in.cfg.Domain = c.Domain;
  in.cfg.TailscaleFQDN = c.TailscaleFQDN;
  in.cfg.GitHubAppID = c.GitHubAppID;
  in.cfg.GitHubAppClientID = c.GitHubAppClientID;
  in.cfg.AdminGitHubUser = c.AdminGitHubUser;
  in.cfg.OAuthRedirectURL = c.OAuthRedirectURL;
  in.cfg.PlatformHost = c.PlatformHost;
  in.cfg.NewHostname = c.NewHostname;
  if (!c.BaseImageAlias.empty())
    in.cfg.BaseImages.push_back(remote::IncusBaseImage{.Alias = c.BaseImageAlias});
  in.release.Tag = state.ReleaseTag;
  in.runnerRepo = c.RunnerRepo;
  in.sshUser = sshUser;
  return in;
}

void AdoptLegacyState(const Table& t, installstate::InstallState& state, steps::Mode mode,
                      const std::string& sshUser) {
  if (state.CompletedSteps.empty()) return;
  // Labels can depend on the SSH user, so `sshUser` is filled in before a label is looked up.
  const Inputs was = InputsFromSaved(state, mode, sshUser);
  for (const auto& s : t) {
    const std::string label = s.Label(was);
    if (!state.IsCompleted(label) || state.StepAnswers.contains(label)) continue;
    if (const std::string fp = AnswerFingerprint(s, was); !fp.empty()) state.StepAnswers[label] = fp;
  }
}

}  // namespace vorl::provision
