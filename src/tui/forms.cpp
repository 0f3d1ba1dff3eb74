/*
 * Runs a list of questions as one terminal program. The form keeps the index of the current field,
 * handles the abort and back keys itself, passes other messages to that field and moves on once
 * the field reports that it was submitted. Fields change only their own state while keys arrive;
 * their answers reach the bound variables in a single pass after the last one is submitted. Views
 * are computed afresh from that state, with summaries for the fields before the index and the full
 * view for the current one.
 */
#include "tui/forms.h"

#include <algorithm>

#include "ui/palette.h"
#include "ui/spinner.h"
#include "ui/width.h"

namespace vorl::tui {

// The sentinel is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const core::Error& ErrUserAborted() {
  static const core::Error e = core::Error::Sentinel("user aborted");
  return e;
}

namespace {

// Prefixes every line of `body` with the field's border.
std::string Bordered(const ui::FieldStyles& s, const std::vector<std::string>& lines) {
  std::string out;
  std::string border = s.border.Render(s.borderGlyph);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += border + lines[i];
  }
  return out;
}

const KeyMsg* KeyOf(const Msg& m) { return m.As<KeyMsg>(); }

}  // namespace

// ---- Form -----------------------------------------------------------------

Form::Form(std::initializer_list<FieldRef> fields) : Form(std::vector<FieldRef>(fields)) {}
Form::Form(std::vector<FieldRef> fields) : fields_(std::move(fields)), theme_(ui::FormTheme()) {}

core::Status Form::Run(ProgramOptions opts) {
  Program p(*this, std::move(opts));
  VORL_CHECK(p.Run());
  // An abort leaves the program through Quit, just as completion does, so this flag is what tells
  // the two apart.
  if (aborted_) return core::Fail(ErrUserAborted());
  return core::Ok();
}

Cmds Form::Init() {
  // With no fields there is nothing to focus; the completed flag also stops Update before it
  // indexes the empty list.
  if (fields_.empty()) {
    completed_ = true;
    return {Quit()};
  }
  return fields_[0]->Focus();
}

Cmds Form::Update(const Msg& msg) {
  // After completion index_ equals fields_.size(), so a late message must stop here before
  // fields_[index_] is read.
  if (completed_ || aborted_) return {};
  if (auto* ws = msg.As<WindowSizeMsg>()) {
    // Every field gets the size, not just the current one, because later fields need it once they
    // are reached.
    for (auto& f : fields_) f->SetSize(ws->width, ws->height);
    return {};
  }
  if (auto* k = KeyOf(msg)) {
    if (abort_.Matches(k->key)) {
      aborted_ = true;
      fields_[index_]->Blur();
      return {Quit()};
    }
    if (back_.Matches(k->key)) {
      // On the first field the key is swallowed; the field does not see it.
      if (index_ == 0) return {};
      fields_[index_]->Blur();
      --index_;
      // Clears the submitted flag. Otherwise the next message of any kind would find the field
      // still submitted and move the form forward again.
      fields_[index_]->Reopen();
      return fields_[index_]->Focus();
    }
  }
  Cmds cmds = fields_[index_]->Update(msg);
  if (!fields_[index_]->Submitted()) return cmds;
  fields_[index_]->Blur();
  ++index_;
  // With three fields, submitting the third makes index_ 3, which ends the form. Commits run in
  // field order, so if two fields share a variable the later one wins.
  if (index_ == fields_.size()) {
    completed_ = true;
    for (auto& f : fields_) f->Commit();
    return {Quit()};
  }
  Cmds next = fields_[index_]->Focus();
  cmds.insert(cmds.end(), next.begin(), next.end());
  return cmds;
}

std::string Form::View() const {
  std::vector<std::string> parts;
  for (size_t i = 0; i < index_ && i < fields_.size(); ++i)
    parts.push_back(fields_[i]->Summary(theme_.blurred));
  // A finished form shows summaries only. Aborting on the second of three fields leaves just the
  // first field's summary.
  if (!completed_ && !aborted_ && index_ < fields_.size()) {
    parts.push_back(fields_[index_]->View(theme_.focused));
    if (showHelp_) {
      auto help = fields_[index_]->Help();
      if (index_ > 0) help.push_back(&back_);
      help.push_back(&abort_);
      parts.push_back("\n" + HelpLine(help));
    }
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "\n";
    out += parts[i];
  }
  return out;
}

// ---- Select ---------------------------------------------------------------

void SelectBase::SetSize(int /*width*/, int height) { termRows_ = height; }

Cmds SelectBase::Update(const Msg& msg) {
  auto* k = KeyOf(msg);
  // Without options every key is ignored, Enter included, which keeps n - 1 from becoming a
  // negative cursor below.
  if (!k || labels_.empty()) return {};
  int n = static_cast<int>(labels_.size());
  // A page is the configured height, or 5 when none is set; the row count View derives from the
  // terminal plays no part. With 12 options, paging down by 5 from index 9 stops at 11.
  int page = std::max(1, height_ > 0 ? height_ : 5);
  if (up_.Matches(k->key))
    cursor_ = std::max(0, cursor_ - 1);
  else if (down_.Matches(k->key))
    cursor_ = std::min(n - 1, cursor_ + 1);
  else if (first_.Matches(k->key))
    cursor_ = 0;
  else if (last_.Matches(k->key))
    cursor_ = n - 1;
  else if (pageUp_.Matches(k->key))
    cursor_ = std::max(0, cursor_ - page);
  else if (pageDown_.Matches(k->key))
    cursor_ = std::min(n - 1, cursor_ + page);
  else if (choose_.Matches(k->key))
    submitted_ = true;
  return {};
}

std::string SelectBase::View(const ui::FieldStyles& s) const {
  std::vector<std::string> lines;
  lines.push_back(s.title.Render(title_));
  if (!description_.empty()) lines.push_back(s.description.Render(description_));
  int n = static_cast<int>(labels_.size());
  // Rows for options: the given height, or what fits under the title, the
  // help line and the lines above (at least 3), or all when the size is
  // unknown.
  int rows = height_ > 0 ? height_ : termRows_ > 0 ? std::max(3, termRows_ - 6) : n;
  rows = std::min(rows, n);
  // Keeps the cursor near the middle, except at the ends of the list. With n = 20 and rows = 6,
  // cursor 10 gives top 7, cursor 1 gives 0 and cursor 19 gives 14 (16 clamped), so the window
  // never runs past the labels.
  int top = std::clamp(cursor_ - rows / 2, 0, std::max(0, n - rows));
  // Measured in display cells, not bytes, so that unselected labels line up with the selected one
  // behind its glyph.
  std::string pad(static_cast<size_t>(ui::DisplayWidth(s.selectCursorGlyph)), ' ');
  for (int i = top; i < top + rows; ++i) {
    const std::string& label = labels_[static_cast<size_t>(i)];
    if (i == cursor_)
      lines.push_back(s.selectCursor.Render(s.selectCursorGlyph) + s.selectedOption.Render(label));
    else
      lines.push_back(pad + s.option.Render(label));
  }
  // Shown only when some options are out of view. The position counts from 1, so cursor 10 of 20
  // reads 11/20.
  if (rows < n) {
    std::string more;
    if (top > 0) more += s.prevIndicator.Render("↑");
    if (top + rows < n) more += s.nextIndicator.Render("↓");
    lines.push_back(pad + s.description.Render(fmt::format("{}/{} ", cursor_ + 1, n)) + more);
  }
  return Bordered(s, lines);
}

std::string SelectBase::Summary(const ui::FieldStyles& s) const {
  std::string answer = labels_.empty() ? "" : labels_[static_cast<size_t>(cursor_)];
  return Bordered(s, {s.title.Render(title_) + " " + s.option.Render(answer)});
}

// ---- Confirm --------------------------------------------------------------

Cmds Confirm::Update(const Msg& msg) {
  auto* k = KeyOf(msg);
  if (!k) return {};
  // These movement keys are compared by name; toggle_ only feeds the help line, so a change to
  // either must be repeated in the other.
  std::string name = k->key.String();
  if (name == "left" || name == "h")
    choice_ = true;
  else if (name == "right" || name == "l")
    choice_ = false;
  else if (name == "tab")
    choice_ = !choice_;
  else if (accept_.Matches(k->key)) {
    choice_ = true;
    submitted_ = true;
  } else if (reject_.Matches(k->key)) {
    choice_ = false;
    submitted_ = true;
  } else if (submit_.Matches(k->key)) {
    // Enter leaves choice_ alone, so the highlighted button is the answer.
    submitted_ = true;
  }
  return {};
}

std::string Confirm::View(const ui::FieldStyles& s) const {
  std::vector<std::string> lines;
  lines.push_back(s.title.Render(title_));
  if (!description_.empty()) lines.push_back(s.description.Render(description_));
  lines.push_back("");
  auto button = [&](const std::string& label, bool focused) {
    return (focused ? s.focusedButton : s.blurredButton).Render("  " + label + "  ");
  };
  lines.push_back(button(yes_, choice_) + "  " + button(no_, !choice_));
  return Bordered(s, lines);
}

std::string Confirm::Summary(const ui::FieldStyles& s) const {
  return Bordered(s, {s.title.Render(title_) + " " + s.option.Render(choice_ ? yes_ : no_)});
}

core::Result<bool> Confirm::RunValue(ProgramOptions opts) const {
  bool out = false;
  Confirm copy = *this;
  // Redirects the answer to the local, so a variable bound to the original is not written. The
  // form copies the field again, but the pointer still leads to out, which outlives the form.
  copy.target_ = &out;
  VORL_CHECK(Form({copy}).Run(std::move(opts)));
  return out;
}

// ---- Input ----------------------------------------------------------------

Cmds Input::Update(const Msg& msg) {
  auto* k = KeyOf(msg);
  if (!k) return {};
  if (submit_.Matches(k->key)) {
    // Drops the error of an earlier attempt first, so an accepted text is not left with a stale
    // message.
    err_.reset();
    if (validate_) {
      auto st = validate_(input_.Value());
      if (!st) {
        err_ = st.error().message();
        // submitted_ stays false, which keeps the form on this field.
        return {};
      }
    }
    submitted_ = true;
    return {};
  }
  // Kept for the comparison below: a key that only moves the cursor does not run the validator
  // again.
  std::string before = input_.Value();
  Cmds cmds = input_.Update(msg);
  // Once an error is shown it follows the text, so it goes away as soon as
  // the text is fixed.
  if (err_ && validate_ && input_.Value() != before) {
    auto st = validate_(input_.Value());
    if (st)
      err_.reset();
    else
      err_ = st.error().message();
  }
  return cmds;
}

std::string Input::View(const ui::FieldStyles& s) const {
  std::vector<std::string> lines;
  std::string title = s.title.Render(title_);
  if (err_) title += s.errorIndicator.Render(" *");
  lines.push_back(title);
  if (!description_.empty()) lines.push_back(s.description.Render(description_));
  // Styles are applied to a copy because this method is const; input_ itself keeps its own
  // settings.
  TextInput ti = input_;
  ti.Prompt(s.textPromptGlyph)
      .PromptStyle(s.textPrompt)
      .TextStyle(s.textText)
      .PlaceholderStyle(s.textPlaceholder)
      .CursorStyle(s.textCursor);
  lines.push_back(ti.View());
  if (err_) lines.push_back(s.errorMessage.Render("* " + *err_));
  return Bordered(s, lines);
}

std::string Input::Summary(const ui::FieldStyles& s) const {
  std::string shown = input_.Value();
  // A hidden answer shows neither its text nor its length.
  if (echo_ != EchoMode::Normal) shown = input_.Length() > 0 ? "********" : "";
  return Bordered(s, {s.title.Render(title_) + " " + s.textText.Render(shown)});
}

core::Result<std::string> Input::RunValue(ProgramOptions opts) const {
  // Starts as the current text and is overwritten by Commit when the form completes.
  std::string out = input_.Value();
  Input copy = *this;
  copy.target_ = &out;
  VORL_CHECK(Form({copy}).Run(std::move(opts)));
  return out;
}

core::Status SpinnerAction(std::string_view title, const std::function<core::Status()>& action) {
  return ui::RunWithSpinner(title, action);
}

}  // namespace vorl::tui
