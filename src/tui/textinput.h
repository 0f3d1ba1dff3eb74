// A single-line text input widget.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "tui/keys.h"
#include "tui/program.h"
#include "ui/style.h"

namespace vorl::tui {

enum class EchoMode {
  Normal,    ///< show the text
  Password,  ///< show one echo character per character typed
  None,      ///< show nothing (the cursor stays)
};

/// Edits one line of text: typing, left/right/home/end (and ctrl+b/f/a/e),
/// backspace/delete (ctrl+h/d), ctrl+u/ctrl+k (delete to start/end), ctrl+w
/// and alt+backspace (delete the word before the cursor). Keys only change it
/// while focused. Pasted text arrives as keys and is accepted up to the
/// character limit.
class TextInput {
 public:
  using Validator = std::function<core::Status(const std::string&)>;

  TextInput& Placeholder(std::string p) {
    placeholder_ = std::move(p);
    return *this;
  }
  TextInput& Prompt(std::string p) {
    prompt_ = std::move(p);
    return *this;
  }
  /// At most this many characters (code points); 0 = no limit.
  TextInput& CharLimit(int n) {
    charLimit_ = n;
    return *this;
  }
  TextInput& Echo(EchoMode m) {
    echo_ = m;
    return *this;
  }
  /// Display width of the text area in cells; longer text scrolls
  /// horizontally to keep the cursor visible. 0 = no limit.
  TextInput& Width(int cells);
  /// Checked after every change; the last result is Err().
  TextInput& Validate(Validator v);
  TextInput& PromptStyle(ui::Style s) {
    promptStyle_ = s;
    return *this;
  }
  TextInput& TextStyle(ui::Style s) {
    textStyle_ = s;
    return *this;
  }
  TextInput& PlaceholderStyle(ui::Style s) {
    placeholderStyle_ = s;
    return *this;
  }
  /// The cursor cell is drawn on this style's foreground colour.
  TextInput& CursorStyle(ui::Style s) {
    cursorStyle_ = s;
    return *this;
  }

  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  /// Replaces the text (cut to the limit) and puts the cursor at its end.
  void SetValue(std::string_view v);
  std::string Value() const;
  /// Cursor position in characters, 0..length.
  int Position() const { return pos_; }
  void SetCursor(int pos);
  void CursorStart() { SetCursor(0); }
  int Length() const { return static_cast<int>(runes_.size()); }
  /// The validator's last error; nullopt when valid or without a validator.
  const std::optional<core::Error>& Err() const { return err_; }

  /// Handles key messages while focused; returns no commands (the signature
  /// matches the other widgets).
  Cmds Update(const Msg& msg);
  /// Prompt, visible part of the text and the cursor (when focused).
  std::string View() const;

 private:
  void Insert(std::string_view utf8);
  void Erase(int from, int to);
  void Changed();
  void Scroll();
  int RuneWidth(int i) const;
  std::string Shown(int i) const;

  std::vector<std::string> runes_;
  int pos_ = 0;
  int offset_ = 0;  ///< first visible character when scrolled
  std::string placeholder_;
  std::string prompt_;
  int charLimit_ = 0;
  int width_ = 0;
  EchoMode echo_ = EchoMode::Normal;
  std::string echoChar_ = "*";
  Validator validate_;
  std::optional<core::Error> err_;
  bool focused_ = false;
  ui::Style promptStyle_, textStyle_, placeholderStyle_, cursorStyle_;
};

/// Splits UTF-8 text into code points (invalid bytes stand alone).
std::vector<std::string> SplitCodePoints(std::string_view s);

}  // namespace vorl::tui
