// Virtualization detection over fake CPUID registers and a fake metadata
// server: which leaves are read, which clouds are asked, what is reported.

#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Http/MetadataEndpoints.h"
#include "common/properties/CpuID.h"
#include "common/properties/VirtualizationDetector.h"
#include "common/properties/VirtualizationType.h"
#include "support/ErrorOf.h"
#include "support/LogCapture.h"
#include "support/LoopbackServer.h"

namespace {

using Common::Logging::debug;
using Common::Properties::CpuID;
using Common::Properties::CpuIDRegister;
using Common::Properties::CpuIDRegisters;
using Common::Properties::VirtualizationType;
using TestSupport::FakeMetadataServer;
using TestSupport::LogCapture;

using namespace TestSupport::MetadataPaths;

// This is bit 31 of leaf 1's ECX; the tests set or clear it to decide whether the detector reads
// past leaf 1.
constexpr std::uint32_t HYPERVISOR_BIT = 1U << 31;

// The processor as the test describes it: registers per leaf (zeros for a
// leaf not described), and every leaf asked, in order.
std::map<std::uint32_t, CpuIDRegisters> g_leaves;
// FakeCpuID fills this in call order and each FakeProcessor clears it, so a test can compare it
// with the exact leaf sequence expected.
std::vector<std::uint32_t> g_asked;
// Stands in for the processor instruction. It records each leaf, requires sub-leaf 0 from every
// caller, and returns the described registers, or all zeros for an undescribed leaf, so a missing
// leaf 1 reads as the hypervisor bit clear.
CpuIDRegisters FakeCpuID(std::uint32_t leaf, std::uint32_t subLeaf) {
  EXPECT_EQ(subLeaf, 0u);
  g_asked.push_back(leaf);
  const auto found = g_leaves.find(leaf);
  return found == g_leaves.end() ? CpuIDRegisters{} : found->second;
}

// Installs FakeCpuID for the object's lifetime with a fresh leaf table and an empty g_asked, and
// passes nullptr back to CpuID on destruction.
class FakeProcessor {
 public:
  explicit FakeProcessor(std::map<std::uint32_t, CpuIDRegisters> leaves) {
    g_leaves = std::move(leaves);
    g_asked.clear();
    CpuID::SetCpuIDFunction(&FakeCpuID);
  }
  ~FakeProcessor() { CpuID::SetCpuIDFunction(nullptr); }
};

// Twelve signature bytes as the three registers carry them, lowest byte first.
CpuIDRegisters Signature(const std::string& text, std::uint32_t eax = 0x40000010) {
  std::uint32_t words[3] = {0, 0, 0};
  for (std::size_t i = 0; i < text.size() && i < 12; ++i) {
    // Byte i goes to word i/4 at shift 8*(i%4); for i = 5 that is the second word, shifted by 8.
    // Missing bytes of a short text stay zero, and bytes past twelve are ignored.
    words[i / 4] |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << (8 * (i % 4));
  }
  // The three words fill EBX, ECX and EDX in that order, matching the eax, ebx, ecx, edx order
  // that the CpuID test reads back.
  return {eax, words[0], words[1], words[2]};
}

// One detection scenario: the three register inputs, the metadata answers by path, the expected
// type text, and the CPUID leaves and metadata paths expected, in order of use.
struct Case {
  const char* why;
  std::uint32_t leafOneEcx;
  std::string signature;
  std::uint32_t hyperVEbx;
  std::map<std::string, FakeMetadataServer::Answer> clouds;
  std::string expected;
  std::vector<std::uint32_t> leaves;
  std::vector<std::string> paths;
};

TEST(VirtualizationDetector, RegistersAndCloudsDecide) {
  const std::vector<std::string> noCloud = {EC2_TYPE, AZURE_ID, GOOGLE_ID};
  // Leaf 1 is always read first, and with the bit clear nothing else is read or requested. With
  // the bit set, EC2, Azure and Google are asked in turn, and the first that answers decides
  // without the signature leaf being read. Only when none answers is leaf 0x40000000 read, plus
  // 0x40000003 for the Hyper-V signature. An empty 200 counts for EC2 but not for Azure.
  const std::vector<Case> cases = {
      {"hypervisor bit clear: physical, and no request at all",
       0x7ffafbff,
       "KVMKVMKVM",
       0,
       {{EC2_TYPE, {200, "x"}}},
       "Physical",
       {1},
       {}},
      {"an EC2 answer decides before the signature is read",
       HYPERVISOR_BIT,
       "KVMKVMKVM",
       0,
       {{EC2_TYPE, {200, ""}}, {AZURE_ID, {200, "a"}}},
       "AWS_EC2_Instance",
       {1},
       {EC2_TYPE}},
      {"Azure decides before Google",
       HYPERVISOR_BIT,
       "Microsoft Hv",
       0,
       {{AZURE_ID, {200, "a"}}, {GOOGLE_ID, {200, "g"}}},
       "Azure_Virtual_Machine",
       {1},
       {EC2_TYPE, AZURE_ID}},
      {"Google last of the clouds",
       HYPERVISOR_BIT,
       "KVMKVMKVM",
       0,
       {{GOOGLE_ID, {200, "123"}}},
       "Google_Virtual_Machine",
       {1},
       noCloud},
      {"an empty Azure identifier is no Azure",
       HYPERVISOR_BIT,
       "KVMKVMKVM",
       0,
       {{AZURE_ID, {200, ""}}},
       "KVM_Guest",
       {1, 0x40000000},
       noCloud},
      {"KVM signature", HYPERVISOR_BIT | 1, "KVMKVMKVM", 0, {}, "KVM_Guest", {1, 0x40000000}, noCloud},
      {"VMware signature", HYPERVISOR_BIT, "VMwareVMware", 0, {}, "VMware_Guest", {1, 0x40000000}, noCloud},
      {"Xen signature", HYPERVISOR_BIT, "XenVMMXenVMM", 0, {}, "Xen_Guest", {1, 0x40000000}, noCloud},
      {"Hyper-V without the host bit is a guest",
       HYPERVISOR_BIT,
       "Microsoft Hv",
       0xfffffffe,
       {},
       "Hyper-V_Guest",
       {1, 0x40000000, 0x40000003},
       noCloud},
      {"Hyper-V with EBX bit 0 is the host",
       HYPERVISOR_BIT,
       "Microsoft Hv",
       1,
       {},
       "Hyper-V_Host",
       {1, 0x40000000, 0x40000003},
       noCloud},
      {"an unknown signature is reported as physical",
       HYPERVISOR_BIT,
       "TCGTCGTCGTCG",
       0,
       {},
       "Physical",
       {1, 0x40000000},
       noCloud},
      {"signatures compare exactly", HYPERVISOR_BIT, "kvmkvmkvm", 0, {}, "Physical", {1, 0x40000000}, noCloud},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakeMetadataServer server(c.clouds);
    server.Install();
    // Every scenario serves the same three leaves; only ECX of leaf 1, the signature text and EBX
    // of leaf 0x40000003 vary with the row.
    FakeProcessor processor({{1, {0x000306f2, 0, c.leafOneEcx, 0}},
                             {0x40000000, Signature(c.signature)},
                             {0x40000003, {0, c.hyperVEbx, 0, 0}}});
    LogCapture capture;
    const Common::Properties::VirtualizationDetector detector;
    EXPECT_EQ(Common::Properties::GetVirtualizationTypeString(detector.GetVirtualizationType()), c.expected);
    EXPECT_EQ(g_asked, c.leaves);
    // The streamed lambda runs only when the check fails, printing every captured line to show why
    // the requests differ.
    EXPECT_EQ(server.Paths(), c.paths) << [&capture] {
      std::string lines;
      for (const auto& text : capture.AllTexts()) {
        lines += text + "\n";
      }
      return lines;
    }();
    EXPECT_EQ(server.HeaderMismatches(), 0u);
    EXPECT_TRUE(capture.Contains(debug, "Detected virtualization type: " + c.expected));
    EXPECT_TRUE(capture.Contains(
        debug, std::string("Hypervisor present bit: ") + ((c.leafOneEcx & HYPERVISOR_BIT) != 0 ? "1" : "0")));
    // The signature path alone reports the CPUID outcome.
    const bool signaturePath = c.leaves.size() > 1;
    // A row that reads more than leaf 1 took the signature path, and only that path logs the CPUID
    // outcome; that outcome is Unknown in the rows whose final answer is Physical.
    const std::string cpuidOutcome =
        c.expected == "Physical" ? std::string("Unknown") : c.expected;  // undecided before the mapping
    EXPECT_EQ(capture.Contains(debug, "CPUID Detected virtualization type: " + cpuidOutcome), signaturePath);
  }
}

TEST(VirtualizationDetector, LogsEveryCpuIDExchangeInUpperCaseHex) {
  // No metadata service can answer, so detection must rely on the CPUID leaves alone.
  const auto unreachable = TestSupport::PointMetadataAt(TestSupport::RefusedPort());
  // EBX of leaf 0x40000003 has bit 0 set, which is what yields the Hyper-V host result expected
  // below.
  FakeProcessor processor({{1, {0x000306f2, 0x00010800, 0x80000000 | 0xfeda3203, 0x0f8bfbff}},
                           {0x40000000, Signature("Microsoft Hv")},
                           {0x40000003, {0, 0x2e7f, 0, 0}}});
  LogCapture capture;
  Common::Properties::CpuIDVirtualizationDetector detector;
  EXPECT_EQ(detector.GetVirtualizationType(), VirtualizationType::HyperVHost);
  const auto texts = capture.Texts(debug);
  // Registers print as eight upper-case hex digits after 0x. Each leaf logs its input line, then
  // its values, then the conclusion drawn from it.
  const std::vector<std::string> cpuidLines = {
      "CPUID input: EAX: 0x00000001 ECX: 0x00000000",
      "CPUID values: EAX: 0x000306F2 EBX: 0x00010800 ECX: 0xFEDA3203 EDX: 0x0F8BFBFF",
      "Hypervisor present bit: 1",
      "CPUID input: EAX: 0x40000000 ECX: 0x00000000",
      "CPUID values: EAX: 0x40000010 EBX: 0x7263694D ECX: 0x666F736F EDX: 0x76482074",
      "Detected hypervisor name: Microsoft Hv",
      "CPUID input: EAX: 0x40000003 ECX: 0x00000000",
      "CPUID values: EAX: 0x00000000 EBX: 0x00002E7F ECX: 0x00000000 EDX: 0x00000000",
      "Hyper-V Host status: 1",
      "CPUID Detected virtualization type: Hyper-V_Host",
  };
  std::vector<std::string> ours;
  for (const auto& text : texts) {
    // rfind at position 0 tests for a prefix. The filter keeps only the lines listed above and
    // drops the final Detected virtualization type line, which starts differently.
    if (text.rfind("CPUID", 0) == 0 || text.rfind("Hyper", 0) == 0 || text.rfind("Detected hyper", 0) == 0) {
      ours.push_back(text);
    }
  }
  EXPECT_EQ(ours, cpuidLines);
}

TEST(VirtualizationDetector, HypervisorNameEndsAtTheFirstZeroByteOrAfterTwelve) {
  FakeProcessor processor({});
  LogCapture capture;
  Common::Properties::CpuIDVirtualizationDetector detector;  // bit clear: nothing more is asked
  EXPECT_EQ(detector.BuildHypervisorName(0x4b4d564b, 0x564b4d56, 0x0000004d), "KVMKVMKVM");
  // All twelve bytes are non-zero, so the name is all twelve characters.
  EXPECT_EQ(detector.BuildHypervisorName(0x41414141, 0x42424242, 0x43434343), "AAAABBBBCCCC");
  // The first register's top byte is zero; since bytes are taken lowest first, that is the fourth
  // byte, so the name stops after three.
  EXPECT_EQ(detector.BuildHypervisorName(0x00414141, 0x42424242, 0x43434343), "AAA");
  // A zero first register ends the name before any byte, whatever the later registers hold.
  EXPECT_EQ(detector.BuildHypervisorName(0, 0x42424242, 0), "");
  EXPECT_TRUE(capture.Contains(debug, "Detected hypervisor name: KVMKVMKVM"));
}

TEST(CpuID, RegistersAndBits) {
  // Registers are given in eax, ebx, ecx, edx order; ECX has only bit 31 set, and the EDX value 8
  // has only bit 3 set.
  FakeProcessor processor({{7, {1, 2, HYPERVISOR_BIT, 0x8}}});
  CpuID cpuid;
  cpuid.Get(7, 0);
  EXPECT_EQ(cpuid.GetRegisterValue(CpuIDRegister::eax), 1u);
  EXPECT_EQ(cpuid.GetRegisterValue(CpuIDRegister::ebx), 2u);
  EXPECT_TRUE(cpuid.IsBitSet(CpuIDRegister::ecx, 31));
  EXPECT_FALSE(cpuid.IsBitSet(CpuIDRegister::ecx, 30));
  EXPECT_TRUE(cpuid.IsBitSet(CpuIDRegister::edx, 3));
  const auto invalid = static_cast<CpuIDRegister>(4);
  // Both getters reject the cast value with the same message.
  EXPECT_EQ(TestSupport::ErrorOf([&] { cpuid.GetRegisterValue(invalid); }), "Invalid register specified");
  EXPECT_EQ(TestSupport::ErrorOf([&] { cpuid.IsBitSet(invalid, 0); }), "Invalid register specified");
  std::ostringstream out;
  // Printing a CpuID gives the same values line that the detector logs.
  out << cpuid;
  EXPECT_EQ(out.str(), "CPUID values: EAX: 0x00000001 EBX: 0x00000002 ECX: 0x80000000 EDX: 0x00000008");
}

TEST(VirtualizationType, TextsOfAllValues) {
  const std::vector<std::string> texts = {"Unknown",
                                          "Physical",
                                          "VMware_Guest",
                                          "Hyper-V_Host",
                                          "Hyper-V_Guest",
                                          "KVM_Guest",
                                          "Xen_Guest",
                                          "AWS_EC2_Instance",
                                          "PowerKVM_Guest",
                                          "PowerVM_LPAR",
                                          "Azure_Virtual_Machine",
                                          "Google_Virtual_Machine"};
  // Values 0 to 11 map to these texts in this order, through both GetVirtualizationTypeString and
  // operator<<.
  for (std::size_t value = 0; value < texts.size(); ++value) {
    const auto type = static_cast<VirtualizationType>(value);
    EXPECT_EQ(Common::Properties::GetVirtualizationTypeString(type), texts[value]);
    std::ostringstream out;
    out << type;
    EXPECT_EQ(out.str(), texts[value]);
  }
  // Values past the last listed one fall back to Unknown.
  EXPECT_EQ(Common::Properties::GetVirtualizationTypeString(static_cast<VirtualizationType>(12)), "Unknown");
  EXPECT_EQ(Common::Properties::GetVirtualizationTypeString(static_cast<VirtualizationType>(255)), "Unknown");
}

// The host's own processor and the production endpoints, inside the tests'
// network namespace: one of the twelve texts, quickly (no metadata service
// can answer there).
TEST(VirtualizationDetector, RealProcessorGivesOneOfTheTexts) {
  const auto start = std::chrono::steady_clock::now();
  const Common::Properties::VirtualizationDetector detector;
  // The ten-second bound requires detection to finish promptly even though no metadata service can
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const std::string text = Common::Properties::GetVirtualizationTypeString(detector.GetVirtualizationType());
  const std::vector<std::string> reachable = {
      "Physical",  "VMware_Guest",     "Hyper-V_Host",          "Hyper-V_Guest",         "KVM_Guest",
      "Xen_Guest", "AWS_EC2_Instance", "Azure_Virtual_Machine", "Google_Virtual_Machine"};
  // Unknown and the two Power texts are not accepted here.
  EXPECT_NE(std::find(reachable.begin(), reachable.end(), text), reachable.end()) << text;
}

}  // namespace
