// The image to copy the relay from: the OCI image layout archive that tools/pack-image.sh packs,
// as the release packs it, with the relay binaries at hand (kit::relayBinaries: the one under
// test, and the other machine's release binary where it is built, so a run covers one machine or
// both). The archive is checked as it stands; then skopeo pushes it to a private registry on
// loopback, a Dockerfile copies the relay from there for each machine on a private Docker Engine
// and on podman, and podman loads the archive.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "e2e.h"
#include "feature_kit.h"
#include "setup_kit.h"
#include "version.h"

namespace lanternfall {
namespace {

const std::string kName = std::string("lanternfall-hook:") + kVersion;
const std::string kVersionLine = std::string("lanternfall-hook ") + kVersion + "\n";
constexpr char kInImage[] = "/usr/local/bin/lanternfall-hook";

// A machine by the names images give it.
struct Platform {
  std::string architecture;  // the image index's: amd64, arm64
  std::string name;          // as --platform takes it
};

Platform platformOf(const std::string& arch) {
  return arch == "x86_64" ? Platform{"amd64", "linux/amd64"} : Platform{"arm64", "linux/arm64"};
}

std::string hostMachine() {
  utsname u{};
  ::uname(&u);
  return u.machine;
}

std::string gitRevision() {
  const e2e::RunResult r = kit::tool("/usr/bin/git", {"-C", SOURCE_DIR, "rev-parse", "HEAD"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

std::string sha256Of(const std::string& path) {
  const e2e::RunResult r = kit::tool("/usr/bin/sha256sum", {path});
  EXPECT_EQ(r.status, 0) << r.err;
  return "sha256:" + r.out.substr(0, 64);
}

// Runs tools/pack-image.sh OUT ARCH=BINARY... through a shell that runs `prelude` first (a
// umask, a change of directory).
e2e::RunResult packImage(const std::string& out, const std::vector<kit::RelayBinary>& binaries,
                         const std::string& epoch, const std::string& prelude = "") {
  std::vector<std::string> args = {"-c", prelude + "exec \"$0\" \"$@\"",
                                   SOURCE_DIR "/tools/pack-image.sh", out};
  for (const kit::RelayBinary& b : binaries) args.push_back(b.arch + "=" + b.path);
  return kit::tool("/bin/sh", args, {{"SOURCE_DATE_EPOCH", epoch}});
}

// An unpacked OCI image layout.
class Layout {
 public:
  explicit Layout(const std::string& archive) {
    const e2e::RunResult r = kit::tool("/bin/tar", {"-xf", archive, "-C", dir_.path()});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::string file(const std::string& rel) const { return e2e::readFile(path(rel)); }
  std::string path(const std::string& rel) const { return dir_.path() + "/" + rel; }

  /// The blob's file that `descriptor` names, checked against its digest and size.
  std::string blobPath(const json::Object& descriptor) const {
    const std::string digest = json::stringValue(descriptor, "digest");
    EXPECT_TRUE(digest.starts_with("sha256:")) << digest;
    const std::string blob =
        path("blobs/sha256/" + digest.substr(std::min<size_t>(7, digest.size())));
    EXPECT_EQ(sha256Of(blob), digest);
    const json::Value* size = descriptor.find("size");
    EXPECT_TRUE(size != nullptr && size->isNumber() &&
                size->asNumber() == double(kit::statOf(blob).st_size))
        << digest;
    return blob;
  }
  json::Object object(const json::Object& descriptor) const {
    return e2e::object(e2e::readFile(blobPath(descriptor)));
  }

 private:
  e2e::TempDir dir_;
};

std::vector<json::Object> objects(const json::Object& o, const char* key) {
  std::vector<json::Object> out;
  const json::List* list = json::listOrNone(o, key);
  EXPECT_NE(list, nullptr) << key;
  for (const json::Value& v : list != nullptr ? *list : json::List{}) {
    EXPECT_TRUE(v.isObject());
    if (v.isObject()) out.push_back(v.asObject());
  }
  return out;
}

TEST(ImageArchiveTest, OneIndexOfFromScratchImagesHoldingEachMachinesBinary) {
  const std::vector<kit::RelayBinary> binaries = kit::relayBinaries();
  e2e::TempDir dir;
  const std::string archive = dir.path() + "/image.tar";
  const e2e::RunResult packed = packImage(archive, binaries, "1700000000");
  ASSERT_EQ(packed.status, 0) << packed.err;
  const std::string created = "2023-11-14T22:13:20Z";

  // The layout's files in name order, owned by root, with the time given.
  const e2e::RunResult listing =
      kit::tool("/bin/tar", {"--numeric-owner", "-tvf", archive}, {{"TZ", "UTC"}});
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> all;
    for (size_t start = 0, end; start < listing.out.size(); start = end + 1) {
      end = listing.out.find('\n', start);
      all.push_back(listing.out.substr(start, end - start));
    }
    return all;
  }();
  ASSERT_GE(lines.size(), 4u) << listing.out;
  EXPECT_TRUE(lines[0].ends_with(" oci-layout")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" index.json")) << lines[1];
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(" 0/0 "), std::string::npos) << line;
    EXPECT_NE(line.find(" 2023-11-14 22:13 "), std::string::npos) << line;
  }

  const Layout layout(archive);
  EXPECT_EQ(layout.file("oci-layout"), R"({"imageLayoutVersion":"1.0.0"})");
  const std::vector<json::Object> top =
      objects(e2e::object(layout.file("index.json")), "manifests");
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(json::stringValue(top[0], "mediaType"), "application/vnd.oci.image.index.v1+json");
  const json::Object* annotations = json::objectOrNone(top[0], "annotations");
  ASSERT_NE(annotations, nullptr);
  // `podman load` names the image after it.
  EXPECT_EQ(json::stringValue(*annotations, "org.opencontainers.image.ref.name"), kName);

  const std::vector<json::Object> images = objects(layout.object(top[0]), "manifests");
  ASSERT_EQ(images.size(), binaries.size());
  for (size_t i = 0; i < images.size(); ++i) {
    const kit::RelayBinary& binary = binaries[i];
    SCOPED_TRACE(binary.arch);
    const Platform platform = platformOf(binary.arch);
    const json::Object* named = json::objectOrNone(images[i], "platform");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(json::stringValue(*named, "architecture"), platform.architecture);
    EXPECT_EQ(json::stringValue(*named, "os"), "linux");

    const json::Object manifest = layout.object(images[i]);
    EXPECT_EQ(json::stringValue(manifest, "mediaType"),
              "application/vnd.oci.image.manifest.v1+json");
    const json::Object* configRef = json::objectOrNone(manifest, "config");
    ASSERT_NE(configRef, nullptr);
    const json::Object config = layout.object(*configRef);
    EXPECT_EQ(json::stringValue(config, "architecture"), platform.architecture);
    EXPECT_EQ(json::stringValue(config, "os"), "linux");
    EXPECT_EQ(json::stringValue(config, "created"), created);
    const json::Object* run = json::objectOrNone(config, "config");
    ASSERT_NE(run, nullptr);
    const json::Value* entrypoint = run->find("Entrypoint");
    ASSERT_NE(entrypoint, nullptr);
    EXPECT_EQ(*entrypoint, json::Value(json::List{"/lanternfall-hook"}));
    const json::Object* labels = json::objectOrNone(*run, "Labels");
    ASSERT_NE(labels, nullptr);
    EXPECT_EQ(json::stringValue(*labels, "org.opencontainers.image.version"), kVersion);
    EXPECT_EQ(json::stringValue(*labels, "org.opencontainers.image.revision"), gitRevision());
    EXPECT_EQ(json::stringValue(*labels, "org.opencontainers.image.created"), created);
    EXPECT_TRUE(
        json::stringValue(*labels, "org.opencontainers.image.source").starts_with("https://"));

    // One layer: the binary alone, as /lanternfall-hook, executable, owned by root.
    const std::vector<json::Object> layers = objects(manifest, "layers");
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(json::stringValue(layers[0], "mediaType"),
              "application/vnd.oci.image.layer.v1.tar+gzip");
    const std::string layer = layout.blobPath(layers[0]);
    const e2e::RunResult members =
        kit::tool("/bin/tar", {"--numeric-owner", "-tvzf", layer}, {{"TZ", "UTC"}});
    EXPECT_EQ(members.out.substr(0, 16), "-rwxr-xr-x 0/0  ") << members.out;
    EXPECT_TRUE(members.out.ends_with(" 2023-11-14 22:13 lanternfall-hook\n")) << members.out;
    EXPECT_TRUE(kit::tool("/bin/tar", {"-xzOf", layer, "lanternfall-hook"}).out ==
                e2e::readFile(binary.path))
        << "the layer holds another binary than " << binary.path;
    const e2e::RunResult unpacked =
        kit::tool("/bin/sh", {"-c", "gzip -dc \"$0\" >\"$0.tar\"", layer});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    const json::Object* rootfs = json::objectOrNone(config, "rootfs");
    ASSERT_NE(rootfs, nullptr);
    EXPECT_EQ(*rootfs->find("diff_ids"), json::Value(json::List{sha256Of(layer + ".tar")}));
  }
}

TEST(ImageArchiveTest, SameBytesWhateverTheDirectoryAndUmask) {
  const std::vector<kit::RelayBinary> binaries = kit::relayBinaries();
  e2e::TempDir dir;
  const e2e::RunResult first = packImage(dir.path() + "/first.tar", binaries, "1700000000");
  const e2e::RunResult second =
      packImage(dir.path() + "/second.tar", binaries, "1700000000", "umask 077 && cd / && ");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(e2e::readFile(dir.path() + "/first.tar") ==
              e2e::readFile(dir.path() + "/second.tar"));
}

TEST(ImageArchiveTest, RefusesAnotherMachineAndNoBinary) {
  e2e::TempDir dir;
  const struct {
    std::vector<kit::RelayBinary> binaries;
    std::string message;
  } cases[] = {
      {{{"armv7l", LANTERNFALL_STATIC_BIN}},
       "pack-image.sh: armv7l: the architectures are x86_64 and aarch64\n"},
      {{}, "usage: tools/pack-image.sh OUT.tar ARCH=BINARY...\n"},
  };
  for (const auto& c : cases) {
    const e2e::RunResult r = packImage(dir.path() + "/image.tar", c.binaries, "1700000000");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.message);
    EXPECT_NE(::access((dir.path() + "/image.tar").c_str(), F_OK), 0);
  }
}

// ---- With the engines ----

// skopeo and podman write a cache of blob facts into /var/lib/containers/cache whatever storage
// they are given: this process and its children get a mount namespace of their own with a tmpfs
// there (over /var/lib, where the machine has no /var/lib/containers to mount on), gone with it.
std::string privateContainersCache() {
  static const std::string failure = []() -> std::string {
    if (!kit::privateMounts())
      return "cannot make a mount namespace: " + std::string(strerror(errno));
    const bool exists = ::access("/var/lib/containers", F_OK) == 0;
    if (::mount("tmpfs", exists ? "/var/lib/containers" : "/var/lib", "tmpfs", 0, "mode=0755") !=
        0) {
      return "cannot mount a tmpfs over /var/lib: " + std::string(strerror(errno));
    }
    if (!exists) ::mkdir("/var/lib/containers", 0700);
    return "";
  }();
  return failure;
}

// Podman with a configuration, storage and registry list of its own under a temporary directory:
// runc and the cgroupfs manager (crun refuses this machine's cgroups), limits it may set, no
// network, and `registry` taken over plain http. Its containers' cgroups go under a parent of
// their own, removed with it.
class Podman {
 public:
  explicit Podman(const std::string& registry)
      : cgroupParent_("lanternfall-test-" + std::to_string(::getpid())) {
    for (const char* program : {"/usr/bin/podman", "/usr/sbin/runc"}) {
      if (::access(program, X_OK) != 0) {
        failure_ =
            std::string("needs ") + program + " (tools/install-deps.sh installs podman and runc)";
        return;
      }
    }
    // DIR stands for the directory of its own.
    const std::string config = R"([containers]
default_ulimits = ["nofile=4096:4096", "nproc=4096:4096"]
netns = "none"
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "none"
tmp_dir = "DIR/run/libpod"
image_copy_tmp_dir = "DIR/tmp"
[network]
network_config_dir = "DIR/networks"
)";
    const std::string storage = R"([storage]
driver = "vfs"
graphroot = "DIR/storage"
runroot = "DIR/run/storage"
)";
    dir_.write("containers.conf", kit::replaceAll(config, "DIR", dir_.path()));
    dir_.write("storage.conf", kit::replaceAll(storage, "DIR", dir_.path()));
    dir_.write("registries.conf",
               "unqualified-search-registries = []\n[[registry]]\nlocation = \"" + registry +
                   "\"\ninsecure = true\n");
    dir_.write("tmp/.keep", "");
    const e2e::RunResult info = (*this)({"info"});
    if (info.status != 0) failure_ = "podman does not start: " + info.err;
  }
  ~Podman() { removeCgroups(); }
  Podman(const Podman&) = delete;
  Podman& operator=(const Podman&) = delete;

  const std::string& failure() const { return failure_; }
  std::string scratch(const std::string& rel) const { return dir_.path() + "/scratch/" + rel; }

  e2e::RunResult operator()(std::vector<std::string> args) const {
    if (!args.empty() && args[0] == "run") {
      args.insert(args.begin() + 1,
                  {"--rm", "--pull", "never", "--cgroup-parent", "/" + cgroupParent_});
    }
    const std::string d = dir_.path();
    return kit::tool("/usr/bin/podman", std::move(args),
                     {{"CONTAINERS_CONF", d + "/containers.conf"},
                      {"CONTAINERS_STORAGE_CONF", d + "/storage.conf"},
                      {"CONTAINERS_REGISTRIES_CONF", d + "/registries.conf"},
                      {"TMPDIR", d + "/tmp"},
                      {"HOME", d}},
                     120);
  }

 private:
  // Each hierarchy's copy of the parent (cgroup v1), or the one (v2), innermost first.
  void removeCgroups() const {
    namespace fs = std::filesystem;
    std::vector<std::string> dirs;
    std::error_code ec;
    std::vector<fs::path> tops = {fs::path("/sys/fs/cgroup") / cgroupParent_};
    for (const fs::directory_entry& hierarchy : fs::directory_iterator("/sys/fs/cgroup", ec)) {
      tops.push_back(hierarchy.path() / cgroupParent_);
    }
    for (const fs::path& top : tops) {
      if (!fs::is_directory(top, ec)) continue;
      dirs.push_back(top);
      for (const fs::directory_entry& e : fs::recursive_directory_iterator(top, ec)) {
        if (e.is_directory(ec)) dirs.push_back(e.path());
      }
    }
    std::sort(dirs.begin(), dirs.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& dir : dirs) ::rmdir(dir.c_str());
  }

  e2e::TempDir dir_;
  std::string cgroupParent_;
  std::string failure_;
};

// The archive of the binaries at hand, pushed to a registry on loopback. Machines the engines
// cannot run here are left out (aarch64 needs qemu registered with binfmt_misc); the machine of
// the binary under test never is: the test skips instead.
class ImageRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the container engines";
    if (::access("/usr/bin/skopeo", X_OK) != 0) {
      GTEST_SKIP() << "needs /usr/bin/skopeo (tools/install-deps.sh installs it)";
    }
    for (const kit::RelayBinary& b : kit::relayBinaries()) {
      const std::string why = whyNotRunnable(b.arch);
      if (why.empty()) {
        binaries_.push_back(b);
      } else if (b.arch == LANTERNFALL_BIN_ARCH) {
        GTEST_SKIP() << why;
      } else {
        std::cout << "left out " << b.arch << ": " << why << "\n";
      }
    }
    if (const std::string why = privateContainersCache(); !why.empty()) GTEST_SKIP() << why;
    registry_.emplace(false);
    if (!registry_->failure().empty()) GTEST_SKIP() << registry_->failure();

    archive_ = dir_.path() + "/" + "lanternfall-hook-oci.tar";
    const e2e::RunResult packed = packImage(archive_, binaries_, "1700000000");
    ASSERT_EQ(packed.status, 0) << packed.err;
    reference_ = registry_->address() + "/" + kName;
    std::cout << "image for";
    for (const kit::RelayBinary& b : binaries_) std::cout << " " << platformOf(b.arch).name;
    std::cout << ": " << reference_ << "\n";
    const kit::Env env = {{"TMPDIR", dir_.path()}};
    const e2e::RunResult pushed =
        kit::tool("/usr/bin/skopeo",
                  {"copy", "--all", "--insecure-policy", "--dest-tls-verify=false",
                   "oci-archive:" + archive_, "docker://" + reference_},
                  env);
    ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
    // The registry serves the very index of the archive, so its digest is the release's.
    const e2e::RunResult served =
        kit::tool("/usr/bin/skopeo",
                  {"inspect", "--raw", "--tls-verify=false", "docker://" + reference_}, env);
    const Layout layout(archive_);
    const std::vector<json::Object> top =
        objects(e2e::object(layout.file("index.json")), "manifests");
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(served.out, e2e::readFile(layout.blobPath(top[0]))) << served.err;
  }

  // Empty when containers of the machine `arch` run here; else why not.
  std::string whyNotRunnable(const std::string& arch) {
    if (kit::busyboxFor(arch).empty()) return "no static busybox for " + arch;
    if (arch == hostMachine()) return "";
    if (arch != "aarch64") return "cannot run " + arch + " containers on " + hostMachine();
    if (!binfmt_) binfmt_.emplace();
    return binfmt_->failure();
  }

  // The build context of a user's image in `dir`: a base image of theirs, and the relay copied
  // from the registry, as the README shows.
  std::string context(const std::string& dir, const std::string& base) const {
    kit::tool("/bin/mkdir", {"-p", dir});
    std::ofstream(dir + "/Dockerfile") << "FROM " << base << "\nCOPY --from=" << reference_
                                       << " /lanternfall-hook " << kInImage << "\n";
    return dir;
  }

  std::optional<kit::Aarch64Binfmt> binfmt_;
  std::vector<kit::RelayBinary> binaries_;
  std::optional<kit::Registry> registry_;
  e2e::TempDir dir_;
  std::string archive_;
  std::string reference_;
};

TEST_F(ImageRegistryTest, DockerfileCopiesTheRelayOfEachMachineOnDockerEngine) {
  kit::DockerEngine engine({"--insecure-registry", registry_->address()});
  if (!engine.failure().empty()) GTEST_SKIP() << engine.failure();
  e2e::FakeDesktop app({"--tcp", "0", "--host", engine.bridgeAddress()});
  const std::string port = std::to_string(app.ports().at(0));
  for (const kit::RelayBinary& binary : binaries_) {
    SCOPED_TRACE(binary.arch);
    const Platform platform = platformOf(binary.arch);
    // The image itself runs the relay.
    const e2e::RunResult version = engine.docker(
        {"run", "--rm", "--pull", "always", "--platform", platform.name, reference_, "-v"});
    EXPECT_EQ(version.out, kVersionLine) << version.err;

    // A base whose remote user has run Claude Code (~/.claude), recorded for its platform.
    const std::string base = "lanternfall-test/base:" + binary.arch;
    {
      kit::ImageRoot root(binary.arch, true);
      root.userDir("home/dev/.claude");
      ASSERT_EQ(engine.importImage(root, base, platform.name), "");
    }
    // Built with BuildKit, the builder of current Docker releases. (The classic builder takes
    // the copy of the registry's image that an earlier build of another platform left under that
    // name, whatever its platform.)
    const std::string image = "lanternfall-test/app:" + binary.arch;
    const e2e::RunResult built =
        engine.docker({"build", "--platform", platform.name, "-t", image,
                       context(engine.scratch("build-" + binary.arch), base)},
                      120, {{"DOCKER_BUILDKIT", "1"}});
    ASSERT_EQ(built.status, 0) << built.out << built.err;

    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"run", "--rm", "--pull", "never"});
      return engine.docker(std::move(args));
    };
    EXPECT_TRUE(run({"--entrypoint", "/bin/cat", image, kInImage}).out ==
                e2e::readFile(binary.path))
        << "the image holds another binary than " << binary.path;
    EXPECT_EQ(run({image, "uname", "-m"}).out, binary.arch + "\n");
    const e2e::RunResult setup =
        run({"-u", "dev", "-e", "LANTERNFALL_PORT=" + port,
             "--add-host=host.docker.internal:host-gateway", image, "lanternfall-hook", "--setup"});
    EXPECT_EQ(setup.status, 0) << setup.out << setup.err;
    EXPECT_NE(setup.out.find("✓ Configured 1 CLI(s): Claude Code\n"), std::string::npos)
        << setup.out;
    EXPECT_NE(setup.out.find("✓ Connected to Lanternfall at host.docker.internal:" + port),
              std::string::npos)
        << setup.out;
  }
}

TEST_F(ImageRegistryTest, PodmanLoadsTheArchiveAndBuildsFromTheRegistry) {
  const Podman podman(registry_->address());
  if (!podman.failure().empty()) GTEST_SKIP() << podman.failure();
  for (const kit::RelayBinary& binary : binaries_) {
    SCOPED_TRACE(binary.arch);
    const Platform platform = platformOf(binary.arch);
    // `podman load` takes its own machine's image from the index; another machine's comes with
    // `podman pull --arch`, which is what `podman load` does there.
    if (binary.arch == hostMachine()) {
      const e2e::RunResult loaded = podman({"load", "-i", archive_});
      ASSERT_EQ(loaded.status, 0) << loaded.err;
      EXPECT_EQ(loaded.out, "Loaded image: localhost/" + kName + "\n");
    } else {
      const e2e::RunResult pulled =
          podman({"pull", "--arch", platform.architecture, "oci-archive:" + archive_});
      ASSERT_EQ(pulled.status, 0) << pulled.err;
    }
    EXPECT_EQ(podman({"run", kName, "-v"}).out, kVersionLine);
    const e2e::RunResult inspected =
        podman({"image", "inspect", "--format",
                "{{.Architecture}} {{index .Labels \"org.opencontainers.image.version\"}}", kName});
    EXPECT_EQ(inspected.out, platform.architecture + " " + kVersion + "\n") << inspected.err;

    const std::string base = "localhost/lanternfall-test/base:" + binary.arch;
    {
      kit::ImageRoot root(binary.arch, true);
      const std::string tarball = podman.scratch("root.tar");
      kit::tool("/bin/mkdir", {"-p", podman.scratch("")});
      ASSERT_EQ(
          kit::tool("/bin/tar", {"--numeric-owner", "-cf", tarball, "-C", root.dir(), "."}).status,
          0);
      const e2e::RunResult imported =
          podman({"import", "--arch", platform.architecture, tarball, base});
      ASSERT_EQ(imported.status, 0) << imported.err;
    }
    const std::string image = "localhost/lanternfall-test/app:" + binary.arch;
    const e2e::RunResult built =
        podman({"build", "--network", "none", "--platform", platform.name, "-t", image,
                context(podman.scratch("build-" + binary.arch), base)});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    EXPECT_TRUE(podman({"run", "--entrypoint", "/bin/cat", image, kInImage}).out ==
                e2e::readFile(binary.path))
        << "the image holds another binary than " << binary.path;
    EXPECT_EQ(podman({"run", image, "uname", "-m"}).out, binary.arch + "\n");
  }
}

}  // namespace
}  // namespace lanternfall
