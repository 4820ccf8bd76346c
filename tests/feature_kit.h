// Helpers for the tests of the Dev Container Feature and the image: the Feature tarball packed
// for this build, the relay binaries at hand, roots that look like the images it is installed
// into, a private Docker Engine and a private registry.
//
// The tarball (FEATURE_TGZ) is packed by tools/pack-feature.sh, as the release packs it, with the
// one static binary this build has (LANTERNFALL_BIN_ARCH): x86-64 in the test preset, aarch64 in
// test-arm64. An image of another machine gets the busybox of that machine, so that `uname -m`
// inside it names the machine: the host's /bin/busybox, or the aarch64 one that
// tools/install-deps.sh arm64 unpacks into the build tree (AARCH64_BUSYBOX).
#ifndef LANTERNFALL_TESTS_FEATURE_KIT_H_
#define LANTERNFALL_TESTS_FEATURE_KIT_H_

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e.h"

namespace kit {

/// Where the Dev Containers CLI runs install.sh from (its folder for the first Feature).
inline constexpr char kFeatureDirInImage[] = "/tmp/dev-container-features/lanternfall-hook_0";
/// The remote user of the test images and roots.
inline constexpr uid_t kRemoteUid = 1000;
inline constexpr char kRemoteUser[] = "dev";
inline constexpr char kRemoteHome[] = "/home/dev";

/// Runs a program of this machine (not the one under test) with `args`; PATH is kept.
e2e::RunResult tool(const std::string& program, std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {},
                    double timeoutSeconds = 60);

/// A relay binary and the machine it is built for (`uname -m`: "x86_64", "aarch64").
struct RelayBinary {
  std::string arch;
  std::string path;
};
/// The relay binaries at hand, x86-64 first: the one under test (LANTERNFALL_STATIC_BIN), and
/// the other machine's release binary where its preset has built it (build/release or
/// build/release-arm64), so a run covers both machines where both binaries exist. That one is
/// taken as it stands: rebuild it with its preset when it is older than the sources.
std::vector<RelayBinary> relayBinaries();

/// Unpacks the Feature tarball into `dir` (created); false, with a test failure, when tar fails.
bool extractFeature(const std::string& dir);
/// The names in the Feature tarball, in its order.
std::vector<std::string> featureEntries();

/// The command of Claude Code's first Stop handler in its settings text; empty, with a test
/// failure, when there is none.
std::string firstStopCommand(const std::string& settings);

/// A static busybox for the machine `arch` ("x86_64", "aarch64"); empty when there is none.
std::string busyboxFor(const std::string& arch);

/// A root file system like a small image: a static busybox of `arch` as /bin/sh, and with
/// `applets` also each applet's link in /bin, /etc/passwd naming root and the remote user, whose
/// home exists, and /etc/os-release. The Feature is unpacked at kFeatureDirInImage.
class ImageRoot {
 public:
  ImageRoot(const std::string& arch, bool applets);

  const std::string& dir() const { return dir_.path(); }
  std::string path(const std::string& rel) const { return dir_.path() + "/" + rel; }
  void write(const std::string& rel, const std::string& content) const { dir_.write(rel, content); }
  /// A directory owned by the remote user.
  void userDir(const std::string& rel) const;

  /// Runs the Feature's install.sh in the root as root, as an image build does, with the
  /// options in `env` (`_REMOTE_USER` and `_REMOTE_USER_HOME` set). With `linux32`, `uname -m`
  /// names a 32-bit machine.
  e2e::RunResult install(std::map<std::string, std::optional<std::string>> env = {},
                         bool linux32 = false) const;
  /// Runs `command` with /bin/sh -c in the root as the remote user, in its home, as the Dev
  /// Containers CLI runs a lifecycle command.
  e2e::RunResult asRemoteUser(const std::string& command,
                              std::map<std::string, std::optional<std::string>> env = {}) const;

 private:
  e2e::TempDir dir_;
};

/// Registers qemu-aarch64-static with the kernel's binfmt_misc, under a name of this process, for
/// as long as it lives (mounting binfmt_misc first where it is not), so that aarch64 programs run
/// when a shell or a container starts them; taken back after.
class Aarch64Binfmt {
 public:
  Aarch64Binfmt();
  ~Aarch64Binfmt();
  Aarch64Binfmt(const Aarch64Binfmt&) = delete;
  Aarch64Binfmt& operator=(const Aarch64Binfmt&) = delete;
  /// Empty when registered; else why not.
  const std::string& failure() const { return failure_; }

 private:
  std::string name_;
  std::string failure_;
  bool registered_ = false;
};

/// A Docker Engine of its own: a private dockerd on a bridge of its own, whose traffic the
/// kernel may not forward anywhere, with its data under a temporary directory. Stopped, and
/// everything it set up removed, when destroyed.
class DockerEngine {
 public:
  /// `daemonArgs` go to dockerd after its own (an `--insecure-registry`, say).
  explicit DockerEngine(std::vector<std::string> daemonArgs = {});
  ~DockerEngine();
  DockerEngine(const DockerEngine&) = delete;
  DockerEngine& operator=(const DockerEngine&) = delete;

  /// Empty when the daemon answers; else why it could not start.
  const std::string& failure() const { return failure_; }
  /// DOCKER_HOST for clients.
  std::string host() const { return "unix://" + dir_.path() + "/docker.sock"; }
  /// The host side of the bridge, where the name host.docker.internal leads with host-gateway.
  const std::string& bridgeAddress() const { return address_; }
  /// A temporary directory beside the daemon's, removed with it.
  std::string scratch(const std::string& rel) const { return dir_.path() + "/scratch/" + rel; }

  /// Runs the docker client against this daemon, with `env` added to its environment.
  e2e::RunResult docker(std::vector<std::string> args, double timeoutSeconds = 120,
                        std::map<std::string, std::optional<std::string>> env = {}) const;
  /// Imports `root` as the image `name`; empty, or what went wrong. `docker import` records the
  /// daemon's machine whatever the root holds; with `platform` ("linux/arm64") the image is
  /// built FROM scratch for that platform instead, so it records the one given, as a build for
  /// that platform expects of its base.
  std::string importImage(const ImageRoot& root, const std::string& name,
                          const std::string& platform = "") const;

 private:
  void stop();

  e2e::TempDir dir_;
  std::string failure_;
  std::string bridge_;
  std::string address_;
  std::vector<std::vector<std::string>> rules_;  // iptables rules added, to delete
  pid_t pid_ = -1;
};

/// Debian's docker-registry on 127.0.0.1, run by hand with a configuration and storage of its
/// own under a temporary directory. With `tls` it serves https with a certificate for
/// IP:127.0.0.1 from a CA made for it (caFile()), else plain http. Stopped when destroyed.
class Registry {
 public:
  explicit Registry(bool tls);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  /// Empty when it listens; else why it could not start.
  const std::string& failure() const { return failure_; }
  /// 127.0.0.1:PORT, as image references name it.
  const std::string& address() const { return address_; }
  /// The CA's certificate, with `tls`.
  std::string caFile() const { return dir_.path() + "/ca.crt"; }

 private:
  bool makeCertificate();

  e2e::TempDir dir_;
  std::string failure_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace kit

#endif  // LANTERNFALL_TESTS_FEATURE_KIT_H_
