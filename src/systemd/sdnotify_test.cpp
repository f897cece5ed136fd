/*
 * The tests bind real datagram sockets in the receiver's place and check what SdNotify delivers,
 * then compare its error texts in full. Sending and receiving happen on one thread, as the
 * datagrams wait in the socket's queue. NOTIFY_SOCKET is shared by the whole process, so each test
 * sets it before its calls and unsets it at the end.
 */
#include "systemd/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace evr::systemd {
namespace {

// A datagram socket bound at name (abstract when it starts with '@').
int Listen(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, name.data(), name.size());
  // The length must be counted as the sender counts it, or an abstract name would be a different
  // address.
  socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
  if (name[0] == '@') sa.sun_path[0] = 0;
  else ++len;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << strerror(errno);
  return fd;
}

std::string Receive(int fd) {
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

TEST(SdNotify, SendsEachStateAsOneDatagram) {
  for (std::string name : {std::string("/tmp/evr-notify-") + std::to_string(getpid()),
                           std::string("@evr-notify-") + std::to_string(getpid())}) {
    // A socket file left at this path would make bind fail; an abstract name has no file.
    if (name[0] == '/') ::unlink(name.c_str());
    int fd = Listen(name);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(SdNotify("READY=1").ok());
    // Both states are sent before either is read, so states merged into one datagram would fail
    // the first comparison.
    EXPECT_TRUE(SdNotify("STOPPING=1").ok());
    EXPECT_EQ(Receive(fd), "READY=1") << name;
    EXPECT_EQ(Receive(fd), "STOPPING=1") << name;
    ::close(fd);
    if (name[0] == '/') ::unlink(name.c_str());
  }
  unsetenv("NOTIFY_SOCKET");
}

TEST(SdNotify, Errors) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(SdNotify("READY=1").Message(), "SdNotify: NOTIFY_SOCKET not set");
  setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_EQ(SdNotify("READY=1").Message(), "SdNotify: NOTIFY_SOCKET not set");
  setenv("NOTIFY_SOCKET", "/nonexistent/notify", 1);
  EXPECT_EQ(SdNotify("READY=1").Message(),
            "SdNotify: could not connect to NOTIFY_SOCKET dial unixgram /nonexistent/notify: connect: No such file "
            "or directory");
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace evr::systemd
