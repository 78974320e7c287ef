#pragma once
// The host that the metric dump reads through the file-system prefix: a fixed
// system name, the live processor counters (so that the second pass has
// differences to report), and small fixtures for every other host group of
// the dump. Each group that joins the dump adds what it reads here, so that
// every test that runs the dump sees a quiet, complete host. A file that the
// test already laid into the tree (a scenario's own fixture) is kept.

#include <filesystem>
#include <string>

#include "support/TempDir.h"

namespace TestSupport {

inline void WriteDumpHostTree(const TempDir& temp, const std::string& osRelease) {
  namespace fs = std::filesystem;
  constexpr auto keep = fs::copy_options::skip_existing;
  const fs::path prefix = temp.path() / "prefix";
  temp.Write("prefix/etc/os-release", osRelease);
  fs::create_directories(prefix / "proc");
  if (!fs::exists(fs::symlink_status(prefix / "proc" / "stat"))) {
    fs::create_symlink("/proc/stat", prefix / "proc" / "stat");
  }
  // A host without block devices: the disk inventory has nothing to list.
  fs::create_directories(prefix / "sys" / "block");
  // Process 1's mount table and network counters from fixtures; the mount
  // directories exist below the prefix, so that their capacity query answers.
  const fs::path fixtures(DARNU_FIXTURES_DIR);
  fs::create_directories(prefix / "proc" / "1" / "net");
  fs::copy_file(fixtures / "groups" / "mounts" / "host" / "t0" / "proc" / "1" / "mounts",
                prefix / "proc" / "1" / "mounts", keep);
  fs::copy_file(fixtures / "proc" / "net-dev" / "proc" / "1" / "net" / "dev", prefix / "proc" / "1" / "net" / "dev",
                keep);
  for (const char* directory : {"boot/efi", "var", "srv/my data", "data"}) {
    fs::create_directories(prefix / directory);
  }
  // The host counter groups' files: the reader fixture's load average, memory
  // and VM counters, and a diskstats with sda, sda1, sdb, nvme0n1p1, vda and
  // loop0 (20 fields a line, as kernels from 5.5 on write them).
  for (const char* file : {"loadavg", "meminfo", "vmstat"}) {
    fs::copy_file(fixtures / "proc" / "x86-host" / "proc" / file, prefix / "proc" / file, keep);
  }
  fs::copy_file(fixtures / "groups" / "disk-io" / "basic" / "t0" / "proc" / "diskstats", prefix / "proc" / "diskstats",
                keep);
}

}  // namespace TestSupport
