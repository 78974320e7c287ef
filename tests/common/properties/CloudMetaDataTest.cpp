// The EC2, Azure and Google metadata readers against a fake metadata server
// on loopback: the request each getter makes, what it returns and what it
// logs when the answer is missing.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Azure/MetaData.h"
#include "common/EC2/InstanceMetaData.h"
#include "common/Google/ComputeMetaData.h"
#include "common/Http/MetadataEndpoints.h"
#include "support/LogCapture.h"
#include "support/LoopbackServer.h"

namespace {

using Common::Logging::debug;
using Common::Logging::info;
using Common::Logging::SeverityLevels;
using TestSupport::FakeMetadataServer;
using TestSupport::LogCapture;

using namespace TestSupport::MetadataPaths;

// Each row describes one metadata getter: a label for SCOPED_TRACE, a call that builds a fresh
// reader and queries it, the path the fake server must see, the exact line logged when no answer
// comes, and that line's severity.
struct Getter {
  const char* name;
  std::function<std::string()> call;
  std::string path;
  std::string miss;
  SeverityLevels missSeverity;
};

const std::vector<Getter>& Getters() {
  // The table is built once on first use; Google zone is the only getter whose miss line is logged
  // at info, all others at debug.
  static const std::vector<Getter> getters = {
      {"EC2 type", [] { return Common::EC2::InstanceMetaData().GetInstanceType(); }, EC2_TYPE,
       "EC2 instance type was not found.", debug},
      {"EC2 id", [] { return Common::EC2::InstanceMetaData().GetInstanceID(); }, EC2_ID,
       "EC2 instance ID was not found.", debug},
      {"EC2 zone", [] { return Common::EC2::InstanceMetaData().GetInstanceAvailabilityZone(); }, EC2_ZONE,
       "EC2 instance availability zone was not found.", debug},
      {"Azure type", [] { return Common::Azure::MetaData().GetVirtualMachineType(); }, AZURE_TYPE,
       "Azure virtual machine type was not found.", debug},
      {"Azure id", [] { return Common::Azure::MetaData().GetVirtualMachineID(); }, AZURE_ID,
       "Azure virtual machine ID was not found.", debug},
      {"Azure location", [] { return Common::Azure::MetaData().GetVirtualMachineLocation(); }, AZURE_LOCATION,
       "Azure virtual machine location was not found.", debug},
      {"Google type", [] { return Common::Google::ComputeMetaData().GetVirtualMachineType(); }, GOOGLE_TYPE,
       "Google virtual machine type was not found.", debug},
      {"Google id", [] { return Common::Google::ComputeMetaData().GetVirtualMachineID(); }, GOOGLE_ID,
       "Google virtual machine ID was not found.", debug},
      {"Google zone", [] { return Common::Google::ComputeMetaData().GetVirtualMachineLocation(); }, GOOGLE_ZONE,
       "Google virtual machine zone location was not found.", info},
  };
  return getters;
}

// Only exact whole-line matches count, across every severity, so a line that merely contains the
// text does not.
bool LoggedAnywhere(const LogCapture& capture, const std::string& text) {
  for (const auto& logged : capture.AllTexts()) {
    if (logged == text) {
      return true;
    }
  }
  return false;
}

TEST(CloudMetaData, EachGetterAsksItsPathWithItsHeadersAndReturnsTheBody) {
  // These are the values the getters must return. They differ from the served bodies where a
  // reader trims them: the EC2 zone loses its trailing newline, and the Google type and zone keep
  // only the part after the last /.
  const std::map<std::string, std::string> expected = {
      {EC2_TYPE, "t2.micro"},
      {EC2_ID, "i-0abc123"},
      {EC2_ZONE, "us-east-1a"},
      {AZURE_TYPE, "Standard_D2s_v3"},
      {AZURE_ID, "8f1e2d3c-0000-4b5a-9c8d-7e6f5a4b3c2d"},
      {AZURE_LOCATION, "westeurope"},
      {GOOGLE_TYPE, "e2-medium"},
      {GOOGLE_ID, "123"},
      {GOOGLE_ZONE, "us-central1-a"},
  };
  FakeMetadataServer server({
      {EC2_TYPE, {200, "t2.micro"}},
      {EC2_ID, {200, "i-0abc123"}},
      {EC2_ZONE, {200, "us-east-1a\n"}},
      {AZURE_TYPE, {200, "Standard_D2s_v3"}},
      {AZURE_ID, {200, "8f1e2d3c-0000-4b5a-9c8d-7e6f5a4b3c2d"}},
      {AZURE_LOCATION, {200, "westeurope"}},
      {GOOGLE_TYPE, {200, "projects/123/machineTypes/e2-medium"}},
      {GOOGLE_ID, {200, "123"}},
      {GOOGLE_ZONE, {200, "projects/123/zones/us-central1-a"}},
  });
  server.Install();
  for (const auto& getter : Getters()) {
    SCOPED_TRACE(getter.name);
    LogCapture capture;
    // The path count taken before the call lets the check demand exactly one new request per
    // getter, so no getter reuses an earlier answer.
    const auto before = server.Paths().size();
    EXPECT_EQ(getter.call(), expected.at(getter.path));
    const auto paths = server.Paths();
    ASSERT_EQ(paths.size(), before + 1) << "one fresh exchange per call";
    EXPECT_EQ(paths.back(), getter.path);
    // A successful answer must not log the miss line at any severity.
    EXPECT_FALSE(LoggedAnywhere(capture, getter.miss));
  }
  // The count covers all nine requests, so each reader sent exactly the header lines the fake
  // server expects for its cloud.
  EXPECT_EQ(server.HeaderMismatches(), 0u) << "every request carried exactly its service's header lines";
}

TEST(CloudMetaData, TheTestsFollowTheirRequests) {
  FakeMetadataServer server({
      {EC2_TYPE, {200, ""}},
      {AZURE_ID, {404, "no"}},
      {GOOGLE_ID, {200, "123"}},
  });
  server.Install();
  LogCapture capture;
  // A 200 counts for EC2 even without a body; the type getter then returns
  // the empty text without a miss line.
  EXPECT_TRUE(Common::EC2::InstanceMetaData().GetIsEC2Instance());
  EXPECT_EQ(Common::EC2::InstanceMetaData().GetInstanceType(), "");
  EXPECT_FALSE(LoggedAnywhere(capture, "EC2 instance type was not found."));
  // Azure's 404 makes its test false, with the identifier's miss line.
  EXPECT_FALSE(Common::Azure::MetaData().IsAzureVirtualMachine());
  // The Azure test goes through the identifier request, so its failure logs the identifier's miss
  // line.
  EXPECT_TRUE(capture.Contains(debug, "Azure virtual machine ID was not found."));
  EXPECT_TRUE(Common::Google::ComputeMetaData().IsGoogleVirtualMachine());
  // Each cloud test asks one path: EC2 its type, Azure and Google their identifiers. The EC2 type
  // getter then adds the second EC2 request.
  EXPECT_EQ(server.Paths(), (std::vector<std::string>{EC2_TYPE, EC2_TYPE, AZURE_ID, GOOGLE_ID}));
  EXPECT_EQ(server.HeaderMismatches(), 0u);
}

TEST(CloudMetaData, GoogleKeepsTheLastPathPartOfTypeAndZoneOnly) {
  // The bodies cover the edges of the last-path-part rule: a body with no /, one with nothing
  // after its last /, and an identifier that contains a /.
  FakeMetadataServer server({
      {GOOGLE_TYPE, {200, "n1-standard-1"}},
      {GOOGLE_ZONE, {200, "zones/"}},
      {GOOGLE_ID, {200, "projects/123"}},
  });
  server.Install();
  const Common::Google::ComputeMetaData google;
  EXPECT_EQ(google.GetVirtualMachineType(), "n1-standard-1") << "a body without / stays whole";
  EXPECT_EQ(google.GetVirtualMachineLocation(), "") << "nothing after the last /";
  EXPECT_EQ(google.GetVirtualMachineID(), "projects/123") << "the identifier is never cut";
}

TEST(CloudMetaData, NothingReachableGivesEmptyTextsAndTheMissLines) {
  // The result is held in a named local so that it lasts for the whole test.
  const auto unreachable = TestSupport::PointMetadataAt(TestSupport::RefusedPort());
  for (const auto& getter : Getters()) {
    SCOPED_TRACE(getter.name);
    LogCapture capture;
    EXPECT_EQ(getter.call(), "");
    // Each getter returns empty text and logs its own miss line at that line's severity.
    EXPECT_TRUE(capture.Contains(getter.missSeverity, getter.miss));
  }
  LogCapture capture;
  EXPECT_FALSE(Common::EC2::InstanceMetaData().GetIsEC2Instance());
  EXPECT_FALSE(Common::Azure::MetaData().IsAzureVirtualMachine());
  EXPECT_FALSE(Common::Google::ComputeMetaData().IsGoogleVirtualMachine());
  // Unlike the Azure test, which logs its identifier miss line, the EC2 test logs nothing that
  // mentions the EC2 instance when it fails.
  for (const auto& text : capture.Texts(debug)) {
    EXPECT_EQ(text.find("EC2 instance"), std::string::npos) << "the EC2 test logs nothing of its own: " << text;
  }
}

TEST(CloudMetaData, TheProductionEndpointsAreTheServicesOwn) {
  const auto& endpoints = Common::Http::GetMetadataEndpoints();
  // Target prepends the host to the path with no scheme or port; the port comes from Service,
  // which is 80 for all three.
  EXPECT_EQ(endpoints.ec2.Target(EC2_TYPE), "169.254.169.254" + EC2_TYPE);
  EXPECT_EQ(endpoints.azure.Target(AZURE_ID), "169.254.169.254" + AZURE_ID);
  EXPECT_EQ(endpoints.google.Target(GOOGLE_ID), "metadata.google.internal" + GOOGLE_ID);
  EXPECT_EQ(endpoints.ec2.Service(), "80");
  EXPECT_EQ(endpoints.azure.Service(), "80");
  EXPECT_EQ(endpoints.google.Service(), "80");
}

}  // namespace
