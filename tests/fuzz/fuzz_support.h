// Helpers shared by the fuzz targets: reporting a broken property, and the
// occasional run of a real program (ssh -G, sh) on an input.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/gofmt.h"
#include "core/process.h"

namespace vorl::fuzz {

/// Reports a broken property and aborts, so libFuzzer keeps the input as a
/// crash artefact.
template <class... Args>
[[noreturn]] void Fail(fmt::format_string<Args...> f, Args&&... args) {
  std::fprintf(stderr, "property broken: %s\n", fmt::format(f, std::forward<Args>(args)...).c_str());
  std::abort();
}

/// True for about one input in VORL_FUZZ_EXEC_EVERY (default 50): running a
/// program costs milliseconds, the fuzzer's other checks microseconds. The
/// choice depends only on the input, so a saved crash reproduces.
inline bool Sampled(std::string_view data) {
  static const size_t every = [] {
    const char* v = std::getenv("VORL_FUZZ_EXEC_EVERY");
    long n = v ? std::strtol(v, nullptr, 10) : 50;
    return static_cast<size_t>(n > 0 ? n : 1);
  }();
  return std::hash<std::string_view>{}(data) % every == 0;
}

/// Runs a program to completion and returns its standard output and error
/// merged; failing to start it at all is a broken fuzz set-up.
inline core::RunResult RunProgram(std::vector<std::string> argv) {
  core::Command cmd;
  cmd.argv = std::move(argv);
  cmd.err = core::Stdio::Stdout();
  auto r = core::Run(core::Context::Background(), cmd);
  if (!r) Fail("running {}: {}", cmd.argv[0], r.error().message());
  return *r;
}

}  // namespace vorl::fuzz
