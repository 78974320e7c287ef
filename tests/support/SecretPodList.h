#pragma once

// A pod list that breaks off inside a password in a container's environment,
// for the readers of "kubectl get pods" output: whatever the parser says about
// the broken text, no log line may quote any of the password.

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace TestSupport {

// The password in the pod's environment.
inline const std::string POD_SECRET = "Zq7#xW!9vK-hunter2";

// A pod list up to the opening quote of the password's value.
inline const std::string POD_LIST_BEFORE_SECRET = R"({
    "apiVersion": "v1",
    "items": [
        {
            "metadata": {"name": "billing", "namespace": "finance", "uid": "aaaa-1111"},
            "spec": {
                "containers": [
                    {
                        "env": [{"name": "DB_PASSWORD", "value": ")";

// No text quotes any four bytes of the password in a row; `context` leads the
// failure message.
inline void ExpectNoPieceOfSecret(const std::vector<std::string>& texts, const std::string& context) {
  for (const auto& text : texts) {
    for (std::size_t at = 0; at + 4 <= POD_SECRET.size(); ++at) {
      EXPECT_EQ(text.find(POD_SECRET.substr(at, 4)), std::string::npos) << context << text;
    }
  }
}

}  // namespace TestSupport
