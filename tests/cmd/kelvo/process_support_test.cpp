// The harness that runs the real binary: what its children get of the test's
// own process.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process_support.h"

namespace kelvo::testing {
namespace {

// A connection of the test's own that any child could inherit, as the
// emulator's sockets are (Asio opens and accepts them without close-on-exec):
// once the test closes its end, the other end sees the close at once only if
// no child holds a copy. One that did would keep, say, the emulator's side
// of a tunnel open after the emulator closed it, and the peer behind the
// tunnel would wait for that end as long as the child ran.
TEST(ProcessChildren, HoldNoneOfTheTestsDescriptors) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  TempDir home, bin;
  bin.write("kelvo-snooze", "#!/bin/sh\necho ready\nread line\nexit 0\n", 0755);
  Process child(kelvoBinary(),
                {.args = {"snooze"}, .env = baseEnv(home.path(), bin.path()), .keepStdinOpen = true});
  // kelvo and its plug-in are running, each with whatever it inherited.
  ASSERT_TRUE(child.waitForOut("ready"));

  ::close(ends[1]);
  pollfd p{ends[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "a child holds the test's end of the connection";
  char byte;
  EXPECT_EQ(::recv(ends[0], &byte, 1, MSG_DONTWAIT), 0);
  ::close(ends[0]);

  child.closeStdin();
  EXPECT_EQ(child.wait().exitCode, 0);
}

}  // namespace
}  // namespace kelvo::testing
