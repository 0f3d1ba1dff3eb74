#include "provision/runner.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "ui/progress.h"

namespace vorl::provision {

const core::Error& ErrInterrupted() {
  static const core::Error e = core::Error::Sentinel("interrupted");
  return e;
}

core::Status Run(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                 core::Output& out, Inputs& in, const RunOptions& o, RunReport* report) {
  return RunTable(TableOf(o.flow), ctx, r, log, out, in, o, report);
}

core::Status RunTable(const Table& table, const core::Context& ctx, const ssh::RemoteRunner& r,
                      const remote::Logger& log, core::Output& out, Inputs& in, const RunOptions& o,
                      RunReport* report) {
  const auto decisions = Decide(table, in, o.state);
  ui::Progress progress = ui::NewProgress(log.Path(), o.verbose, out);
  Env env{ctx, r, log, [&log](std::string_view line) { log.Output(line); }, in, out};
  RunReport local;
  RunReport& rep = report ? *report : local;
  if (o.events.plan) o.events.plan(decisions);

  auto record = [&](const Decision& d) {
    if (!o.state || d.step->noState) return;
    o.state->MarkCompleted(d.label, AnswerFingerprint(*d.step, in));
    SaveAnswers(in, *o.state);
    if (o.save) (void)o.save(*o.state);  // a lost save only costs a re-run of the step
  };
  // A row of a block failed: the block's rows before it are undone, last
  // first, and forgotten, and so is the failed row itself when its undo is
  // safe whatever it got to (undoIfFailed). Undoing runs to its end even
  // after an interrupt.
  auto undoBlock = [&](const Decision& failed) -> std::string {
    if (failed.step->block.empty()) return "";
    std::vector<const Decision*> done;
    for (const Decision& d : decisions) {
      if (&d == &failed) {
        if (d.step->undoIfFailed) done.push_back(&d);
        break;
      }
      if (d.step->block == failed.step->block) done.push_back(&d);
    }
    std::string note;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      const Decision& d = **it;
      if (d.step->undo) {
        Env undoEnv{core::Context::Background(), r, log, env.onLine, in, out};
        if (auto st = d.step->undo(undoEnv); !st) {
          note = fmt::format("; undoing {:?} failed too: {}", d.label, st.error().message());
          return note;  // what is still in place stays recorded
        }
      }
      if (o.state) o.state->Unmark(d.label);
    }
    if (o.state && o.save) (void)o.save(*o.state);
    if (!done.empty()) {
      rep.undone = true;
      note = done.size() == 1 ? fmt::format("; {:?} was undone", done.front()->label)
                              : fmt::format("; {:?} and the steps after it were undone", done.front()->label);
    }
    return note;
  };
  auto interrupted = [&](const Decision& d) {
    rep.failedId = d.step->id;
    rep.failedLabel = d.label;
    rep.interrupted = true;
    const std::string undone = undoBlock(d);
    return core::Fail(core::Errorf(ErrInterrupted(), "interrupted during {:?}{}", d.label, undone));
  };

  // A test aid: the step with this id fails once its work is done, as if
  // the connection dropped just before it could be recorded.
  const char* failAfter = std::getenv("VORL_TEST_FAIL_STEP");
  std::string group;
  for (const Decision& d : decisions) {
    if (ctx.Done()) return interrupted(d);
    if (d.step->group != group) {
      group = d.step->group;
      if (!o.quiet) progress.StartGroup(group);
    }
    auto skip = [&](const std::string& reason) {
      if (!o.quiet) progress.SkipStep(d.label, reason);
      if (o.events.skipped) o.events.skipped(d, reason);
    };
    if (d.action == Action::SkipCompleted) {
      skip("already completed");
      continue;
    }
    if (d.step->skipIf) {
      if (auto reason = d.step->skipIf(env)) {
        if (ctx.Done()) return interrupted(d);
        skip(*reason);
        record(d);
        continue;
      }
    }
    if (o.events.started) o.events.started(d);
    const auto start = std::chrono::steady_clock::now();
    auto action = [&]() -> core::Status {
      VORL_CHECK(d.step->run(env));
      if (failAfter && d.step->id == failAfter)
        return core::Fail(core::NewError("{}: injected failure (VORL_TEST_FAIL_STEP)", d.step->id));
      return {};
    };
    core::Status st;
    if (o.quiet)
      st = action();
    else if (d.step->printsWhileRunning) {
      // The step prints while it runs, so its line is not animated.
      ui::Progress plain(log.Path(), o.verbose, out, false);
      st = plain.RunStep(d.label, action);
    } else {
      st = progress.RunStep(d.label, action);
    }
    if (!st) {
      if (ctx.Done()) {
        if (o.events.failed) o.events.failed(d, ErrInterrupted());
        return interrupted(d);
      }
      rep.failedId = d.step->id;
      rep.failedLabel = d.label;
      if (o.events.failed) o.events.failed(d, st.error());
      if (const std::string undone = undoBlock(d); !undone.empty())
        return core::Fail(core::Errorf(st.error(), "{}{}", st.error().message(), undone));
      return st;
    }
    if (o.events.finished) o.events.finished(d, std::chrono::steady_clock::now() - start);
    record(d);
  }
  return {};
}

}  // namespace vorl::provision
