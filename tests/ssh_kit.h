// Helpers for the tests over a real OpenSSH tunnel: users made for the test, a remote host in a
// network namespace of its own with a private sshd, and ssh clients holding reverse forwards.
//
// The test's own network namespace stands for the Mac (the stand-in app listens on its
// loopback); the remote host is a namespace joined to it by a veth pair, where sshd listens and
// where the relay, setup, the doctor and Claude Code run as the remote user. The remote host
// reaches nothing but the test's end of the veth: it has no other route. Everything made here
// goes when the objects are destroyed; what a killed run left behind (its users, its namespace)
// is taken away by the next one.
#ifndef LANTERNFALL_TESTS_SSH_KIT_H_
#define LANTERNFALL_TESTS_SSH_KIT_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "e2e.h"

namespace kit {

/// A user of this machine made for one test run, with a name of its own, a home under `dir`
/// with `authorizedKey` as its one SSH key, and a password that cannot be used; removed when
/// destroyed.
class TestUser {
 public:
  TestUser(const std::string& dir, char tag, const std::string& authorizedKey);
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  /// Empty when the user exists; else why not.
  const std::string& failure() const { return failure_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  const std::string& home() const { return home_; }
  /// Makes the directory `rel` under the home (with those on the way), owned by the user.
  void mkdir(const std::string& rel) const;

 private:
  std::string name_;
  std::string home_;
  std::string failure_;
  uid_t uid_ = 0;
  bool made_ = false;
};

/// The remote host: a network namespace with a veth pair to this one, and a private sshd there
/// with its own config, host key and port, allowing `users` in by key. Stopped and removed
/// when destroyed.
class SshHost {
 public:
  SshHost();
  ~SshHost();
  SshHost(const SshHost&) = delete;
  SshHost& operator=(const SshHost&) = delete;

  /// Empty when sshd answers; else why the host could not be made.
  const std::string& failure() const { return failure_; }
  /// The namespace's name, for e2e::RunOptions::netns and FakeDesktop.
  const std::string& netns() const { return netns_; }
  /// The address sshd listens on, across the veth.
  const std::string& address() const { return address_; }
  /// A directory of the run that every user may enter (users' homes and the relay go there).
  const std::string& dir() const { return dir_.path(); }
  /// The public key that logs in as the users made with it.
  const std::string& clientPublicKey() const { return clientPublicKey_; }
  /// Starts sshd, letting in `users`; false, with failure() saying why, when it does not answer.
  bool start(const std::vector<const TestUser*>& users);

  /// The ssh command line that connects as `user` with these extra options (-R forwards).
  std::vector<std::string> sshCommand(const TestUser& user,
                                      const std::vector<std::string>& options) const;

 private:
  void stop();

  e2e::TempDir dir_;
  std::string failure_;
  std::string netns_;
  std::string hostVeth_;
  std::string address_;
  std::string clientPublicKey_;
  pid_t sshd_ = -1;
};

/// An ssh client connected to the host as `user`, holding the reverse forwards `forwards`
/// (each the value of one -R). It is up once sshd has confirmed every forward; killed when
/// destroyed.
class Tunnel {
 public:
  Tunnel(const SshHost& host, const TestUser& user, const std::vector<std::string>& forwards);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  /// Empty when every forward is up; else why not.
  const std::string& failure() const { return failure_; }
  /// Ends the client at once (SIGKILL): its connection to sshd closes, and sshd then closes every
  /// connection it forwarded.
  void drop();

 private:
  e2e::TempDir dir_;
  std::string failure_;
  pid_t pid_ = -1;
};

}  // namespace kit

#endif  // LANTERNFALL_TESTS_SSH_KIT_H_
