// Key presses decoded from terminal input bytes, and key bindings.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vorl::tui {

enum class KeyType {
  Rune,  ///< a printable character (other than space); text holds its UTF-8
  Space,
  Enter,
  Esc,
  Tab,
  ShiftTab,
  Backspace,
  Delete,
  Insert,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PgUp,
  PgDown,
  Ctrl,     ///< ctrl+letter (other than those above); text holds the letter
  Unknown,  ///< a sequence or byte with no meaning here; text holds the bytes
};

struct Key {
  KeyType type = KeyType::Unknown;
  /// The character for Rune ("é"), the lower-case letter for Ctrl ("c"),
  /// the raw bytes for Unknown; empty otherwise.
  std::string text;
  /// Pressed with alt (the terminal sent ESC first).
  bool alt = false;

  /// The key's name as bindings and help lines spell it: "a", "space",
  /// "enter", "esc", "tab", "shift+tab", "backspace", "delete", "up", "down",
  /// "left", "right", "home", "end", "pgup", "pgdown", "ctrl+c", "alt+x".
  std::string String() const;
  bool operator==(const Key&) const = default;
};

/// Convenience constructors (tests, and models feeding their own keys).
Key RuneKey(std::string_view utf8);
Key CtrlKey(char letter);
Key TypeKey(KeyType t);

/// Turns raw terminal input into keys. Input arrives in arbitrary chunks:
/// incomplete escape sequences and UTF-8 characters are kept until the rest
/// arrives. A lone ESC is ambiguous (the escape key, or the start of a
/// sequence), so it stays pending until Flush: the caller flushes after a
/// short quiet period (EscTimeout) with no further input.
class KeyDecoder {
 public:
  /// Decodes as much of the buffered input plus `bytes` as is complete.
  std::vector<Key> Feed(std::string_view bytes);
  /// Emits whatever is pending as keys (a lone ESC becomes the escape key;
  /// an incomplete sequence becomes esc followed by its characters).
  std::vector<Key> Flush();
  /// True while bytes are buffered waiting for more input.
  bool Pending() const { return !buf_.empty(); }

 private:
  std::string buf_;
};

/// How long a lone ESC waits for the rest of a sequence.
inline constexpr std::chrono::milliseconds kEscTimeout{50};

/// A named action matched by any of several keys, with help text for a help
/// line ("↑/k", "move up").
class Binding {
 public:
  Binding() = default;
  // A vector, not an initializer_list: with an initializer_list, braces
  // like {{"up", "k"}, "↑/k", "up"} would build a string from two pointers.
  Binding(std::vector<std::string> keys, std::string helpKey = {}, std::string helpDesc = {})
      : keys_(std::move(keys)), helpKey_(std::move(helpKey)), helpDesc_(std::move(helpDesc)) {}

  bool Matches(const Key& k) const;
  const std::vector<std::string>& Keys() const { return keys_; }
  const std::string& HelpKey() const { return helpKey_; }
  const std::string& HelpDesc() const { return helpDesc_; }
  void SetEnabled(bool on) { enabled_ = on; }
  bool Enabled() const { return enabled_; }

 private:
  std::vector<std::string> keys_;
  std::string helpKey_, helpDesc_;
  bool enabled_ = true;
};

/// "key desc  key desc" for the enabled bindings with help text; keys and
/// descriptions rendered by the given functions (usually two styles).
std::string HelpLine(const std::vector<const Binding*>& bindings);

}  // namespace vorl::tui
