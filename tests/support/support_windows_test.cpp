// The Windows side of the test support: scratch folders named in UTF-8,
// loopback listeners through Winsock, and a clear failure where a test
// reaches for what only POSIX systems have.
#include "tests/support/support.h"

#include <winsock2.h>

#include <filesystem>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "internal/base/native.h"

namespace kelvo::testsupport {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, BelowTheSystemsTemporaryFolderAndGoneWithEverythingInIt) {
  std::string path;
  {
    // The prefix ends in an e with an acute accent, two bytes in UTF-8 but one wide character.
    // That makes the prefix and its dash 11 wide characters, the length compared below.
    TempDir d("kelvo-caf\xc3\xa9");
    path = d.path();
    EXPECT_TRUE(fs::is_directory(nativePath(path))) << path;
    // Appending an empty name gives both sides a trailing separator, so it does not matter whether
    // the system's path already ends in one.
    EXPECT_EQ(nativePath(path).parent_path() / "", fs::temp_directory_path() / "");
    EXPECT_EQ(nativePath(path).filename().wstring().substr(0, 11), L"kelvo-caf\u00e9-");
    std::string f = d.write("a/b/\xe2\x82\xac.txt", "x");
    EXPECT_EQ(slurp(f), "x");
    EXPECT_TRUE(fs::exists(nativePath(path) / L"a" / L"b" / L"\u20ac.txt"));
  }
  EXPECT_FALSE(fs::exists(nativePath(path)));
}

TEST(Shell, FailsTheTestWithItsReason) {
  EXPECT_NONFATAL_FAILURE(runShell("true"), "runShell needs /bin/sh");
}

TEST(SilentListener, HoldsAConnectionWithoutAnswering) {
  // Comes before the raw socket below because its constructor starts Winsock.
  SilentListener listener(SilentListener::Mode::Holds);
  const std::string url = listener.url();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Takes the port from the text after the last colon; stoi stops at the first character that is
  // not a digit.
  a.sin_port = htons(static_cast<u_short>(std::stoi(url.substr(url.rfind(':') + 1))));
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << WSAGetLastError();
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  char c;
  // Would-block means the connection is open with nothing to read; an orderly close would have
  // made recv return 0.
  EXPECT_EQ(::recv(s, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ::closesocket(s);
}

}  // namespace
}  // namespace kelvo::testsupport
