/*
 * Copies files between the local machine and a vorl in either direction. buildPushList or
 * buildPullList flattens the sources into transferFile entries, findConflicts looks for
 * destinations that exist, and moveFile or pushBatch moves the bytes. copyModel drives these as a
 * state machine: status_ names the state, stepFor turns it into one background command, and Update
 * takes that command's message, stores its result and picks the next state. Steps work on copies,
 * so only the model itself changes files_ and currentIndex_. A resumed model must have its state
 * set before Init runs.
 */
#include "cmd/cp_model.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

#include "core/fs.h"
#include "core/gofmt.h"
#include "core/strings.h"
#include "ui/palette.h"

namespace vorl::cmd {

using transfer::Basename;
using transfer::FormatSize;

// ---- building the transfer list ---------------------------------------------

core::Result<std::vector<transferFile>> buildPushList(const std::vector<transfer::ParsedPath>& sources,
                                                      const transfer::ParsedPath& dest, bool recursive,
                                                      std::vector<std::string>* warnings) {
  // The list is all or nothing: a missing source, or a directory without recursive, returns an
  // error and drops the entries gathered from earlier sources.
  std::vector<transferFile> out;
  for (const auto& src : sources) {
    const std::string abs = transfer::NormalizePath(src.Path);
    if (!transfer::Exists(abs)) return core::Fail(core::NewError("no such file or directory: {}", src.Path));
    if (transfer::IsDirectory(abs)) {
      if (!recursive)
        return core::Fail(core::NewError("{} is a directory. Use -r to copy recursively", src.Path));
      std::vector<transfer::SkippedEntry> skipped;
      // Entries left out by the enumeration do not fail the push; they come back in skipped and
      // become warnings if the caller passed a vector. A failure of the enumeration itself ends
      // the whole build.
      auto rel = VORL_TRY_CTX(transfer::EnumerateDirectory(abs, &skipped), "enumerating directory");
      if (warnings)
        for (const auto& sk : skipped)
          warnings->push_back(fmt::format("skipped {}: {}", core::JoinPath({abs, sk.path}), sk.reason));
      std::string destDir = dest.Path;
      // The directory keeps its own name below the destination, with or without a trailing slash:
      // pushing /home/u/proj to /app or /app/ gives the remote root /app/proj.
      if (!destDir.ends_with('/')) destDir += '/';
      // The absolute form names the directory even when typed as "." or "..".
      const std::string remoteRoot = destDir + Basename(abs);
      for (const auto& r : rel) {
        // The root directory already ends in a slash, so it is joined without another: etc/hosts
        // gives /etc/hosts, not //etc/hosts.
        std::string local = abs == "/" ? "/" + r : abs + "/" + r;
        out.push_back({local, transfer::JoinRemotePath(remoteRoot, r), transfer::FileSize(local),
                       transfer::FileMode(local)});
      }
      continue;
    }
    // Only a trailing slash marks the destination as a directory here, as the vorl is not asked:
    // a.txt sent to /app/ becomes /app/a.txt, while /app is taken as the file's full new name.
    std::string remote = dest.Path.ends_with('/') ? dest.Path + Basename(abs) : dest.Path;
    out.push_back({abs, std::move(remote), transfer::FileSize(abs), transfer::FileMode(abs)});
  }
  return out;
}

namespace {

// One recursive pull's walk: where it started and the directories, as the
// server names them, that it is inside.
struct remoteWalk {
  // The references point at the caller's objects, so a walk must not outlive the
  // walkRemoteDirectory call that builds it. One instance serves every recursion level, which
  // keeps out and inside common to the whole tree.
  api::Client& client;
  const std::string& vorlID;
  const std::string& top;
  std::vector<transferFile>& out;
  std::vector<std::string> inside{};
};

// Lists one directory with one request, adds its files to w.out and recurses into its
// subdirectories. dir is the remote path, while relBase is the matching path below localRoot and
// grows by one name per level. After an error w.out and w.inside stay half filled, so the walk has
// to be abandoned.
core::Status walkRemote(remoteWalk& w, const std::string& dir, const std::string& relBase,
                        const std::string& localRoot, int depth) {
  // Tested before the request, so going too deep costs no further listing. The source directory
  // has depth 0; depth 128 is still listed and 129 is refused. This also ends loops that the name
  // check below cannot see, for example when FullPath is empty and each round only makes dir
  // longer.
  if (depth > kMaxPullDepth)
    return core::Fail(core::NewError("refusing to copy below {}: directories nested more than {} levels deep",
                                     w.top, kMaxPullDepth));
  auto listing = VORL_TRY(w.client.ListDirectory(w.vorlID, dir));
  // The server's own name for the directory tells a link back up (a
  // listing that contains itself) from a new directory.
  std::string self(core::TrimRight(listing.FullPath.empty() ? dir : listing.FullPath, "/"));
  // Trimming turns the root's / into an empty string; it is put back so that the root has a name
  // to compare and to show.
  if (self.empty()) self = "/";
  if (std::find(w.inside.begin(), w.inside.end(), self) != w.inside.end())
    return core::Fail(core::NewError(
        "refusing to copy {}: it leads back to {}, a directory being copied already", dir, self));
  // inside works as a stack for the current branch: the name goes on before the entries are
  // visited and comes off after them. Only ancestors are therefore refused; a directory reached
  // through two siblings is copied to both places.
  w.inside.push_back(self);
  for (const auto& e : listing.Entries) {
    // Names come from the server and become local paths: one that is not a
    // plain single name could write outside the destination.
    if (e.Name.empty() || e.Name == "." || e.Name == ".." || e.Name.find('/') != std::string::npos ||
        e.Name.find('\0') != std::string::npos)
      return core::Fail(
          core::NewError("refusing unsafe file name {} in remote directory {}", core::Quote(e.Name), dir));
    const std::string remote = transfer::JoinRemotePath(dir, e.Name);
    if (e.Type == "file") {
      // A size missing from the listing becomes 0, meaning unknown. The mode stays empty because
      // moveFile takes it from the pulled file. Entries that are neither file nor directory match
      // no branch and are left out without a message.
      w.out.push_back({remote, core::JoinPath({localRoot, relBase, e.Name}), e.Size.value_or(0), ""});
    } else if (e.Type == "directory") {
      VORL_CHECK(walkRemote(w, remote, relBase + "/" + e.Name, localRoot, depth + 1));
    }
  }
  w.inside.pop_back();
  return core::Ok();
}

}  // namespace

core::Status walkRemoteDirectory(api::Client& client, const std::string& vorlID, const std::string& dir,
                                 const std::string& relBase, const std::string& localRoot,
                                 std::vector<transferFile>& out) {
  remoteWalk w{.client = client, .vorlID = vorlID, .top = dir, .out = out};
  return walkRemote(w, dir, relBase, localRoot, 0);
}

core::Result<std::vector<transferFile>> buildPullList(api::Client& client, const std::string& vorlID,
                                                      const std::vector<transfer::ParsedPath>& sources,
                                                      const transfer::ParsedPath& dest, bool recursive) {
  std::vector<transferFile> out;
  const std::string localDest = transfer::NormalizePath(dest.Path);
  for (const auto& src : sources) {
    // Two outcomes are kept apart: a failed request returns its own error through VORL_TRY, while
    // an answer without a value means that the path does not exist.
    auto info = VORL_TRY(client.CheckFileExists(vorlID, src.Path));
    if (!info) return core::Fail(core::NewError("no such file or directory: {}", src.Path));
    if (info->FileType == "directory") {
      if (!recursive)
        return core::Fail(core::NewError("{} is a directory. Use -r to copy recursively", src.Path));
      // relBase starts as the source's own name, so for the source /srv/app the file
      // /srv/app/src/a.c lands at app/src/a.c below the local destination.
      VORL_CHECK(walkRemoteDirectory(client, vorlID, src.Path, Basename(src.Path), localDest, out));
      continue;
    }
    std::string local = localDest;
    // An existing local directory receives the file under its own name even without a trailing
    // slash, and a trailing slash has that effect even if the directory does not exist yet.
    // Otherwise the destination is the file's new name.
    if (transfer::IsDirectory(local) || dest.Path.ends_with('/'))
      local = core::JoinPath({local, Basename(src.Path)});
    out.push_back({src.Path, std::move(local), 0, ""});
  }
  return out;
}

std::vector<std::string> findConflicts(api::Client& client, const std::string& vorlID,
                                       const transfer::TransferDirection& direction,
                                       const std::vector<transferFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    bool exists = false;
    if (direction == transfer::kPush) {
      auto r = client.CheckFileExists(vorlID, f.destPath);
      // The order of the tests matters: r->has_value() may be read only once r is known to hold an
      // answer.
      exists = r && r->has_value();
    } else {
      exists = transfer::Exists(f.destPath);
    }
    if (exists) out.push_back(f.destPath);
  }
  return out;
}

core::Result<std::int64_t> moveFile(api::Client& client, const std::string& vorlID,
                                    const transfer::TransferDirection& direction, const transferFile& f) {
  if (direction == transfer::kPush) {
    auto content = transfer::ReadFile(f.sourcePath);
    if (!content)
      return core::Fail(
          core::Errorf(content.error(), "reading {}: {}", f.sourcePath, content.error().message()));
    // Taken before the content is moved into the PushFile call, after which its size can no longer
    // be relied on.
    const auto size = static_cast<std::int64_t>(content->size());
    auto resp =
        VORL_TRY(client.PushFile(vorlID, f.destPath, std::move(*content), f.mode.empty() ? "0644" : f.mode));
    // A 2xx answer can still report that the file was not written (the path
    // is a directory, say); that must not count as transferred.
    for (const auto& r : resp.Results)
      if (!r.Success)
        return core::Fail(core::NewError("pushing {}: {}", f.destPath, r.Error.empty() ? "failed" : r.Error));
    // Catches an answer that counts a failure without listing the file in Results.
    if (resp.FilesFailed > 0) return core::Fail(core::NewError("pushing {}: failed", f.destPath));
    return size;
  }
  // The local file gets the mode that came with the content; f.mode plays no part in this
  // direction. Returning the bytes received gives the model real totals although a pull list may
  // hold sizes of 0.
  auto pulled = VORL_TRY(client.PullFile(vorlID, f.sourcePath));
  auto written =
      transfer::WriteFileWithMode(f.destPath, pulled.Content, transfer::ParseFileMode(pulled.Mode));
  if (!written)
    return core::Fail(core::Errorf(written.error(), "writing {}: {}", f.destPath, written.error().message()));
  return static_cast<std::int64_t>(pulled.Content.size());
}

std::size_t pushBatchSize(const std::vector<transferFile>& files, std::size_t first, std::size_t maxFiles) {
  std::size_t n = 0;
  std::int64_t bytes = 0;
  const std::size_t limit = std::min(maxFiles, kPushBatchFiles);
  for (std::size_t i = first; i < files.size() && n < limit; ++i, ++n) {
    const auto size = files[i].size;
    // Size 0 can mean unknown, so such a file never joins a batch. The total is tested before
    // adding: sixteen files of 64 KiB reach exactly 1 MiB and fit, and a seventeenth ends the
    // batch. Stopping instead of skipping ahead keeps the batch consecutive, which currentIndex_
    // depends on.
    if (size <= 0 || size > kPushBatchFileBytes || bytes + size > kPushBatchBytes) break;
    bytes += size;
  }
  // If the very first file breaks a rule, n is still 0; returning 1 makes the caller send that
  // file by itself, so the transfer moves on.
  return std::max<std::size_t>(n, 1);
}

// Reads and encodes every file before sending, so an unreadable one stops the batch with nothing
// written. The batch must not be empty, because the last check names its first file; stepFor
// passes two or more.
core::Result<std::int64_t> pushBatch(api::Client& client, const std::string& vorlID,
                                     const std::vector<transferFile>& batch) {
  std::vector<api::FilePayload> payload;
  payload.reserve(batch.size());
  std::int64_t total = 0;
  for (const auto& f : batch) {
    auto content = transfer::ReadFile(f.sourcePath);
    if (!content)
      return core::Fail(
          core::Errorf(content.error(), "reading {}: {}", f.sourcePath, content.error().message()));
    // Base64 turns each started group of 3 bytes into 4 characters: 4 bytes give (4 + 2) / 3 * 4 =
    // 8. EVP_EncodeBlock also writes a terminating zero, which lands on the string's own
    // terminator.
    std::string encoded((content->size() + 2) / 3 * 4, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                    reinterpret_cast<const unsigned char*>(content->data()),
                    static_cast<int>(content->size()));
    total += static_cast<std::int64_t>(content->size());
    payload.push_back({f.destPath, std::move(encoded), f.mode.empty() ? "0644" : f.mode});
  }
  auto resp = VORL_TRY(client.PushFiles(vorlID, payload));
  // A 2xx answer can still report files that were not written; each one
  // sent must be reported written.
  for (const auto& f : batch) {
    // Results are matched by path and not by position, so their order does not matter, but the
    // server has to repeat destPath exactly as it was sent.
    auto r = std::find_if(resp.Results.begin(), resp.Results.end(),
                          [&](const api::PushFileResult& x) { return x.Path == f.destPath; });
    if (r == resp.Results.end())
      return core::Fail(core::NewError("pushing {}: the server did not report it written", f.destPath));
    if (!r->Success)
      return core::Fail(core::NewError("pushing {}: {}", f.destPath, r->Error.empty() ? "failed" : r->Error));
  }
  if (resp.FilesFailed > 0) return core::Fail(core::NewError("pushing {}: failed", batch.front().destPath));
  return total;
}

// ---- the model ----------------------------------------------------------------

copyModel::copyModel(api::Client client, transfer::TransferDirection direction, std::string vorlText,
                     std::vector<transfer::ParsedPath> sources, transfer::ParsedPath dest, CopyOptions opts)
    : client_(std::move(client)),
      direction_(std::move(direction)),
      vorlID_(std::move(vorlText)),
      sources_(std::move(sources)),
      dest_(std::move(dest)),
      opts_(std::move(opts)),
      spinner_(tui::DotSpinner(), ui::AccentStyle()) {
  // opts_ has been moved into place by now, so the clock is called through the member and not the
  // moved-from parameter.
  lastUpdate_ = startTime_ = opts_.now();
}

// Sets the state and starts nothing; the step begins when the new program calls Init.
void copyModel::ResumeEnumerating(api::VorlDetail detail) {
  vorl_ = std::move(detail);
  vorlID_ = vorl_.ID;
  status_ = "enumerating";
}

// Update calls this too, when nothing has to be asked. It only resets the counters, so enterStatus
// or a new Init must follow to send the first file; files_ keeps the list built earlier.
void copyModel::BeginTransfer() {
  status_ = "transferring";
  currentIndex_ = 0;
  bytesTransferred_ = 0;
  lastUpdate_ = startTime_ = opts_.now();
}

tui::Cmds copyModel::Init() {
  tui::Cmds cmds;
  if (opts_.animate) cmds.push_back(spinner_.Tick());
  if (auto step = stepFor()) cmds.push_back(std::move(step));
  return cmds;
}

// The background step of the current state. It captures copies of what it
// needs: the program may end (q) while it runs, and then drops its message.
tui::Cmd copyModel::stepFor() const {
  // Shared ending of the steps that can fail: an error becomes cpErrMsg, and a value goes through
  // wrap into that step's own message.
  auto toMsg = [](auto&& result, auto wrap) -> tui::Msg {
    if (!result) return cpErrMsg{result.error()};
    return wrap(std::move(*result));
  };
  if (status_ == "resolving-vorl")
    return tui::Cmd([client = client_, text = vorlID_, toMsg]() mutable -> tui::Msg {
      return toMsg(client.ResolveVorl(text), [](api::Vorl v) { return cpResolvedMsg{std::move(v)}; });
    });
  if (status_ == "loading-vorl")
    return tui::Cmd([client = client_, id = vorlID_, toMsg]() mutable -> tui::Msg {
      return toMsg(client.GetVorl(id), [](api::VorlDetail d) { return cpLoadedMsg{std::move(d)}; });
    });
  if (status_ == "enumerating")
    return tui::Cmd([client = client_, id = vorlID_, dir = direction_, sources = sources_, dest = dest_,
                     recursive = opts_.recursive, toMsg]() mutable -> tui::Msg {
      std::vector<std::string> warnings;
      auto list = dir == transfer::kPush ? buildPushList(sources, dest, recursive, &warnings)
                                         : buildPullList(client, id, sources, dest, recursive);
      // wrap runs inside toMsg, before this function returns, so it may capture the local warnings
      // by reference. For a pull that list is empty.
      return toMsg(std::move(list), [&](std::vector<transferFile> f) {
        return cpEnumeratedMsg{std::move(f), std::move(warnings)};
      });
    });
  if (status_ == "checking-conflicts")
    return tui::Cmd([client = client_, id = vorlID_, dir = direction_, files = files_]() mutable -> tui::Msg {
      return cpConflictsMsg{findConflicts(client, id, dir, files)};
    });
  if (status_ == "transferring" && currentIndex_ < files_.size() && direction_ == transfer::kPush) {
    // The number of files already sent caps the batch, so with small files it doubles: one file at
    // index 0 and 1, two at 2, four at 4, and 64 from index 64 on. A result of 1 falls through to
    // the single-file step below, which pulls use as well.
    const std::size_t n = pushBatchSize(files_, currentIndex_, std::max<std::size_t>(currentIndex_, 1));
    if (n > 1) {
      std::vector<transferFile> batch(files_.begin() + static_cast<std::ptrdiff_t>(currentIndex_),
                                      files_.begin() + static_cast<std::ptrdiff_t>(currentIndex_ + n));
      return tui::Cmd(
          [client = client_, id = vorlID_, batch = std::move(batch), toMsg]() mutable -> tui::Msg {
            const std::size_t count = batch.size();
            return toMsg(pushBatch(client, id, batch), [count](std::int64_t bytes) {
              return cpFileTransferredMsg{bytes, count};
            });
          });
    }
  }
  if (status_ == "transferring" && currentIndex_ < files_.size())
    return tui::Cmd([client = client_, id = vorlID_, dir = direction_, file = files_[currentIndex_],
                     toMsg]() mutable -> tui::Msg {
      return toMsg(moveFile(client, id, dir, file), [](std::int64_t n) { return cpFileTransferredMsg{n}; });
    });
  // States that wait for an answer or have ended have no step; Init and enterStatus test for this
  // empty command and add nothing.
  return {};
}

tui::Cmds copyModel::fail(const std::string& message) {
  status_ = "error";
  errorMsg_ = message;
  return {tui::Quit()};
}

tui::Cmds copyModel::enterStatus() {
  tui::Cmds cmds;
  if (auto step = stepFor()) cmds.push_back(std::move(step));
  return cmds;
}

tui::Cmds copyModel::Update(const tui::Msg& msg) {
  // Every message moves this time, spinner ticks included, so the rate keeps changing during a
  // long file while View itself reads no clock.
  lastUpdate_ = opts_.now();
  if (auto* k = msg.As<tui::KeyMsg>()) {
    auto name = k->key.String();
    if (name == "q" || name == "ctrl+c") {
      status_ = "cancelled";
      return {tui::Quit()};
    }
    return {};
  }
  if (auto* m = msg.As<cpErrMsg>()) return fail(m->err.message());
  // A result counts only in the state that asked for it. In any other state it matches none of
  // these branches and reaches the spinner at the end, leaving the copy's state alone.
  if (auto* m = msg.As<cpResolvedMsg>(); m && status_ == "resolving-vorl") {
    vorlID_ = m->vorl.ID;
    status_ = "loading-vorl";
    return enterStatus();
  }
  if (auto* m = msg.As<cpLoadedMsg>(); m && status_ == "loading-vorl") {
    vorl_ = m->detail;
    const std::string& s = vorl_.Status;
    if (s == "running") {
      status_ = "enumerating";
      return enterStatus();
    }
    if (s == "stopped") {
      status_ = "prompt-start";
      return {tui::Quit()};
    }
    if (s == "creating" || s == "destroying")
      return fail(fmt::format("Vorl is in \"{}\" state. Please wait for it to finish.", s));
    return fail("Vorl is in error state.");
  }
  if (auto* m = msg.As<cpEnumeratedMsg>(); m && status_ == "enumerating") {
    warnings_ = m->warnings;
    if (m->files.empty()) return fail("No files to transfer.");
    files_ = m->files;
    // With --force nothing would be asked: the existence check (one request
    // per pushed file) is skipped.
    if (opts_.force) {
      BeginTransfer();
      return enterStatus();
    }
    status_ = "checking-conflicts";
    return enterStatus();
  }
  if (auto* m = msg.As<cpConflictsMsg>(); m && status_ == "checking-conflicts") {
    if (m->paths.empty() || opts_.force) {
      BeginTransfer();
      return enterStatus();
    }
    conflicts_ = m->paths;
    status_ = "confirming-overwrite";
    return {tui::Quit()};
  }
  if (auto* m = msg.As<cpFileTransferredMsg>(); m && status_ == "transferring") {
    bytesTransferred_ += m->size;
    // A count of 0 is raised to 1, since an index that did not move would send the same file
    // again.
    currentIndex_ += std::max<std::size_t>(m->files, 1);
    if (currentIndex_ >= files_.size()) {
      status_ = "success";
      return {tui::Quit()};
    }
    return enterStatus();
  }
  return spinner_.Update(msg);
}

double copyModel::elapsedSeconds() const {
  return std::chrono::duration<double>(lastUpdate_ - startTime_).count();
}

std::string copyModel::rate() const {
  double secs = elapsedSeconds();
  // Before any time has passed the rate is 0 and not a division by zero. Otherwise 3,000,000 bytes
  // in 2 seconds give 1,500,000 per second.
  std::int64_t perSecond =
      secs > 0 ? static_cast<std::int64_t>(static_cast<double>(bytesTransferred_) / secs) : 0;
  return FormatSize(perSecond) + "/s";
}

std::string copyModel::View() const {
  const std::string spin = spinner_.View();
  if (status_ == "resolving-vorl") return fmt::format("{} Resolving vorl {}...\n", spin, vorlID_);
  if (status_ == "loading-vorl") return spin + " Loading vorl details...\n";
  if (status_ == "prompt-start")
    return fmt::format(
        "Vorl {} is stopped. Use 'vorl start' first, or press Enter to start it.\n"
        "(waiting for user input via confirm prompt)\n",
        ui::BoldStyle().Render(vorl_.Name));
  if (status_ == "enumerating") return spin + " Enumerating files...\n";
  if (status_ == "checking-conflicts") return spin + " Checking for existing files...\n";
  if (status_ == "confirming-overwrite") {
    std::string s =
        ui::WarningStyle().Render(fmt::format("{} file(s) will be overwritten:", conflicts_.size())) + "\n";
    // With 7 conflicts the first 5 paths are listed, followed by "...and 2 more".
    const size_t shown = std::min<size_t>(conflicts_.size(), 5);
    for (size_t i = 0; i < shown; ++i) s += "  " + ui::MutedStyle().Render(conflicts_[i]) + "\n";
    if (conflicts_.size() > shown) s += fmt::format("  ...and {} more\n", conflicts_.size() - shown);
    return s;
  }
  if (status_ == "transferring") {
    if (files_.empty()) return spin + " Transferring...\n";
    std::string s;
    const size_t i = std::min(currentIndex_, files_.size() - 1);
    if (opts_.verbose) {
      const auto& f = files_[i];
      std::string name = Basename(f.sourcePath);
      s += f.size >= 1 ? fmt::format("{:<40} {}\n", name, FormatSize(f.size)) : name + "\n";
    }
    // i + 1 counts the file in progress, not the finished ones: with 4 files and currentIndex_ at
    // 1 the line reads 2/4 and 50%.
    const double pct = static_cast<double>(i + 1) / static_cast<double>(files_.size()) * 100;
    s +=
        fmt::format("{} Transferring {}/{} files... {:.0f}% ({})\n", spin, i + 1, files_.size(), pct, rate());
    return s;
  }
  if (status_ == "success") {
    std::string s = ui::SuccessStyle().Render(fmt::format("{} file(s) transferred ({})", files_.size(),
                                                          FormatSize(bytesTransferred_))) +
                    "\n";
    if (elapsedSeconds() > 0)
      s += ui::MutedStyle().Render(fmt::format("Completed in {:.1f}s ({})", elapsedSeconds(), rate())) + "\n";
    return s;
  }
  if (status_ == "error") return ui::ErrorStyle().Render("Error: " + errorMsg_) + "\n";
  if (status_ == "cancelled") return ui::MutedStyle().Render("Cancelled.") + "\n";
  return "";
}

}  // namespace vorl::cmd
