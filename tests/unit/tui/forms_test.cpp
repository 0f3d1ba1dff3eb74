/*
 * Feeds select, confirm and input fields, alone or joined into forms, with terminal bytes or
 * single key messages, and checks the answers, screen text and errors that come out. Whole-form
 * tests go through RunKeys, which sends the bytes through a pipe and gathers the drawn output in
 * the fixture's string; field tests call Update and View directly. Bound variables are read after
 * the run, since answers reach them when the form completes.
 */
#include "tui/forms.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ui/palette.h"
#include "ui/width.h"

namespace vorl::tui {
namespace {

class Forms : public ::testing::Test {
 protected:
  void SetUp() override { ui::SetColorMode(ui::ColorMode::None); }
  // Two tests switch to TrueColor partway; the reset keeps colour codes out of whatever runs next
  // in the process.
  void TearDown() override { ui::SetColorMode(ui::ColorMode::None); }

  // Runs a form headless, its keys read from a pipe holding `bytes` (as a
  // terminal sends them); the pipe ends after them, so a form still waiting
  // fails instead of hanging.
  core::Status RunKeys(Form& f, std::string_view bytes) {
    int fds[2];
    if (pipe(fds) != 0) return core::Fail("pipe");
    // Everything is written before Run starts to read, so the bytes must fit in the pipe's buffer;
    // more would block here, with no reader to drain it. A short write counts as a failure.
    if (write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      return core::Fail("write");
    close(fds[1]);
    ProgramOptions o;
    o.writer = [this](std::string_view s) { out += s; };
    o.testInputFd = fds[0];
    o.escTimeout = std::chrono::milliseconds(1);
    auto st = f.Run(o);
    close(fds[0]);
    return st;
  }
  // The text left on screen: the final frame.
  std::string FinalView(const Form& f) { return ui::StripAnsi(f.View()); }

  std::string out;
};

std::vector<Option<std::string>> Fruits() {
  return {{"Apple", "apple"}, {"Banana", "banana"}, {"Cherry", "cherry"}};
}

struct SelectCase {
  const char* name;
  std::string keys;
  std::string chosen;
};

class SelectKeys : public Forms, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(SelectKeys, ChoosesTheHighlightedOption) {
  std::string v;
  Form f({Select<std::string>().Title("Fruit").Options(Fruits()).Value(&v)});
  ASSERT_TRUE(RunKeys(f, GetParam().keys));
  EXPECT_EQ(v, GetParam().chosen);
  EXPECT_TRUE(f.Completed());
}

// Enter (\r) submits each row. The cursor starts on Apple and stops at both ends without wrapping:
// jjjjj asks for five steps down but rests on Cherry, the last of three. ESC [ B and ESC O B are
// two encodings of the same down arrow.
INSTANTIATE_TEST_SUITE_P(Keys, SelectKeys,
                         ::testing::Values(SelectCase{"first_preselected", "\r", "apple"},
                                           SelectCase{"down", "\x1b[B\r", "banana"},
                                           SelectCase{"j_j", "jj\r", "cherry"},
                                           SelectCase{"stops_at_last", "jjjjj\r", "cherry"},
                                           SelectCase{"up_stops_at_first", "\x1b[A\x1b[Ak\r", "apple"},
                                           SelectCase{"down_then_up", "jjk\r", "banana"},
                                           SelectCase{"end_home", "\x1b[F\r", "cherry"},
                                           SelectCase{"ss3_down", "\x1bOB\r", "banana"}),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(Forms, SelectPreselectsTheBoundValueOrTheDefault) {
  std::string v = "cherry";
  Select<std::string> s;
  s.Title("Fruit").Options(Fruits()).Value(&v);
  EXPECT_EQ(s.Chosen(), "cherry");
  // kiwi is not among the options. With a default given, the cursor falls back to banana; the
  // third select has none and falls back to the first option.
  std::string none = "kiwi";
  Select<std::string> d;
  d.Title("Fruit").Options(Fruits()).Value(&none).Default("banana");
  EXPECT_EQ(d.Chosen(), "banana");
  Select<std::string> unknown;
  unknown.Options(Fruits()).Value(&none);
  EXPECT_EQ(unknown.Chosen(), "apple");
}

TEST_F(Forms, EscapeOrCtrlCAbortsAndLeavesTheValueAlone) {
  // The j first moves the highlight to Banana, so an unchanged value shows that moving the cursor
  // does not write it.
  for (std::string keys : {"j\x1b", "j\x03"}) {
    std::string v = "unchanged";
    Form f({Select<std::string>().Title("Fruit").Options(Fruits()).Value(&v)});
    auto st = RunKeys(f, keys);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrUserAborted()));
    EXPECT_EQ(st.error().message(), "user aborted");
    EXPECT_EQ(v, "unchanged");
    EXPECT_TRUE(f.Aborted());
    // Nothing of the aborted question stays on screen.
    EXPECT_EQ(FinalView(f), "");
  }
}

TEST_F(Forms, SelectViewMarksTheCursorRow) {
  Select<int> s;
  s.Title("Pick").Options({{"one", 1}, {"two", 2}});
  s.Update(KeyMsg{TypeKey(KeyType::Down)});
  auto theme = ui::FormTheme();
  EXPECT_EQ(ui::StripAnsi(s.View(theme.focused)), "┃ Pick\n┃   one\n┃ > two");
  EXPECT_EQ(ui::StripAnsi(s.Summary(theme.blurred)), "  Pick two");
}

TEST_F(Forms, TitlesAndLabelsShowControlCharactersInsteadOfSendingThem) {
  // Labels and titles carry vorl names and process names from the server.
  Select<int> s;
  s.Title("Pick\x1b]0;owned\x07").Options({{"web\x1b[2J", 1}, {"api\rX", 2}});
  auto theme = ui::FormTheme();
  // The output is compared raw, because StripAnsi would remove real escape sequences and so hide
  // them. ESC must come out as the four characters \x1b and a carriage return as \r.
  EXPECT_EQ(s.View(theme.focused), "┃ Pick\\x1b]0;owned\\x07\n┃ > web\\x1b[2J\n┃   api\\rX");
  Confirm c;
  // The newline in the title stays a line break while the ESC is spelled out. The answer follows
  // the title's last line and is No because nothing set another.
  c.Title("Destroy vorl 'a\x1b[1Ab'?\nThis cannot be undone.");
  EXPECT_EQ(ui::StripAnsi(c.Summary(theme.blurred)),
            "  Destroy vorl 'a\\x1b[1Ab'?\nThis cannot be undone. No");
}

TEST_F(Forms, SelectScrollsLongListsAroundTheCursor) {
  std::vector<Option<int>> opts;
  for (int i = 0; i < 20; ++i) opts.push_back({"item" + std::to_string(i), i});
  Select<int> s;
  s.Title("Many").Options(opts).Height(4);
  // Ten steps down from index 0 reach index 10, shown as 11/20 because the position counts from
  // one. With a height of 4 the window has moved past item0.
  for (int i = 0; i < 10; ++i) s.Update(KeyMsg{TypeKey(KeyType::Down)});
  std::string v = ui::StripAnsi(s.View(ui::FormTheme().focused));
  EXPECT_NE(v.find("> item10"), std::string::npos) << v;
  EXPECT_EQ(v.find("item0\n"), std::string::npos) << v;
  EXPECT_NE(v.find("11/20"), std::string::npos) << v;
}

TEST_F(Forms, SelectFocusedStylesUseTheAccentColour) {
  ui::SetColorMode(ui::ColorMode::TrueColor);
  Select<int> s;
  s.Title("Pick").Options({{"one", 1}, {"two", 2}});
  std::string focused = s.View(ui::FormTheme().focused);
  EXPECT_NE(focused.find(ui::AccentStyle().Render("> ")), std::string::npos);
  EXPECT_NE(focused.find(ui::Style().Bold().Foreground(ui::ColorAccent).Render("Pick")), std::string::npos);
}

struct ConfirmCase {
  const char* name;
  bool initial;
  std::string keys;
  bool answer;
};

class ConfirmKeys : public Forms, public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(ConfirmKeys, Answers) {
  const auto& c = GetParam();
  // This out hides the fixture's string of the same name; RunKeys still appends to the string.
  bool out = c.initial;  // the bound value is the default
  Form f({Confirm().Title("Start it?").Value(&out)});
  ASSERT_TRUE(RunKeys(f, c.keys));
  EXPECT_EQ(out, c.answer);
}

// The y and n rows hold no \r: the pipe ends after the letter, so they pass only if the letter
// itself submits. In h_l, h moves to Yes and l back to No, which gives false.
INSTANTIATE_TEST_SUITE_P(Keys, ConfirmKeys,
                         ::testing::Values(ConfirmCase{"default_no", false, "\r", false},
                                           ConfirmCase{"default_yes", true, "\r", true},
                                           ConfirmCase{"left_picks_yes", false, "\x1b[D\r", true},
                                           ConfirmCase{"right_picks_no", true, "\x1b[C\r", false},
                                           ConfirmCase{"tab_toggles", false, "\t\r", true},
                                           ConfirmCase{"tab_twice", false, "\t\t\r", false},
                                           ConfirmCase{"y_answers_at_once", false, "y", true},
                                           ConfirmCase{"n_answers_at_once", true, "n", false},
                                           ConfirmCase{"h_l", false, "hl\r", false}),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(Forms, ConfirmRunValueReturnsTheAnswerAndShowsTheButtons) {
  Confirm c;
  c.Title("Vorl 'web' is stopped. Start it?").Affirmative("Yes").Negative("No").Default(false);
  EXPECT_EQ(ui::StripAnsi(c.View(ui::FormTheme().focused)),
            "┃ Vorl 'web' is stopped. Start it?\n┃ \n┃   Yes      No  ");
  ui::SetColorMode(ui::ColorMode::TrueColor);
  // The highlighted button is the negative one (default No), on the accent.
  EXPECT_NE(c.View(ui::FormTheme().focused).find(ui::FormTheme().focused.focusedButton.Render("  No  ")),
            std::string::npos);
}

TEST_F(Forms, InputValidatesOnEnterAndShowsTheErrorUntilFixed) {
  std::string v;
  Input in;
  in.Title("Host")
      .Placeholder("example.com")
      .CharLimit(10)
      .Value(&v)
      .Validate([](const std::string& s) -> core::Status {
        if (s.find('.') == std::string::npos) return core::Fail("must contain a dot");
        return core::Ok();
      });
  in.Focus();
  // Each call makes a new decoder, so an escape sequence must not be split between calls. The keys
  // go straight to the field, with no form around it.
  auto send = [&](std::string_view bytes) {
    KeyDecoder d;
    for (auto& k : d.Feed(bytes)) in.Update(KeyMsg{k});
  };
  send("abc\r");
  EXPECT_FALSE(in.Submitted());
  ASSERT_TRUE(in.ShownError().has_value());
  EXPECT_EQ(*in.ShownError(), "must contain a dot");
  EXPECT_NE(ui::StripAnsi(in.View(ui::FormTheme().focused)).find("┃ * must contain a dot"),
            std::string::npos);
  send("x");  // still invalid: the error stays
  EXPECT_TRUE(in.ShownError().has_value());
  // abcx.io contains a dot, so the edit clears the error before Enter is pressed again: once an
  // error is shown, edits are checked too.
  send(".io");
  EXPECT_FALSE(in.ShownError().has_value());
  send("\r");
  EXPECT_TRUE(in.Submitted());
  EXPECT_EQ(in.Text(), "abcx.io");
  EXPECT_EQ(v, "");  // written only on Commit
  in.Commit();
  EXPECT_EQ(v, "abcx.io");
}

TEST_F(Forms, InputRespectsTheCharLimitAndHidesPasswords) {
  std::string pw;
  // The limit drops the last two letters of secret. The summary shows eight stars for four
  // characters, so it does not give the length away.
  Form f({Input().Title("Password").Echo(EchoMode::Password).CharLimit(4).Value(&pw)});
  ASSERT_TRUE(RunKeys(f, "secret\r"));
  EXPECT_EQ(pw, "secr");
  EXPECT_EQ(out.find("secr"), std::string::npos) << out;
  EXPECT_EQ(FinalView(f), "  Password ********");
}

TEST_F(Forms, WizardRunsFieldsInSequenceAndCanGoBack) {
  // Ctrl+U (\x15) has to clear this text first, since typing appends to it and would give
  // oldnew.dev. Tier 0 matches no option, so the select starts on small.
  std::string domain = "old";
  int tier = 0;
  bool go = false;
  Form f({
      Input().Title("Domain").Value(&domain),
      Select<int>().Title("Tier").Options({{"small", 1}, {"large", 2}}).Value(&tier),
      Confirm().Title("Install?").Value(&go),
  });
  // Type a domain, pick large, go back (shift+tab) to the select, pick
  // small instead, then confirm with y.
  ASSERT_TRUE(RunKeys(f, "\x15new.dev\rj\r\x1b[Zk\ry"));
  EXPECT_EQ(domain, "new.dev");
  EXPECT_EQ(tier, 1);
  EXPECT_TRUE(go);
  EXPECT_EQ(FinalView(f), "  Domain new.dev\n  Tier small\n  Install? Yes");
}

TEST_F(Forms, AbortInTheMiddleOfAWizardWritesNothing) {
  std::string domain = "keep";
  int tier = 7;
  Form f({Input().Title("Domain").Value(&domain),
          Select<int>().Title("Tier").Options({{"small", 1}}).Value(&tier)});
  // x turns keep into keepx and Enter moves on to the select, where Ctrl+C aborts. Answers stay in
  // the fields until the whole form is done, so even the finished one is not written.
  auto st = RunKeys(f, "x\r\x03");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrUserAborted()));
  EXPECT_EQ(domain, "keep");
  EXPECT_EQ(tier, 7);
  // The answered field stays on screen as a summary.
  EXPECT_EQ(FinalView(f), "  Domain keepx");
}

TEST_F(Forms, ViewShowsAnsweredFieldsTheCurrentOneAndHelp) {
  Form f({Input().Title("Name"), Confirm().Title("Sure?")});
  f.Init();
  f.Update(KeyMsg{RuneKey("a")});
  f.Update(KeyMsg{TypeKey(KeyType::Enter)});
  std::string v = ui::StripAnsi(f.View());
  // The first blank line separates the fields from the help; the empty row inside the confirm
  // carries a bar, so it does not end the search early.
  EXPECT_EQ(v.substr(0, v.find("\n\n")), "  Name a\n┃ Sure?\n┃ \n┃   Yes      No  ");
  EXPECT_NE(v.find("enter submit"), std::string::npos) << v;
  EXPECT_NE(v.find("esc cancel"), std::string::npos) << v;
}

TEST_F(Forms, RunWithoutATerminalNamesTheHint) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  core::Output io(fds[0], fds[1], fds[1]);
  ProgramOptions o;
  o.io = &io;
  o.terminalHint = "a vorl name";
  auto r = Select<int>().Title("Select a vorl").Options({{"a", 1}}).RunValue(o);
  close(fds[0]);
  close(fds[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot ask a question without a terminal; pass a vorl name");
}

TEST_F(Forms, EmptyFormCompletesAtOnce) {
  Form f(std::vector<FieldRef>{});
  // The pipe is empty and closed, and end of input would be an error, so this passes only if the
  // form finishes without needing a key.
  ASSERT_TRUE(RunKeys(f, ""));
  EXPECT_TRUE(f.Completed());
}

}  // namespace
}  // namespace vorl::tui
