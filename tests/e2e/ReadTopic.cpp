// darnu-read-topic BOOTSTRAP TOPIC [SECONDS]: prints every record of the
// topic, one payload a line, read from the start with a real consumer for
// the given time (default 10 s). Used by scripts/run-local.
#include <chrono>
#include <exception>
#include <iostream>
#include <string>

#include "peers/Peers.h"

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::cerr << "usage: darnu-read-topic BOOTSTRAP TOPIC [SECONDS]\n";
    return 2;
  }
  try {
    const int seconds = argc > 3 ? std::stoi(argv[3]) : 10;
    const auto records =
        TestPeers::ConsumeRecords(argv[1], argv[2], static_cast<std::size_t>(-1), std::chrono::seconds(seconds));
    for (const auto& record : records) {
      std::cout << record.payload << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "darnu-read-topic: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
