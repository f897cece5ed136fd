#include "systemd/fdstore.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace evr::systemd {
namespace {

// A stand-in for the manager's notification socket: a real datagram socket
// that records each message with the descriptor attached to it.
class ManagerSocket {
 public:
  ManagerSocket() {
    path_ = "/tmp/evr-fdstore-" + std::to_string(::getpid());
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.c_str(), path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    ::setenv("FDSTORE", "3", 1);
  }
  ~ManagerSocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("FDSTORE");
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  struct Message {
    std::string text;
    Fd fd;
  };
  // The next message, or text "<none>".
  Message Next() {
    char buf[512];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) return {"<none>", Fd()};
    Message m{std::string(buf, static_cast<size_t>(n)), Fd()};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int got;
        std::memcpy(&got, CMSG_DATA(c), sizeof got);
        m.fd.Reset(got);
      }
    }
    return m;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

bool sameSocket(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Fd datagramSocket() { return Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

TEST(FdStore, KeepHandsTheSocketToTheManagerOnceAndDropRemovesIt) {
  ManagerSocket manager;
  auto store = FdStore::FromEnvironment();
  ASSERT_TRUE(store->CanKeep());
  Fd sock = datagramSocket();

  ASSERT_TRUE(store->Keep("reqwarden", sock.get()));
  EXPECT_EQ(manager.Next().text, "FDSTOREREMOVE=1\nFDNAME=reqwarden");
  ManagerSocket::Message stored = manager.Next();
  EXPECT_EQ(stored.text, "FDSTORE=1\nFDNAME=reqwarden");
  ASSERT_TRUE(stored.fd);
  EXPECT_TRUE(sameSocket(stored.fd.get(), sock.get()));

  // The same socket again: the manager has it already.
  ASSERT_TRUE(store->Keep("reqwarden", sock.get()));
  EXPECT_EQ(manager.Next().text, "<none>");

  // Another socket under the name replaces it.
  Fd other = datagramSocket();
  ASSERT_TRUE(store->Keep("reqwarden", other.get()));
  EXPECT_EQ(manager.Next().text, "FDSTOREREMOVE=1\nFDNAME=reqwarden");
  stored = manager.Next();
  EXPECT_EQ(stored.text, "FDSTORE=1\nFDNAME=reqwarden");
  EXPECT_TRUE(sameSocket(stored.fd.get(), other.get()));

  store->Drop("reqwarden");
  EXPECT_EQ(manager.Next().text, "FDSTOREREMOVE=1\nFDNAME=reqwarden");
  EXPECT_EQ(manager.Next().text, "<none>");
}

// The manager keeps nothing where its store for the unit is off or too
// small: FDSTORE says its size where the manager sets it, else the unit's
// FileDescriptorStoreMax is asked for (a stand-in answers here). Either way
// the store holds its own copy for a reload, and the sockets outlive the
// process only with the manager or once a reload has begun.
TEST(FdStore, TheManagerKeepsOnlyWithRoomInItsStore) {
  ManagerSocket manager;
  struct Case {
    const char* fdstore;  // nullptr: unset
    long asked;           // the unit's FileDescriptorStoreMax; -1: the manager cannot be asked
    bool keeps;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"3", 0, true, ""},
      {"0", 3, false, "the service manager keeps at most 0 descriptors for this service (3 needed)"},
      {"2", 3, false, "the service manager keeps at most 2 descriptors for this service (3 needed)"},
      {nullptr, 3, true, ""},
      {nullptr, 1, false, "the service manager keeps at most 1 descriptors for this service (3 needed)"},
      {nullptr, -1, false, "the size of the service manager's descriptor store is unknown (no bus)"},
      {"x", 4, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fdstore ? c.fdstore : "unset");
    SCOPED_TRACE(c.asked);
    if (c.fdstore) {
      ::setenv("FDSTORE", c.fdstore, 1);
    } else {
      ::unsetenv("FDSTORE");
    }
    bool asked = false;
    auto store = FdStore::FromEnvironment({}, [&]() -> Result<long> {
      asked = true;
      if (c.asked < 0) return Error::New("no bus");
      return c.asked;
    });
    EXPECT_EQ(asked, c.fdstore == nullptr || std::string(c.fdstore) == "x");
    EXPECT_EQ(store->CanKeep(), c.keeps);
    EXPECT_EQ(store->NotKeptReason(), c.reason);
    Fd sock = datagramSocket();
    EXPECT_TRUE(store->Keep("nflog", sock.get()));
    EXPECT_EQ(manager.Next().text, c.keeps ? "FDSTOREREMOVE=1\nFDNAME=nflog" : "<none>");
    if (c.keeps) {
      EXPECT_EQ(manager.Next().text, "FDSTORE=1\nFDNAME=nflog");
    }
    EXPECT_EQ(store->KeepsPastExit(), c.keeps);
    store->SetHandingOver(true);
    EXPECT_TRUE(store->KeepsPastExit());
  }
  ::unsetenv("FDSTORE");
  ::unsetenv("NOTIFY_SOCKET");
  bool asked = false;
  auto alone = FdStore::FromEnvironment({}, [&]() -> Result<long> {
    asked = true;
    return 3;
  });
  EXPECT_FALSE(asked) << "no manager to ask";
  EXPECT_FALSE(alone->CanKeep());
  EXPECT_EQ(alone->NotKeptReason(), "");
}

// Runs body in a child process (it moves descriptors 3, 4, ... around) and
// expects it to exit 0; body returns a description of what went wrong.
void inChild(const std::function<std::string()>& body) {
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string why = body();
    (void)!::write(pipefd[1], why.data(), why.size());
    ::_exit(why.empty() ? 0 : 1);
  }
  ::close(pipefd[1]);
  std::string why;
  char buf[256];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) why.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << why;
}

// The variables a reload sets for the new image are what the next start
// reads: the same sockets under the same names, and nothing left in the
// environment for children.
TEST(FdStore, HandOverAndTakeBackRoundTrip) {
  ManagerSocket manager;
  inChild([] {
    auto store = FdStore::FromEnvironment();
    Fd a = datagramSocket(), b = datagramSocket();
    if (!store->Keep("nflog", a.get()) || !store->Keep("runtime", b.get())) return std::string("keep failed");
    if (Error err = store->HandOverEnvironment()) return err.Message();
    if (std::string(std::getenv("LISTEN_FDNAMES")) != "nflog:runtime") return std::string("names");
    if (std::string(std::getenv("LISTEN_FDS")) != "2") return std::string("count");
    if ((::fcntl(3, F_GETFD) & FD_CLOEXEC) != 0) return std::string("fd 3 would be closed by the exec");

    auto next = FdStore::FromEnvironment();
    if (std::getenv("LISTEN_FDS") || std::getenv("LISTEN_PID") || std::getenv("LISTEN_FDNAMES"))
      return std::string("variables left for children");
    if (next->Passed() != std::vector<std::string>{"nflog", "runtime"}) return std::string("passed names");
    Fd na = next->Take("nflog"), nb = next->Take("runtime");
    if (!na || !nb) return std::string("not taken");
    if (!sameSocket(na.get(), a.get()) || !sameSocket(nb.get(), b.get())) return std::string("other sockets");
    if ((::fcntl(na.get(), F_GETFD) & FD_CLOEXEC) == 0) return std::string("taken socket not close-on-exec");
    if (next->Take("nflog")) return std::string("taken twice");
    return std::string();
  });
}

// Without a manager a reload still hands the sockets over: the exec keeps
// them.
TEST(FdStore, AReloadWithoutAManagerHandsTheSocketsOver) {
  inChild([] {
    ::unsetenv("NOTIFY_SOCKET");
    auto store = FdStore::FromEnvironment();
    Fd a = datagramSocket();
    if (!store->Keep("reqwarden", a.get())) return std::string("not kept for the exec");
    if (store->KeepsPastExit()) return std::string("outlives a stop for good without a manager");
    store->SetHandingOver(true);
    if (Error err = store->HandOverEnvironment()) return err.Message();
    auto next = FdStore::FromEnvironment();
    Fd taken = next->Take("reqwarden");
    if (!taken || !sameSocket(taken.get(), a.get())) return std::string("not handed over");
    return std::string();
  });
}

// Whatever the process was started with from descriptor 3 up reaches no
// child: descriptors passed for another process, beyond a malformed count,
// or just left open by the starter are all made close-on-exec.
TEST(FdStore, DescriptorsNotPassedToUsAreCloseOnExec) {
  struct Case {
    const char* name;
    const char* listen_pid;  // "self", "parent" or nullptr
    const char* listen_fds;
  };
  const Case cases[] = {
      {"another process's", "parent", "1"},
      {"malformed count", "self", "1x"},
      {"negative count", "self", "-1"},
      {"nothing passed", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inChild([&c] {
      Fd a = datagramSocket();
      // 3 where a passed one would be, 7 further up; neither close-on-exec.
      if (::dup2(a.get(), 3) != 3 || ::dup2(a.get(), 7) != 7) return std::string("dup2");
      ::unsetenv("LISTEN_PID");
      ::unsetenv("LISTEN_FDS");
      if (c.listen_pid) {
        const pid_t pid = std::string(c.listen_pid) == "self" ? ::getpid() : ::getppid();
        ::setenv("LISTEN_PID", std::to_string(pid).c_str(), 1);
      }
      if (c.listen_fds) ::setenv("LISTEN_FDS", c.listen_fds, 1);
      auto store = FdStore::FromEnvironment();
      for (int fd : {3, 7}) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) return "descriptor " + std::to_string(fd) + " would reach a child";
      }
      return std::string();
    });
  }
}

TEST(FdStore, DescriptorsForAnotherProcessAreNotTaken) {
  inChild([] {
    Fd a = datagramSocket();
    if (::dup2(a.get(), 3) != 3) return std::string("dup2");
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_FDNAMES", "nflog", 1);
    ::setenv("LISTEN_PID", std::to_string(::getppid()).c_str(), 1);
    auto store = FdStore::FromEnvironment();
    if (store->Take("nflog")) return std::string("took a descriptor meant for another process");
    if (std::getenv("LISTEN_FDS")) return std::string("variables left");
    return std::string();
  });
}

TEST(FdStore, UnwantedPassedSocketsAreClosedAndDropped) {
  ManagerSocket manager;
  inChild([] {
    Fd a = datagramSocket(), b = datagramSocket();
    if (::dup2(a.get(), 3) != 3 || ::dup2(b.get(), 4) != 4) return std::string("dup2");
    ::setenv("LISTEN_FDS", "2", 1);
    ::setenv("LISTEN_FDNAMES", "nflog:runtime", 1);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    auto store = FdStore::FromEnvironment();
    if (store->ReleaseUnwanted({"runtime"}) != std::vector<std::string>{"nflog"}) return std::string("released");
    if (::fcntl(3, F_GETFD) >= 0) return std::string("descriptor 3 still open");
    if (!store->Take("runtime")) return std::string("wanted socket not kept for its source");
    return std::string();
  });
  EXPECT_EQ(manager.Next().text, "FDSTOREREMOVE=1\nFDNAME=nflog");
}

}  // namespace
}  // namespace evr::systemd
