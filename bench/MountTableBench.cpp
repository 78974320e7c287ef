// The mountinfo table of process 1, parsed alone and parsed into the mount
// each listed directory reaches and the capacity query keys, which both mount
// groups do every cycle. Two tables:
// - "deep": ten tmpfs mounts at directories 80,000 levels down one tree (a
//   user can move a directory holding a mount that deep), paths of 160 KB
//   that share all but their last component, with only "/" listed above;
// - "kubelet": 50,000 lines of a node running pods: volume mounts below
//   /var/lib/kubelet/pods, each also listed as the copy that mount
//   propagation leaves on the mount under the kubelet directory's bind onto
//   itself, some volumes mounted twice over, container root and shm mounts;
// - "fuse": 999 FUSE mounts at directories below one mount whose source is
//   4,095 escaped blanks (16 KB of text), about 91 KB in all. They were
//   mounted on the file system that the long-named mount was later mounted
//   over, so at each of their directories statvfs reaches the long-named
//   mount, and every one of them needs its query key.
// Finding the mounts should cost about as much as the parse it starts with.
//
// glibc hands the free top of its heap back to the kernel once it is larger
// than twice the largest block freed so far; for the kubelet table that line
// is twice the parse's entry array, which the parse alone stays just under
// and parse plus keys goes over, so that every iteration of the latter would
// fault its whole heap in again (more than the work itself on a virtual
// machine). Both are timed with the heap kept, so that the figures compare
// work; run with DARNU_BENCH_GLIBC_HEAP=1 to time them with glibc's own
// thresholds, and then one benchmark per process (--benchmark_filter), since
// each run moves those thresholds for the ones after it.
//
// The deep table is the hard case for the ratio: its parse only splits 1.6 MB
// of text in memory, while finding the mounts must read each path once more
// up to where it parts from the others (sorting) and look for escapes in it;
// the agent reads such a table from the kernel, which costs far more than
// either.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <malloc.h>

#include "system/linux/proc/MountIdentities.h"
#include "system/linux/proc/ProcMountInfo.h"

namespace {

constexpr int DEEP_MOUNTS = 10;
constexpr int DEEP_LEVELS = 80000;
constexpr std::size_t KUBELET_LINES = 50000;

const std::string ROOT_LINE = "29 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n";

std::string DeepDirectory(int mount) {
  std::string directory = "/home/user";
  directory.reserve(directory.size() + 2 * DEEP_LEVELS + 8);
  for (int level = 0; level < DEEP_LEVELS; ++level) {
    directory += "/d";
  }
  directory += "/m" + std::to_string(mount);
  return directory;
}

std::string DeepTable() {
  std::string text = ROOT_LINE;
  for (int mount = 0; mount < DEEP_MOUNTS; ++mount) {
    const std::string id = std::to_string(100 + mount);
    text += id + " 29 0:" + id + " / " + DeepDirectory(mount) + " rw,nosuid,nodev,relatime shared:" + id +
            " - tmpfs tmpfs rw,size=1024k\n";
  }
  return text;
}

// A pod UID as the kubelet writes it (8-4-4-4-12 hexadecimal digits).
std::string PodUid(std::uint64_t n) {
  char uid[40];
  std::snprintf(uid, sizeof uid, "%08llx-%04llx-4%03llx-8%03llx-%012llx",
                static_cast<unsigned long long>(n * 2654435761u), static_cast<unsigned long long>(n & 0xffff),
                static_cast<unsigned long long>(n % 0xfff), static_cast<unsigned long long>((n * 7) % 0xfff),
                static_cast<unsigned long long>(n * 40503u));
  return uid;
}

std::string ContainerId(std::uint64_t n) {
  std::string id;
  for (int part = 0; part < 4; ++part) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>((n + 1) * 0x9e3779b97f4a7c15ULL * static_cast<unsigned>(part + 1)));
    id += hex;
  }
  return id;
}

class KubeletTable {
 public:
  KubeletTable() {
    Line(1, 1, "0:2", "/", "/", "rootfs", "rootfs");
    m_text += ROOT_LINE;
    Line(30, 29, "0:5", "/", "/dev", "devtmpfs", "udev");
    Line(31, 29, "0:22", "/", "/sys", "sysfs", "sysfs");
    Line(32, 29, "0:23", "/", "/proc", "proc", "proc");
    Line(33, 29, "0:24", "/", "/run", "tmpfs", "tmpfs");
    Line(34, 31, "0:28", "/", "/sys/fs/cgroup", "cgroup2", "cgroup2");
    // The kubelet directory bound onto itself, shared: every mount below it
    // is listed twice, once on this bind and once on the root's mount.
    Line(KUBELET_BIND, 29, "8:1", "/var/lib/kubelet", "/var/lib/kubelet", "ext4", "/dev/sda1");
    for (std::uint64_t pod = 0; m_lines < KUBELET_LINES; ++pod) {
      const std::string uid = PodUid(pod);
      const std::string volumes = "/var/lib/kubelet/pods/" + uid + "/volumes/";
      Volume(volumes + "kubernetes.io~projected/kube-api-access-" + std::to_string(10000 + pod), "tmpfs", "tmpfs");
      Volume(volumes + "kubernetes.io~secret/webhook-cert", "tmpfs", "tmpfs", pod % 16 == 0);
      if (pod % 4 == 0) {
        Volume(volumes + "kubernetes.io~csi/pvc-" + uid + "/mount", "ext4", "/dev/rbd" + std::to_string(pod % 512));
      }
      if (pod % 50 == 0) {
        // A name with a blank, which the kernel escapes.
        Volume(volumes + "kubernetes.io~configmap/app\\040config", "tmpfs", "tmpfs");
      }
      const std::string sandbox = ContainerId(pod);
      Line(Next(), 33, Device(), "/", "/run/containerd/io.containerd.grpc.v1.cri/sandboxes/" + sandbox + "/shm",
           "tmpfs", "shm");
      for (int container = 0; container < 2; ++container) {
        Line(Next(), 33, Device(), "/",
             "/run/containerd/io.containerd.runtime.v2.task/k8s.io/" + ContainerId(pod * 3 + 1 + container) + "/rootfs",
             "overlay", "overlay");
      }
    }
  }
  const std::string& Text() const { return m_text; }

 private:
  static constexpr std::uint64_t KUBELET_BIND = 40;

  std::uint64_t Next() { return m_nextId++; }
  std::string Device() { return "0:" + std::to_string(m_nextId % 100000); }

  void Line(std::uint64_t id, std::uint64_t parent, const std::string& device, const std::string& root,
            const std::string& directory, const std::string& type, const std::string& source,
            const std::string& optional = "") {
    m_text += std::to_string(id) + ' ' + std::to_string(parent) + ' ' + device + ' ' + root + ' ' + directory +
              " rw,nosuid,nodev,relatime " + optional + (optional.empty() ? "" : " ") + "- " + type + ' ' + source +
              " rw,size=16384k\n";
    ++m_lines;
  }

  // One volume: the mount on the kubelet bind and its propagated copy on
  // the root's mount; `stacked` mounts it once more over the first.
  void Volume(const std::string& directory, const std::string& type, const std::string& source, bool stacked = false) {
    const std::uint64_t mount = Next();
    const std::string device = Device();
    const std::string group = "shared:" + std::to_string(mount);
    Line(mount, KUBELET_BIND, device, "/", directory, type, source, group);
    Line(Next(), 29, device, "/", directory, type, source, group);
    if (stacked) {
      Line(Next(), mount, Device(), "/", directory, type, source);
    }
  }

  std::string m_text;
  std::size_t m_lines = 0;
  std::uint64_t m_nextId = 1000;
};

constexpr int FUSE_MOUNTS = 999;
constexpr int FUSE_SOURCE_BLANKS = 4095;
const std::string FUSE_DIRECTORY = "/mnt/remote";

// The FUSE mounts lie on the mount at their parent directory that the
// long-named one hides.
std::string FuseTable() {
  std::string text = ROOT_LINE;
  text += "40 29 8:17 / " + FUSE_DIRECTORY + " rw,relatime shared:2 - ext4 /dev/sdb1 rw\n";
  for (int mount = 0; mount < FUSE_MOUNTS; ++mount) {
    const std::string id = std::to_string(100 + mount);
    text += id + " 40 0:" + id + " / " + FUSE_DIRECTORY + "/share" + std::to_string(mount) +
            " rw,nosuid,nodev - fuse.sshfs host:/ rw\n";
  }
  std::string source;
  for (int blank = 0; blank < FUSE_SOURCE_BLANKS; ++blank) {
    source += "\\040";
  }
  text += "41 40 0:41 / " + FUSE_DIRECTORY + " rw,nosuid,nodev,relatime shared:3 - fuse.remote " + source +
          " rw,user_id=0,group_id=0\n";
  return text;
}

const std::string& Deep() {
  static const std::string text = DeepTable();
  return text;
}

const std::string& Kubelet() {
  static const KubeletTable table;
  return table.Text();
}

const std::string& Fuse() {
  static const std::string text = FuseTable();
  return text;
}

void Parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto info = System::Proc::ProcMountInfo::FromText(text);
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void Identities(benchmark::State& state, const std::string& text, const std::string& check, const std::string& device) {
  // The figures are worth nothing if the mounts are not found.
  const auto found = System::Proc::MountIdentities::FromText(text).OnTop(check);
  if (!found || found->device != device) {
    state.SkipWithError("the mount reached at the checked directory is not found");
    return;
  }
  for (auto _ : state) {
    auto identities = System::Proc::MountIdentities::FromText(text);
    benchmark::DoNotOptimize(identities);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_DeepParse(benchmark::State& state) {
  Parse(state, Deep());
}

void BM_DeepIdentities(benchmark::State& state) {
  Identities(state, Deep(), DeepDirectory(DEEP_MOUNTS - 1), "tmpfs");
}

void BM_KubeletParse(benchmark::State& state) {
  Parse(state, Kubelet());
}

void BM_KubeletIdentities(benchmark::State& state) {
  // The copy propagation left on the root's mount is hidden: the mount on
  // the kubelet bind is reached.
  Identities(state, Kubelet(),
             "/var/lib/kubelet/pods/" + PodUid(0) + "/volumes/kubernetes.io~csi/pvc-" + PodUid(0) + "/mount",
             "/dev/rbd0");
}

void BM_FuseParse(benchmark::State& state) {
  Parse(state, Fuse());
}

void BM_FuseIdentities(benchmark::State& state) {
  Identities(state, Fuse(), FUSE_DIRECTORY + "/share" + std::to_string(FUSE_MOUNTS - 1),
             std::string(FUSE_SOURCE_BLANKS, ' '));
}

}  // namespace

BENCHMARK(BM_DeepParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepIdentities)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KubeletParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KubeletIdentities)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FuseParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FuseIdentities)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (std::getenv("DARNU_BENCH_GLIBC_HEAP") == nullptr) {
    // Blocks up to glibc's largest mapping threshold come from the heap, and
    // the heap is never trimmed.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
