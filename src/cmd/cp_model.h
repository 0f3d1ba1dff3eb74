// The copy screen of `vorl cp`: a terminal-program model that resolves the
// vorl, loads it, builds the flat list of files to move, looks for files it
// would overwrite and then moves the files one by one, showing count,
// percentage and throughput. Slow work runs as program commands on worker
// threads; each delivers one message back to the model.
//
// The program ends early in two states that need a question the command asks
// outside the program: "prompt-start" (the vorl is stopped) and
// "confirming-overwrite" (existing files). The command then resumes the same
// model in a new program (ResumeEnumerating, BeginTransfer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/types.h"
#include "core/error.h"
#include "transfer/transfer.h"
#include "tui/program.h"
#include "tui/spinner.h"

namespace vorl::cmd {

/// One file to move.
struct transferFile {
  std::string sourcePath;
  std::string destPath;
  std::int64_t size = 0;  // 0 when not known
  std::string mode;       // octal text; empty when the server's mode is to be used
  bool operator==(const transferFile&) const = default;
};

// Messages the background steps deliver.
struct cpResolvedMsg {
  api::Vorl vorl;
};
struct cpLoadedMsg {
  api::VorlDetail detail;
};
struct cpEnumeratedMsg {
  std::vector<transferFile> files;
  std::vector<std::string> warnings{};  // sources left out, one line each
};
struct cpConflictsMsg {
  std::vector<std::string> paths;
};
struct cpFileTransferredMsg {
  std::int64_t size = 0;
  std::size_t files = 1;  // a batch of small pushed files counts them all
};
struct cpErrMsg {
  core::Error err;
};

/// The transfer list of a push: every local source (files as they are,
/// directories with `recursive` expanded below the destination under their
/// own name), in argument order. Inside a directory, symbolic links are
/// followed (see transfer::EnumerateDirectory); what cannot be sent is left
/// out with one line in `warnings` ("skipped <local path>: <reason>").
core::Result<std::vector<transferFile>> buildPushList(const std::vector<transfer::ParsedPath>& sources,
                                                      const transfer::ParsedPath& dest, bool recursive,
                                                      std::vector<std::string>* warnings = nullptr);

/// How deep a recursive pull goes below a source directory before it gives
/// up: deeper trees come only from a listing that keeps containing itself.
inline constexpr int kMaxPullDepth = 128;

/// The transfer list of a pull, asking the vorl what each source is.
core::Result<std::vector<transferFile>> buildPullList(api::Client& client, const std::string& vorlID,
                                                      const std::vector<transfer::ParsedPath>& sources,
                                                      const transfer::ParsedPath& dest, bool recursive);

/// Appends every file below the remote directory `dir` (listing order,
/// depth first) with local paths localRoot/relBase/<name>... . Entry names
/// that could leave the local root ("", ".", "..", or with "/") are refused.
/// So is a directory whose listing names (by its "fullPath") a directory the
/// walk is inside already, a loop, and a tree deeper than kMaxPullDepth
/// levels below `dir`: a listing that contains itself ends with an error
/// after a bounded number of requests.
core::Status walkRemoteDirectory(api::Client& client, const std::string& vorlID, const std::string& dir,
                                 const std::string& relBase, const std::string& localRoot,
                                 std::vector<transferFile>& out);

/// Destination paths that already exist, in list order: on the vorl for a
/// push (a failed lookup counts as absent), locally for a pull.
std::vector<std::string> findConflicts(api::Client& client, const std::string& vorlID,
                                       const transfer::TransferDirection& direction,
                                       const std::vector<transferFile>& files);

/// Moves one file, holding it in memory once; returns its size in bytes.
core::Result<std::int64_t> moveFile(api::Client& client, const std::string& vorlID,
                                    const transfer::TransferDirection& direction, const transferFile& f);

/// Small files are pushed several to a request: up to kPushBatchFiles
/// consecutive files of at most kPushBatchFileBytes each, kPushBatchBytes
/// together. Per-file requests were most of the time of a push of many small
/// files.
inline constexpr std::size_t kPushBatchFiles = 64;
inline constexpr std::int64_t kPushBatchFileBytes = 64 * 1024;
inline constexpr std::int64_t kPushBatchBytes = 1024 * 1024;

/// How many files from `first` on form the next push request, at most
/// `maxFiles` (1 for a file that is large or of unknown size). The model
/// passes the number of files already sent, so batches grow from one file
/// (1, 1, 2, 4, ...): the first files show progress at once, and a Ctrl+C or
/// q early on leaves the rest unsent.
std::size_t pushBatchSize(const std::vector<transferFile>& files, std::size_t first, std::size_t maxFiles);

/// Pushes files in one request; every file must be reported written, or the
/// first one that was not is the error. Returns their bytes.
core::Result<std::int64_t> pushBatch(api::Client& client, const std::string& vorlID,
                                     const std::vector<transferFile>& batch);

struct CopyOptions {
  bool recursive = false;
  bool force = false;
  bool verbose = false;
  /// Run the spinner (off for the plain, non-terminal path).
  bool animate = true;
  /// The clock behind start time and rates (tests fix it).
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

class copyModel : public tui::Model {
 public:
  copyModel(api::Client client, transfer::TransferDirection direction, std::string vorlText,
            std::vector<transfer::ParsedPath> sources, transfer::ParsedPath dest, CopyOptions opts);

  /// Starts the step of the current state: "resolving-vorl" at first, or the
  /// state a Resume/Begin call set.
  tui::Cmds Init() override;
  tui::Cmds Update(const tui::Msg& msg) override;
  std::string View() const override;

  /// After the vorl was started outside the program: continue with the
  /// running vorl's detail at "enumerating".
  void ResumeEnumerating(api::VorlDetail detail);
  /// After the overwrite was confirmed: "transferring" from the first file,
  /// no bytes counted, the clock started now.
  void BeginTransfer();

  /// "resolving-vorl", "loading-vorl", "prompt-start", "enumerating",
  /// "checking-conflicts", "confirming-overwrite", "transferring",
  /// "success", "error" or "cancelled".
  const std::string& status() const { return status_; }
  const std::string& vorlID() const { return vorlID_; }
  const api::VorlDetail& vorl() const { return vorl_; }
  const std::vector<transferFile>& files() const { return files_; }
  const std::vector<std::string>& conflicts() const { return conflicts_; }
  /// Sources left out while the list was built ("skipped <path>: <reason>").
  const std::vector<std::string>& warnings() const { return warnings_; }
  size_t currentIndex() const { return currentIndex_; }
  std::int64_t bytesTransferred() const { return bytesTransferred_; }
  const std::string& errorMsg() const { return errorMsg_; }
  const transfer::TransferDirection& direction() const { return direction_; }
  /// "<FormatSize(bytes per second)>/s" over the time since the transfer began.
  std::string rate() const;
  /// Seconds since the transfer began, as of the last update.
  double elapsedSeconds() const;

 private:
  tui::Cmds enterStatus();
  tui::Cmd stepFor() const;
  tui::Cmds fail(const std::string& message);

  api::Client client_;
  transfer::TransferDirection direction_;
  std::string vorlID_;
  api::VorlDetail vorl_;
  std::vector<transfer::ParsedPath> sources_;
  transfer::ParsedPath dest_;
  CopyOptions opts_;
  std::string status_ = "resolving-vorl";
  std::vector<transferFile> files_;
  std::vector<std::string> conflicts_;
  std::vector<std::string> warnings_;
  size_t currentIndex_ = 0;
  std::int64_t bytesTransferred_ = 0;
  std::chrono::steady_clock::time_point startTime_{}, lastUpdate_{};
  std::string errorMsg_;
  tui::Spinner spinner_;
};

}  // namespace vorl::cmd
