// The terminal layer on a real pseudo-terminal: raw mode and its restoring,
// the size, and size changes as SIGWINCH brings them.
#include "internal/term/term.h"

#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace kelvo::term {
namespace {

// Gives each test a new pseudo-terminal. The code under test works on the slave end, as a program
// would, and the master end plays the terminal's part.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // winsize lists rows before columns, so {24, 80} here is Size{80, 24} in the tests.
    winsize ws{24, 80, 0, 0};
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  }
  void TearDown() override {
    ::close(master);
    ::close(slave);
  }
  termios settings() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t;
  }
  int master = -1, slave = -1;
};

// Compares the modes and control characters field by field; line speeds are not looked at.
bool same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST_F(PtyTest, RawModeLastsAsLongAsItsObject) {
  EXPECT_TRUE(isTerminal(slave));
  // Holds whether or not the tests run on a terminal; it fails only if isTerminal says yes where
  // isatty says no.
  EXPECT_FALSE(isTerminal(STDIN_FILENO) && !::isatty(STDIN_FILENO));
  termios before = settings();
  {
    auto raw = RawMode::enable(slave);
    ASSERT_TRUE(raw) << raw.error().what();
    termios now = settings();
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(now.c_oflag & OPOST, 0u);
    EXPECT_EQ(now.c_cc[VMIN], 1);
    // One at a time.
    EXPECT_FALSE(RawMode::enable(slave));
  }
  EXPECT_TRUE(same(settings(), before));
  // The first RawMode has ended by now, so the refusal below comes from the pipe and not from the
  // rule of one at a time.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  auto notTerminal = RawMode::enable(pipeFds[0]);
  ASSERT_FALSE(notTerminal);
  EXPECT_EQ(notTerminal.error().what(), "make terminal raw: Inappropriate ioctl for device");
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST_F(PtyTest, SizesFirstAndOnEveryChange) {
  auto size = getSize(slave);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (Size{80, 24}));
  auto m = SizeMonitor::start(slave);
  ASSERT_TRUE(m) << m.error().what();
  auto first = (*m)->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Size{80, 24}));
  // The new size is set through the master. The signal is then raised by hand, since this terminal
  // is not made the controlling terminal of the test process.
  winsize ws{40, 120, 0, 0};
  ::ioctl(master, TIOCSWINSZ, &ws);
  ::raise(SIGWINCH);
  auto second = (*m)->next();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (Size{120, 40}));
  // next() has to return empty whether stop() comes before or during its wait. The thread is
  // declared after m, so it is joined before the monitor goes away.
  std::jthread stopper([&] { (*m)->stop(); });
  EXPECT_FALSE((*m)->next());
}

}  // namespace
}  // namespace kelvo::term
