// The runner: executes a flow's table under the step printer, one step
// after another, with the resume decisions of table.h. It reads like the
// list of steps it runs; everything a step needs comes through its Env.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/output.h"
#include "installstate/installstate.h"
#include "provision/table.h"
#include "remote/logger.h"
#include "ssh/remote_runner.h"

namespace vorl::provision {

/// Sentinel: the run's context ended (Ctrl+C, a termination request) while
/// a step ran or before the next one started.
const core::Error& ErrInterrupted();

/// What a run reports as it goes (all optional): the printer's view for
/// machines.
struct Events {
  /// Once, before the first step: what the run will go through, in order.
  std::function<void(const std::vector<Decision>&)> plan;
  std::function<void(const Decision&)> started;
  std::function<void(const Decision&, std::chrono::nanoseconds)> finished;
  std::function<void(const Decision&, const std::string& reason)> skipped;
  std::function<void(const Decision&, const core::Error&)> failed;
};

struct RunOptions {
  Flow flow = Flow::Install;
  /// The resumable state (null for a flow without one): completed steps are
  /// skipped as the table decides, each step that succeeds is recorded and
  /// the state saved at once with `save`.
  installstate::InstallState* state = nullptr;
  core::Status (*save)(const installstate::InstallState&) = nullptr;
  bool verbose = false;
  /// Print nothing (events only): the machine-readable mode.
  bool quiet = false;
  Events events{};
};

/// What happened, for the caller's summary and error text.
struct RunReport {
  std::string failedId;     ///< the id of the step that failed or was interrupted
  std::string failedLabel;  ///< its label
  bool interrupted = false;
  /// The failed step's block was undone (every earlier row of it).
  bool undone = false;
};

/// Runs every applicable step of the flow's table in order. The first
/// failure ends the run with that step's error (unchanged), and a run whose
/// context ends fails with ErrInterrupted; either way the failed step is not
/// recorded and the state keeps what completed.
core::Status Run(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                 core::Output& out, Inputs& in, const RunOptions& o, RunReport* report = nullptr);
/// The same for a given table (tests run a flow's table with other step
/// functions); `o.flow` is not read.
core::Status RunTable(const Table& table, const core::Context& ctx, const ssh::RemoteRunner& r,
                      const remote::Logger& log, core::Output& out, Inputs& in, const RunOptions& o,
                      RunReport* report = nullptr);

}  // namespace vorl::provision
