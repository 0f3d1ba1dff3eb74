// Text that came from somewhere else (a platform server, the release
// service, a remote host) made safe to show on a terminal.
//
// A vorl name or a status text holding "\x1b]0;...\a" or "\x1b[2J" would
// retitle the window or clear the screen if printed as is, and "\r" or a
// right-to-left override can make a line read differently from what it
// holds. Everything that prints remote text in text form passes it through
// Printable (or PrintableLines) before styling it; JSON output prints the
// data itself, which the JSON writer escapes.
#pragma once

#include <string>
#include <string_view>

namespace vorl::ui {

/// `s` with every character that would act on the terminal instead of being
/// shown replaced by a visible escape, so the text reads as what it holds:
/// - C0 controls and DEL as "\n", "\r", "\t" or "\xNN" ("\x1b" for ESC);
/// - C1 controls (U+0080..U+009F, which some terminals obey like ESC
///   sequences), line and paragraph separators and the bidirectional
///   embedding, override and isolate marks as "\uNNNN";
/// - bytes that are not UTF-8 as "\xNN".
/// Everything else, non-ASCII letters, emoji and joiners included, is kept
/// byte for byte, so ordinary text comes back unchanged.
std::string Printable(std::string_view s);

/// Printable, except that line breaks ("\n") are kept: for remote messages
/// that are meant to span lines.
std::string PrintableLines(std::string_view s);

}  // namespace vorl::ui
