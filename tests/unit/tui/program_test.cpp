/*
 * Runs the event loop with small scripted models and checks message order, drawing, errors and
 * shutdown. A message, whether sent, typed or produced by a command on a worker thread, reaches
 * the model's Update, which may change the view and return further commands. Quit is returned the
 * same way and ends the run. Captured and FakeStreams collect the output while TestModel records
 * what it received, so they must outlive the program's run.
 */
#include "tui/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "tui/render.h"

namespace vorl::tui {
namespace {

struct Captured {
  std::string out;
  // The writer keeps a pointer to this object, so it has to stay in place while the program runs.
  // Width 0 stands for an unknown size, and then no size message arrives; any other width comes
  // with a height of 24.
  ProgramOptions Options(int width = 0) {
    ProgramOptions o;
    o.writer = [this](std::string_view s) { out += s; };
    o.width = width;
    o.height = width ? 24 : 0;
    return o;
  }
};

struct ValueMsg {
  int v;
};

// A model whose behaviour each test sets through small hooks.
class TestModel : public Model {
 public:
  std::function<Cmds()> init = [] { return Cmds{}; };
  std::function<Cmds(TestModel&, const Msg&)> update = [](TestModel&, const Msg&) { return Cmds{}; };
  std::vector<std::string> seen;  // what Update received, in order
  std::string view = "view";

  Cmds Init() override { return init(); }
  Cmds Update(const Msg& m) override {
    // Recording comes before the hook, so a message that makes the hook quit or throw is still in
    // the list. Other message types are passed on unrecorded.
    if (auto* k = m.As<KeyMsg>()) seen.push_back("key:" + k->key.String());
    if (auto* v = m.As<ValueMsg>()) seen.push_back("value:" + std::to_string(v->v));
    if (auto* w = m.As<WindowSizeMsg>()) seen.push_back("size:" + std::to_string(w->width));
    return update(*this, m);
  }
  std::string View() const override { return view; }
};

Cmds QuitOnKey(TestModel&, const Msg& m) {
  if (m.Is<KeyMsg>()) return {Quit()};
  return {};
}

TEST(Program, CommandsRunOnWorkersAndDeliverTheirMessage) {
  TestModel m;
  auto caller = std::this_thread::get_id();
  // Shared because the command holds its own copy of the pointer. The worker writes the id before
  // its message is delivered, and that message ends the run, so the read after Run comes after the
  // write.
  auto ranOn = std::make_shared<std::thread::id>();
  m.init = [=] {
    return Cmds{Cmd([=] {
      *ranOn = std::this_thread::get_id();
      return Msg(ValueMsg{7});
    })};
  };
  m.update = [](TestModel& self, const Msg& msg) -> Cmds {
    if (auto* v = msg.As<ValueMsg>()) {
      self.view = "got " + std::to_string(v->v);
      return {Quit()};
    }
    return {};
  };
  Captured c;
  ASSERT_TRUE(Program(m, c.Options()).Run());
  EXPECT_EQ(m.seen, std::vector<std::string>{"value:7"});
  EXPECT_NE(*ranOn, caller);
  EXPECT_TRUE(c.out.ends_with("got 7\n")) << c.out;
}

TEST(Program, EmptyMessagesFromCommandsAreDropped) {
  TestModel m;
  m.init = [] { return Cmds{Cmd([] { return Msg(); }), Cmd([] { return Msg(ValueMsg{1}); })}; };
  m.update = [](TestModel&, const Msg& msg) -> Cmds { return msg.Is<ValueMsg>() ? Cmds{Quit()} : Cmds{}; };
  Captured c;
  ASSERT_TRUE(Program(m, c.Options()).Run());
  EXPECT_EQ(m.seen, std::vector<std::string>{"value:1"});
}

struct TickMsg {
  int n;
};

TEST(Program, TicksArriveInOrderAndCanBeChained) {
  TestModel m;
  auto ticks = std::make_shared<int>(0);
  m.init = [] { return Cmds{Tick(std::chrono::milliseconds(1), [](auto) { return TickMsg{1}; })}; };
  m.update = [ticks](TestModel&, const Msg& msg) -> Cmds {
    auto* t = msg.As<TickMsg>();
    if (!t) return {};
    EXPECT_EQ(t->n, *ticks + 1);
    ++*ticks;
    if (*ticks == 3) return {Quit()};
    // The next tick is requested only when the last one has arrived, so the numbers run 1, 2, 3
    // and the third quits.
    int next = t->n + 1;
    return {Tick(std::chrono::milliseconds(1), [next](auto) { return TickMsg{next}; })};
  };
  Captured c;
  ASSERT_TRUE(Program(m, c.Options()).Run());
  EXPECT_EQ(*ticks, 3);
}

TEST(Program, MessagesSentBeforeRunAreDeliveredInOrder) {
  TestModel m;
  int keys = 0;
  m.update = [&keys](TestModel&, const Msg& msg) -> Cmds {
    if (msg.Is<KeyMsg>() && ++keys == 3) return {Quit()};
    return {};
  };
  Captured c;
  Program p(m, c.Options());
  p.Send(KeyMsg{RuneKey("a")});
  p.Send(KeyMsg{TypeKey(KeyType::Down)});
  p.Send(KeyMsg{TypeKey(KeyType::Enter)});
  p.Send(KeyMsg{RuneKey("never")});  // after Quit: not delivered
  ASSERT_TRUE(p.Run());
  EXPECT_EQ(m.seen, (std::vector<std::string>{"key:a", "key:down", "key:enter"}));
}

TEST(Program, ReportsTheSizeFirstWhenKnown) {
  TestModel m;
  m.update = QuitOnKey;
  Captured c;
  // The size arrives ahead of the key, although the key was queued before Run.
  Program p(m, c.Options(33));
  p.Send(KeyMsg{RuneKey("q")});
  ASSERT_TRUE(p.Run());
  EXPECT_EQ(m.seen, (std::vector<std::string>{"size:33", "key:q"}));
}

TEST(Program, MessageFromAWorkerAfterTheEndIsDropped) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> workerDone = finished->get_future();
  std::shared_ptr<Sender> sender;
  {
    auto m = std::make_unique<TestModel>();
    // The command copies the future and the promise pointer, because it outlives this block and
    // must not touch the model or the program.
    m->init = [=] {
      return Cmds{Cmd([=] {
        released.wait();
        // Runs after the program and the model are gone.
        struct Done {
          std::shared_ptr<std::promise<void>> p;
          // The destructor runs after the return value has been built, so workerDone becomes ready
          // once the command has nothing left to do but hand over its message.
          ~Done() { p->set_value(); }
        } done{finished};
        return Msg(ValueMsg{99});
      })};
    };
    m->update = QuitOnKey;
    Captured c;
    auto p = std::make_unique<Program>(*m, c.Options());
    sender = p->GetSender();
    p->Send(KeyMsg{RuneKey("q")});
    // The worker is still waiting here and is released only after the block, so neither Run nor
    // the program's destructor may wait for it, or the test would hang.
    ASSERT_TRUE(p->Run());
    EXPECT_EQ(m->seen, std::vector<std::string>{"key:q"});
    p.reset();
    m.reset();
  }
  release->set_value();
  ASSERT_EQ(workerDone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  sender->Send(ValueMsg{1});  // a late sender is harmless too
}

TEST(Program, AnExceptionInACommandEndsTheRunWithAnError) {
  TestModel m;
  m.init = [] { return Cmds{Cmd([]() -> Msg { throw std::runtime_error("boom"); })}; };
  Captured c;
  auto st = Program(m, c.Options()).Run();
  ASSERT_FALSE(st);
  // The word command marks an exception from a worker; one thrown in Update gives the shorter
  // prefix seen in the next test. The last view is still left on screen.
  EXPECT_EQ(st.error().message(), "terminal program command failed: boom");
  EXPECT_TRUE(c.out.ends_with("view\n"));
}

TEST(Program, AnExceptionInUpdateEndsTheRunWithAnError) {
  TestModel m;
  m.update = [](TestModel&, const Msg& msg) -> Cmds {
    if (msg.Is<KeyMsg>()) throw std::logic_error("bad state");
    return {};
  };
  Captured c;
  Program p(m, c.Options());
  p.Send(KeyMsg{RuneKey("x")});
  auto st = p.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "terminal program failed: bad state");
}

TEST(Program, RedrawsInPlaceAndLeavesTheLastFrame) {
  TestModel m;
  m.view = "first\nframe";
  m.update = [](TestModel& self, const Msg& msg) -> Cmds {
    auto* k = msg.As<KeyMsg>();
    if (!k) return {};
    if (k->key.type == KeyType::Enter) return {Quit()};
    self.view = "second";
    return {};
  };
  Captured c;
  Program p(m, c.Options());
  p.Send(KeyMsg{RuneKey("x")});
  p.Send(KeyMsg{TypeKey(KeyType::Enter)});
  ASSERT_TRUE(p.Run());
  // Traced: clear to the end of the screen and draw two lines; for the new view return to column
  // one, go up one line because the old frame held one line break, clear, and draw second. Enter
  // changes nothing, so no third frame follows, just the closing newline.
  EXPECT_EQ(c.out, "\x1b[Jfirst\nframe\r\x1b[1A\x1b[Jsecond\n");
}

class PipeInput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  void TearDown() override {
    // A closed writer is marked -1 and skipped, since closing its number again could hit a
    // descriptor opened in the meantime.
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  void Write(std::string_view s) {
    ASSERT_EQ(write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void CloseWriter() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(PipeInput, DecodesKeysAndSeparatesALoneEscByTimeout) {
  TestModel m;
  m.update = [](TestModel&, const Msg& msg) -> Cmds {
    auto* k = msg.As<KeyMsg>();
    return k && k->key.type == KeyType::Esc ? Cmds{Quit()} : Cmds{};
  };
  Captured c;
  auto o = c.Options();
  o.testInputFd = fds_[0];
  o.escTimeout = std::chrono::milliseconds(1);
  Write("a\x1b[Bé\x1b");  // the writer stays open: only the timeout ends the ESC
  ASSERT_TRUE(Program(m, o).Run());
  EXPECT_EQ(m.seen, (std::vector<std::string>{"key:a", "key:down", "key:é", "key:esc"}));
}

TEST_F(PipeInput, EndOfInputBeforeTheEndIsAnError) {
  TestModel m;
  Captured c;
  auto o = c.Options();
  o.testInputFd = fds_[0];
  Write("ab");
  CloseWriter();
  // The default update hook never quits, so the run ends through the closed input. Both keys are
  // delivered before the error is returned.
  auto st = Program(m, o).Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "terminal input closed");
  EXPECT_EQ(m.seen, (std::vector<std::string>{"key:a", "key:b"}));
}

TEST_F(PipeInput, RunWithoutATerminalFailsAtOnceNamingTheHint) {
  TestModel m;
  core::Output io(fds_[0], fds_[1], fds_[1]);
  ProgramOptions o;
  o.io = &io;
  o.terminalHint = "--yes";
  auto st = Program(m, o).Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot ask a question without a terminal; pass --yes");
  EXPECT_TRUE(st.error().Is(ErrNoTerminal()));
  // Nothing was drawn.
  CloseWriter();
  char buf[16];
  // With the writer closed, read gives 0 only if the pipe is empty; a drawn byte would be returned
  // first. With it still open, an empty pipe would block the read.
  EXPECT_EQ(read(fds_[0], buf, sizeof buf), 0);
}

// Streams as a capturing Output reports them, with the view collected.
struct FakeStreams {
  std::string out;
  core::Output io;
  // The first callback gathers text in out through this, so the object must not be copied or
  // moved; the second discards what it gets.
  explicit FakeStreams(core::Output::Streams s)
      : io([this](std::string_view b) { out += b; }, [](std::string_view) {}, s) {}
};

TEST(Program, AQuestionNeedsBothInputAndOutputToBeTerminals) {
  struct Case {
    const char* name;
    bool in, out;
    bool asks;
  } cases[] = {
      {"both terminals", true, true, true},
      {"output redirected to a file", true, false, false},
      {"input from a pipe", false, true, false},
      {"neither", false, false, false},
  };
  for (const auto& c : cases) {
    FakeStreams f({.inIsTerminal = c.in, .outIsTerminal = c.out});
    auto st = RequireTerminal("--name", f.io);
    EXPECT_EQ(static_cast<bool>(st), c.asks) << c.name;
    if (c.asks) continue;
    EXPECT_EQ(st.error().message(), "cannot ask a question without a terminal; pass --name") << c.name;
    EXPECT_TRUE(st.error().Is(ErrNoTerminal())) << c.name;

    // A program that reads keys refuses to start the same way, drawing nothing.
    TestModel m;
    ProgramOptions o;
    o.io = &f.io;
    o.terminalHint = "--name";
    auto run = Program(m, o).Run();
    ASSERT_FALSE(run) << c.name;
    EXPECT_TRUE(run.error().Is(ErrNoTerminal())) << c.name;
    EXPECT_EQ(f.out, "") << c.name;
  }
  FakeStreams none({});
  auto bare = RequireTerminal("", none.io);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "cannot ask a question without a terminal");
}

TEST(Program, OnADumbTerminalEachChangedViewIsPrintedBelowTheLast) {
  // TERM=dumb takes no cursor movement: no cursor hiding, no moving up, no
  // clearing; frames follow one another as plain lines.
  TestModel m;
  m.view = "start";
  m.init = [] { return Cmds{Cmd([] { return Msg(ValueMsg{1}); })}; };
  m.update = [](TestModel& self, const Msg& msg) -> Cmds {
    auto* v = msg.As<ValueMsg>();
    if (!v) return {};
    self.view = "frame " + std::to_string(v->v);
    // The view is set before this check, so the quitting message still yields its frame: values 1,
    // 2 and 3 print three frames below start.
    if (v->v == 3) return {Quit()};
    int next = v->v + 1;
    return {Cmd([next] { return Msg(ValueMsg{next}); })};
  };
  FakeStreams f({.outIsTerminal = true, .errIsTerminal = true, .outWidth = 80, .dumb = true});
  ProgramOptions o;
  o.io = &f.io;
  // The input is not marked as a terminal, so a program that reads keys would refuse to start.
  o.readInput = false;
  ASSERT_TRUE(Program(m, o).Run());
  EXPECT_EQ(f.out, "start\nframe 1\nframe 2\nframe 3\n");
}

}  // namespace
}  // namespace vorl::tui
