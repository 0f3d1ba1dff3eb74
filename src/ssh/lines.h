// Line splitting for the streaming operations: lines end at "\n", a "\r"
// before it is dropped, the final unterminated line is delivered too, and a
// line may be at most 1 MiB long (the buffer starts at 64 KiB and grows).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vorl::ssh {

/// Receives one line, without its terminator.
using LineFunc = std::function<void(std::string_view line)>;

inline constexpr size_t kInitialLineBuffer = 64 * 1024;
inline constexpr size_t kMaxLineBuffer = 1024 * 1024;

/// Splits a byte stream fed in arbitrary pieces into lines. A line whose
/// terminator would not fit into `maxBuffer` bytes stops delivery for good;
/// later input is accepted and ignored.
class LineSplitter {
 public:
  explicit LineSplitter(LineFunc onLine, size_t maxBuffer = kMaxLineBuffer);

  /// Feeds the next bytes; false once delivery has stopped.
  bool Feed(std::string_view data);
  /// End of stream: delivers the final unterminated line, if any.
  void Finish();
  bool stopped() const { return stopped_; }

 private:
  LineFunc onLine_;
  size_t max_;
  std::string pending_;
  size_t scanned_ = 0;  // bytes of pending_ already known to hold no "\n"
  bool stopped_ = false;
};

/// Reads `fd` to its end, delivering lines to `onLine`. After a too-long line
/// the rest of the stream is read and discarded, so the writer never blocks
/// on a full pipe. A read error ends delivery silently. Does not close `fd`.
/// When `wakeFd` is valid and becomes readable, reading stops at once (the
/// final partial line is then not delivered): a way to give up on a stream
/// whose writer may never close it.
void ReadLines(int fd, const LineFunc& onLine, int wakeFd = -1, size_t maxBuffer = kMaxLineBuffer);

}  // namespace vorl::ssh
