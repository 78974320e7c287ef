// Container discovery on a Kubernetes node of 300 pods x 3 containers under
// the four controllers, in the cgroupfs-driver and the systemd-driver layout,
// beside a floor that lists the same directories (and reads the same tasks
// files) with plain readdir and read. 50,000 task lines in all.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/logging/Log.h"
#include "system/linux/docker/ContainerFactory.h"

namespace {

namespace fs = std::filesystem;

constexpr int PODS = 300;
constexpr int CONTAINERS_PER_POD = 3;
constexpr int TASK_LINES = 50000;
const char* const CONTROLLERS[] = {"cpu,cpuacct", "memory", "blkio", "pids"};
// A few files per leaf, as a cgroup directory has (real ones hold more).
const char* const LEAF_FILES[] = {"cgroup.procs", "notify_on_release", "tasks"};

enum Layout { CGROUPFS = 0, SYSTEMD = 1 };

std::string PodDir(Layout layout, int pod) {
  const char* qos = pod % 3 == 0 ? "besteffort" : "burstable";
  const std::string uid = "pod" + std::to_string(10000000 + pod) + "_ab12_cd34";
  if (layout == CGROUPFS) {
    return std::string("kubepods/") + qos + "/" + uid;
  }
  return std::string("kubepods.slice/kubepods-") + qos + ".slice/kubepods-" + qos + "-" + uid + ".slice";
}

std::string ContainerDir(Layout layout, int pod, int container) {
  char id[65];
  std::snprintf(id, sizeof(id), "%064x", pod * CONTAINERS_PER_POD + container + 1);
  return layout == CGROUPFS ? std::string(id) : std::string("docker-") + id + ".scope";
}

// Both layouts under one prefix; the discovery roots pick one of them.
class NodeTree {
 public:
  NodeTree() {
    std::string pattern = (fs::temp_directory_path() / "darnu-container-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    m_prefix = pattern;
    std::string mounts = "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n";
    for (const char* controller : CONTROLLERS) {
      mounts += std::string("cgroup /sys/fs/cgroup/") + controller + " cgroup rw," + controller + " 0 0\n";
    }
    fs::create_directories(m_prefix / "proc/1");
    std::ofstream(m_prefix / "proc/1/mounts") << mounts;
    for (Layout layout : {CGROUPFS, SYSTEMD}) {
      int task = 1;
      for (int pod = 0; pod < PODS; ++pod) {
        for (int c = 0; c < CONTAINERS_PER_POD; ++c) {
          const int index = pod * CONTAINERS_PER_POD + c;
          const int lines =
              TASK_LINES / (PODS * CONTAINERS_PER_POD) + (index < TASK_LINES % (PODS * CONTAINERS_PER_POD) ? 1 : 0);
          std::string tasks;
          for (int i = 0; i < lines; ++i) {
            tasks += std::to_string(task++) + "\n";
          }
          for (const char* controller : CONTROLLERS) {
            const fs::path dir =
                m_prefix / "sys/fs/cgroup" / controller / PodDir(layout, pod) / ContainerDir(layout, pod, c);
            fs::create_directories(dir);
            for (const char* file : LEAF_FILES) {
              std::ofstream(dir / file) << (std::string(file) == "tasks" ? tasks : "");
            }
          }
        }
      }
    }
    ::setenv("XKT_FS_PREFIX", m_prefix.c_str(), 1);
  }
  ~NodeTree() {
    std::error_code ignored;
    fs::remove_all(m_prefix, ignored);
  }
  const fs::path& prefix() const { return m_prefix; }

 private:
  fs::path m_prefix;
};

const NodeTree& Tree() {
  static const NodeTree tree;
  return tree;
}

void SelectLayout(Layout layout) {
  // A Kubernetes root that matches only the systemd layout's top directory,
  // or a runtime root that names the cgroupfs layout's top directory exactly.
  ::setenv("XKT_K8S_CONTAINER_CGROUP_ROOT", layout == SYSTEMD ? "kubepods.slice" : "none", 1);
  ::setenv("XKT_CONTAINER_RUNTIME_CGROUP_ROOT", layout == CGROUPFS ? "kubepods" : "none", 1);
}

// The floor: list every directory below the top directory, depth first, and
// read every leaf's tasks file when asked; returns the leaves seen.
std::size_t Walk(const std::string& path, bool readTasks, std::size_t& bytes) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return 0;
  }
  std::vector<std::string> children;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_type == DT_DIR && entry->d_name[0] != '.') {
      children.emplace_back(path + "/" + entry->d_name);
    }
  }
  ::closedir(dir);
  if (children.empty()) {
    if (readTasks) {
      const int fd = ::open((path + "/tasks").c_str(), O_RDONLY);
      if (fd >= 0) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) {
          bytes += static_cast<std::size_t>(n);
        }
        ::close(fd);
      }
    }
    return 1;
  }
  std::size_t leaves = 0;
  for (const auto& child : children) {
    leaves += Walk(child, readTasks, bytes);
  }
  return leaves;
}

std::size_t Floor(Layout layout, bool readTasks) {
  const std::string top = layout == SYSTEMD ? "kubepods.slice" : "kubepods";
  std::size_t leaves = 0;
  std::size_t bytes = 0;
  for (const char* controller : CONTROLLERS) {
    const std::string root = Tree().prefix().string() + "/sys/fs/cgroup/" + controller;
    DIR* dir = ::opendir(root.c_str());  // the mount point listing
    if (dir == nullptr) {
      continue;
    }
    while (::readdir(dir) != nullptr) {
    }
    ::closedir(dir);
    // Only the Pids controller's tasks are read, as the map does.
    leaves += Walk(root + "/" + top, readTasks && std::string(controller) == "pids", bytes);
  }
  benchmark::DoNotOptimize(bytes);
  return leaves;
}

// The same floor with the fewest system calls a listing needs: open,
// getdents64 until it returns nothing, close (opendir adds an fstat per
// directory, which discovery does without), each directory opened by its
// name relative to the one above.
std::size_t RawWalk(int at, const char* name, bool readTasks, std::size_t& bytes) {
  const int fd = ::openat(at, name, O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) {
    return 0;
  }
  std::vector<std::string> children;
  alignas(dirent64) char buffer[32768];
  for (ssize_t size; (size = ::getdents64(fd, buffer, sizeof(buffer))) > 0;) {
    for (ssize_t position = 0; position < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + position);
      position += entry->d_reclen;
      if (entry->d_type == DT_DIR && entry->d_name[0] != '.') {
        children.emplace_back(entry->d_name);
      }
    }
  }
  std::size_t leaves = 0;
  if (children.empty()) {
    if (readTasks) {
      const int tasks = ::openat(fd, "tasks", O_RDONLY | O_CLOEXEC);
      if (tasks >= 0) {
        char data[4096];
        for (ssize_t n; (n = ::read(tasks, data, sizeof(data))) > 0;) {
          bytes += static_cast<std::size_t>(n);
        }
        ::close(tasks);
      }
    }
    leaves = 1;
  }
  for (const auto& child : children) {
    leaves += RawWalk(fd, child.c_str(), readTasks, bytes);
  }
  ::close(fd);
  return leaves;
}

std::size_t RawFloor(Layout layout, bool readTasks) {
  const char* top = layout == SYSTEMD ? "kubepods.slice" : "kubepods";
  std::size_t leaves = 0;
  std::size_t bytes = 0;
  for (const char* controller : CONTROLLERS) {
    const std::string root = Tree().prefix().string() + "/sys/fs/cgroup/" + controller;
    const int fd = ::open(root.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) {
      continue;
    }
    alignas(dirent64) char buffer[32768];
    while (::getdents64(fd, buffer, sizeof(buffer)) > 0) {
    }
    leaves += RawWalk(fd, top, readTasks && std::string(controller) == "pids", bytes);
    ::close(fd);
  }
  benchmark::DoNotOptimize(bytes);
  return leaves;
}

void BM_GetAllContainers(benchmark::State& state) {
  Tree();
  const auto layout = static_cast<Layout>(state.range(0));
  SelectLayout(layout);
  std::size_t found = 0;
  for (auto _ : state) {
    found = System::Docker::ContainerFactory::GetAllContainers().size();
  }
  if (found != PODS * CONTAINERS_PER_POD) {
    state.SkipWithError("wrong number of containers");
  }
  state.SetLabel(layout == SYSTEMD ? "systemd" : "cgroupfs");
}

void BM_ListingFloor(benchmark::State& state) {
  Tree();
  const auto layout = static_cast<Layout>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Floor(layout, false));
  }
  state.SetLabel(layout == SYSTEMD ? "systemd" : "cgroupfs");
}

void BM_GetPidToContainerIdMap(benchmark::State& state) {
  Tree();
  const auto layout = static_cast<Layout>(state.range(0));
  SelectLayout(layout);
  std::size_t tasks = 0;
  for (auto _ : state) {
    tasks = System::Docker::ContainerFactory::GetPidToContainerIdMap().size();
  }
  if (tasks != TASK_LINES) {
    state.SkipWithError("wrong number of tasks");
  }
  state.SetLabel(layout == SYSTEMD ? "systemd" : "cgroupfs");
}

void BM_ListingAndTasksFloor(benchmark::State& state) {
  Tree();
  const auto layout = static_cast<Layout>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Floor(layout, true));
  }
  state.SetLabel(layout == SYSTEMD ? "systemd" : "cgroupfs");
}

void BM_ListingAndTasksRawFloor(benchmark::State& state) {
  Tree();
  const auto layout = static_cast<Layout>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(RawFloor(layout, true));
  }
  state.SetLabel(layout == SYSTEMD ? "systemd" : "cgroupfs");
}

// What the map call must hand back whatever it reads: the 50,000-entry
// std::map of task id to 64-character container id, built in key order from
// prepared texts and destroyed (the caller's share), without any file access.
// Added to the tasks floor it gives the least the call can cost.
void BM_TaskMapResult(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> pairs;
  int task = 1;
  for (int index = 0; index < PODS * CONTAINERS_PER_POD; ++index) {
    const int lines =
        TASK_LINES / (PODS * CONTAINERS_PER_POD) + (index < TASK_LINES % (PODS * CONTAINERS_PER_POD) ? 1 : 0);
    char id[65];
    std::snprintf(id, sizeof(id), "%064x", index + 1);
    for (int i = 0; i < lines; ++i) {
      pairs.emplace_back(std::to_string(task++), id);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  for (auto _ : state) {
    std::map<std::string, std::string> map;
    for (const auto& [key, id] : pairs) {
      map.emplace_hint(map.end(), key, id);
    }
    benchmark::DoNotOptimize(map.size());
  }
}

}  // namespace

BENCHMARK(BM_GetAllContainers)->Arg(CGROUPFS)->Arg(SYSTEMD)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingFloor)->Arg(CGROUPFS)->Arg(SYSTEMD)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetPidToContainerIdMap)->Arg(CGROUPFS)->Arg(SYSTEMD)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingAndTasksFloor)->Arg(CGROUPFS)->Arg(SYSTEMD)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingAndTasksRawFloor)->Arg(CGROUPFS)->Arg(SYSTEMD)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaskMapResult)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Discovery logs at debug and fine severity; the default threshold drops it.
  Common::Logging::Log::Get().SetSeverityLevel(Common::Logging::info);
  Tree();  // the prefix must be set before the controller table is first used
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
