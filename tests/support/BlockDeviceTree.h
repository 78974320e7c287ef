#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace TestSupport {

// Builds /sys/block below a host prefix the way the kernel lays it out, with
// real links: sys/block/NAME -> ../devices/PARENT/ADDRESS/block/NAME, whose
// "device" -> ../../../ADDRESS, the SCSI device directory holding the type,
// vendor, model and revision attributes.
class BlockDeviceTree {
 public:
  explicit BlockDeviceTree(std::filesystem::path prefix) : m_sys(std::move(prefix) / "sys") {
    std::filesystem::create_directories(m_sys / "block");
  }

  void AddScsi(const std::string& name, const std::string& parent, const std::string& address, const std::string& type,
               const std::string& vendor, const std::string& model, const std::string& revision) const {
    const auto device = m_sys / "devices" / parent / address;
    std::filesystem::create_directories(device / "block" / name);
    Write(device / "type", type);
    Write(device / "vendor", vendor);
    Write(device / "model", model);
    Write(device / "rev", revision);
    std::filesystem::create_directory_symlink("../../../" + address, device / "block" / name / "device");
    std::filesystem::create_directory_symlink("../devices/" + parent + "/" + address + "/block/" + name,
                                              m_sys / "block" / name);
  }

  // A virtual device (loop, ram) under devices/virtual/block; it is given a
  // disk's type attribute so that only its name can leave it out.
  void AddVirtual(const std::string& name) const {
    const auto dir = m_sys / "devices" / "virtual" / "block" / name;
    std::filesystem::create_directories(dir / "device");
    Write(dir / "device" / "type", "0\n");
    std::filesystem::create_directory_symlink("../devices/virtual/block/" + name, m_sys / "block" / name);
  }

  // The disks of a small virtual machine: sda and sdb, a CD drive sr0 and the
  // loop0 and ram0 devices.
  void AddStandardHost() const {
    AddScsi("sda", "pci0000:00/0000:00:04.0/virtio1/host2/target2:0:0", "2:0:0:0", "0\n", "ATA     \n",
            "QEMU HARDDISK   \n", "2.5+\n");
    AddScsi("sdb", "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:1", "0:0:1:3", "0\n", "ATA     \n",
            "WDC WD10EZEX-08W\n", "1A01\n");
    AddScsi("sr0", "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0", "1:0:0:0", "5\n", "QEMU    \n",
            "QEMU DVD-ROM    \n", "2.5+\n");
    AddVirtual("loop0");
    AddVirtual("ram0");
  }

  const std::filesystem::path& Sys() const { return m_sys; }

  static void Write(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }

 private:
  std::filesystem::path m_sys;
};

}  // namespace TestSupport
