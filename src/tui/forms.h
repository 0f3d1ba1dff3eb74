// Forms: select, confirm and text-input questions, alone or as a sequence of
// fields in one program (wizards), themed with ui::FormTheme().
//
//   std::string domain;
//   int tier = 0;
//   bool go = false;
//   VORL_CHECK(tui::Form({
//       tui::Input().Title("Domain").Placeholder("vorl.example.com").CharLimit(253).Value(&domain),
//       tui::Select<int>().Title("Tier").Options({{"small", 1}, {"large", 2}}).Value(&tier),
//       tui::Confirm().Title("Install now?").Value(&go),
//   }).Run({.terminalHint = "--domain"}));
//
// Answers are written to the bound variables only when the whole form is
// completed; an aborted form (Ctrl+C or Escape) leaves them unchanged and
// returns ErrUserAborted().
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "tui/keys.h"
#include "tui/program.h"
#include "tui/textinput.h"
#include "ui/printable.h"
#include "ui/theme.h"

namespace vorl::tui {

/// The error of a form the user left with Ctrl+C or Escape: "user aborted".
const core::Error& ErrUserAborted();

/// One question of a form. Implementations keep their answer until Commit.
class Field {
 public:
  virtual ~Field() = default;
  /// The field becomes the one being answered.
  virtual Cmds Focus() { return {}; }
  virtual void Blur() {}
  /// Handles a message while focused (Ctrl+C, Escape and shift+tab are the
  /// form's).
  virtual Cmds Update(const Msg& msg) = 0;
  /// True once the user answered (Enter on a valid answer).
  virtual bool Submitted() const = 0;
  /// Makes an answered field editable again (the user went back to it).
  virtual void Reopen() = 0;
  /// The field while it is being answered.
  virtual std::string View(const ui::FieldStyles& s) const = 0;
  /// One line for an answered field: title and answer.
  virtual std::string Summary(const ui::FieldStyles& s) const = 0;
  /// Writes the answer to the bound variable, if any.
  virtual void Commit() = 0;
  /// Bindings for the help line under the field.
  virtual std::vector<const Binding*> Help() const = 0;
  virtual void SetSize(int /*width*/, int /*height*/) {}
};

/// A field held by a form: built from any field by copying it.
class FieldRef {
 public:
  template <class F, class = std::enable_if_t<std::is_base_of_v<Field, std::decay_t<F>>>>
  FieldRef(F&& f)
      : p_(std::make_shared<std::decay_t<F>>(std::forward<F>(f))) {}  // NOLINT: implicit by design
  explicit FieldRef(std::shared_ptr<Field> f) : p_(std::move(f)) {}
  Field* operator->() const { return p_.get(); }
  Field& operator*() const { return *p_; }

 private:
  std::shared_ptr<Field> p_;
};

/// Several fields answered one after another in one program. Enter on a field
/// moves to the next; shift+tab goes back; Ctrl+C or Escape aborts. Answered
/// fields stay above the current one as one-line summaries, and the final
/// view (left on screen) is the summaries of the answered fields.
class Form : public Model {
 public:
  Form(std::initializer_list<FieldRef> fields);
  explicit Form(std::vector<FieldRef> fields);

  Form& Theme(ui::FormThemeStyles t) {
    theme_ = std::move(t);
    return *this;
  }
  /// Hides the help line under the focused field.
  Form& ShowHelp(bool on) {
    showHelp_ = on;
    return *this;
  }

  /// Runs the form on the terminal (see ProgramOptions; terminalHint names
  /// the flag that avoids the question when there is no terminal).
  core::Status Run(ProgramOptions opts = {});

  bool Completed() const { return completed_; }
  bool Aborted() const { return aborted_; }
  /// The field being answered (fields().size() once completed).
  size_t Index() const { return index_; }

  Cmds Init() override;
  Cmds Update(const Msg& msg) override;
  std::string View() const override;

 private:
  std::vector<FieldRef> fields_;
  ui::FormThemeStyles theme_;
  size_t index_ = 0;
  bool completed_ = false, aborted_ = false, showHelp_ = true;
  Binding abort_{{"ctrl+c", "esc"}, "esc", "cancel"};
  Binding back_{{"shift+tab"}, "shift+tab", "back"};
};

// ---- Select -------------------------------------------------------------

template <class T>
struct Option {
  std::string label;
  T value;
};

/// The value-independent part of a select: labels, cursor, scrolling.
class SelectBase : public Field {
 public:
  Cmds Update(const Msg& msg) override;
  bool Submitted() const override { return submitted_; }
  void Reopen() override { submitted_ = false; }
  std::string View(const ui::FieldStyles& s) const override;
  std::string Summary(const ui::FieldStyles& s) const override;
  std::vector<const Binding*> Help() const override { return {&up_, &down_, &choose_}; }
  void SetSize(int width, int height) override;
  /// Index of the highlighted option.
  int Cursor() const { return cursor_; }

 protected:
  std::string title_, description_;
  std::vector<std::string> labels_;
  int cursor_ = 0;
  int height_ = 0;  ///< visible options; 0 = derived from the terminal
  int termRows_ = 0;
  bool submitted_ = false;
  Binding up_{{"up", "k", "ctrl+p"}, "↑/k", "up"};
  Binding down_{{"down", "j", "ctrl+n"}, "↓/j", "down"};
  Binding first_{{"home", "g"}};
  Binding last_{{"end", "G"}};
  Binding pageUp_{{"pgup"}};
  Binding pageDown_{{"pgdown"}};
  Binding choose_{{"enter"}, "enter", "choose"};
};

/// Choose one of several options. The first option is highlighted unless the
/// bound variable or Default names another.
template <class T>
class Select : public SelectBase {
 public:
  Select& Title(std::string t) {
    title_ = ui::PrintableLines(t);
    return *this;
  }
  Select& Description(std::string d) {
    description_ = ui::PrintableLines(d);
    return *this;
  }
  Select& Options(std::vector<Option<T>> opts) {
    options_ = std::move(opts);
    labels_.clear();
    for (auto& o : options_) labels_.push_back(ui::Printable(o.label));
    Preselect();
    return *this;
  }
  /// Where the answer goes; its current value, when it is one of the
  /// options, is highlighted first.
  Select& Value(T* v) {
    target_ = v;
    Preselect();
    return *this;
  }
  /// Highlights the option with this value first.
  Select& Default(T v) {
    default_ = std::move(v);
    Preselect();
    return *this;
  }
  /// Options shown at once (the list scrolls); 0 = as many as fit.
  Select& Height(int rows) {
    height_ = rows;
    return *this;
  }

  /// The highlighted option's value (the answer once submitted).
  const T& Chosen() const { return options_.at(static_cast<size_t>(cursor_)).value; }
  void Commit() override {
    if (target_ && !options_.empty()) *target_ = Chosen();
  }

  /// Runs this select alone; the answer goes to the bound variable.
  core::Status Run(ProgramOptions opts = {}) const { return Form({*this}).Run(std::move(opts)); }
  /// Runs this select alone and returns the chosen value.
  core::Result<T> RunValue(ProgramOptions opts = {}) const {
    T out{};
    Select copy = *this;
    copy.target_ = &out;
    VORL_CHECK(Form({copy}).Run(std::move(opts)));
    return out;
  }

 private:
  void Preselect() {
    cursor_ = 0;
    auto find = [&](const T& v) -> int {
      if constexpr (std::equality_comparable<T>) {
        for (size_t i = 0; i < options_.size(); ++i)
          if (options_[i].value == v) return static_cast<int>(i);
      }
      return -1;
    };
    int i = -1;
    if (default_) i = find(*default_);
    if (i < 0 && target_) i = find(*target_);
    if (i >= 0) cursor_ = i;
  }
  std::vector<Option<T>> options_;
  std::optional<T> default_;
  T* target_ = nullptr;
};

// ---- Confirm ------------------------------------------------------------

/// A yes/no question with two buttons. left/h picks the affirmative, right/l
/// the negative, tab switches; y or n answers at once; Enter answers with the
/// highlighted button.
class Confirm : public Field {
 public:
  Confirm& Title(std::string t) {
    title_ = ui::PrintableLines(t);
    return *this;
  }
  Confirm& Description(std::string d) {
    description_ = ui::PrintableLines(d);
    return *this;
  }
  Confirm& Affirmative(std::string s) {
    yes_ = std::move(s);
    return *this;
  }
  Confirm& Negative(std::string s) {
    no_ = std::move(s);
    return *this;
  }
  /// The highlighted button at start (false = the negative one).
  Confirm& Default(bool v) {
    choice_ = v;
    return *this;
  }
  /// Where the answer goes; its current value is the default.
  Confirm& Value(bool* v) {
    target_ = v;
    if (v) choice_ = *v;
    return *this;
  }

  bool Choice() const { return choice_; }
  Cmds Update(const Msg& msg) override;
  bool Submitted() const override { return submitted_; }
  void Reopen() override { submitted_ = false; }
  std::string View(const ui::FieldStyles& s) const override;
  std::string Summary(const ui::FieldStyles& s) const override;
  void Commit() override {
    if (target_) *target_ = choice_;
  }
  std::vector<const Binding*> Help() const override { return {&toggle_, &accept_, &reject_, &submit_}; }

  /// Runs this confirmation alone and returns the answer.
  core::Result<bool> RunValue(ProgramOptions opts = {}) const;

 private:
  std::string title_, description_, yes_ = "Yes", no_ = "No";
  bool choice_ = false;
  bool submitted_ = false;
  bool* target_ = nullptr;
  Binding toggle_{{"left", "right", "h", "l", "tab"}, "←/→", "toggle"};
  Binding accept_{{"y", "Y"}, "y", "yes"};
  Binding reject_{{"n", "N"}, "n", "no"};
  Binding submit_{{"enter"}, "enter", "submit"};
};

// ---- Input --------------------------------------------------------------

/// A line of text. Enter submits when the validator accepts the text;
/// otherwise its error is shown under the input until the text changes to a
/// valid one.
class Input : public Field {
 public:
  Input& Title(std::string t) {
    title_ = ui::PrintableLines(t);
    return *this;
  }
  Input& Description(std::string d) {
    description_ = ui::PrintableLines(d);
    return *this;
  }
  Input& Placeholder(std::string p) {
    input_.Placeholder(std::move(p));
    return *this;
  }
  Input& CharLimit(int n) {
    input_.CharLimit(n);
    return *this;
  }
  Input& Echo(EchoMode m) {
    input_.Echo(m);
    echo_ = m;
    return *this;
  }
  /// Display width of the text area (longer text scrolls).
  Input& Width(int cells) {
    input_.Width(cells);
    return *this;
  }
  Input& Validate(TextInput::Validator v) {
    validate_ = std::move(v);
    return *this;
  }
  /// Where the answer goes; its current value is the initial text.
  Input& Value(std::string* v) {
    target_ = v;
    if (v) input_.SetValue(*v);
    return *this;
  }

  std::string Text() const { return input_.Value(); }
  /// The error shown under the input, if any.
  const std::optional<std::string>& ShownError() const { return err_; }
  Cmds Focus() override {
    input_.Focus();
    return {};
  }
  void Blur() override { input_.Blur(); }
  Cmds Update(const Msg& msg) override;
  bool Submitted() const override { return submitted_; }
  void Reopen() override { submitted_ = false; }
  std::string View(const ui::FieldStyles& s) const override;
  std::string Summary(const ui::FieldStyles& s) const override;
  void Commit() override {
    if (target_) *target_ = input_.Value();
  }
  std::vector<const Binding*> Help() const override { return {&submit_}; }

  /// Runs this input alone and returns the text.
  core::Result<std::string> RunValue(ProgramOptions opts = {}) const;

 private:
  std::string title_, description_;
  TextInput input_;
  EchoMode echo_ = EchoMode::Normal;
  TextInput::Validator validate_;
  std::optional<std::string> err_;
  bool submitted_ = false;
  std::string* target_ = nullptr;
  Binding submit_{{"enter"}, "enter", "submit"};
};

// ---- Spinner around a blocking action ---------------------------------------

/// Runs `action` under a one-line spinner titled `title` (the shared
/// ui::RunWithSpinner; no keys are read). Returns the action's error.
core::Status SpinnerAction(std::string_view title, const std::function<core::Status()>& action);

}  // namespace vorl::tui
