// darnu-test-broker: a Kafka-protocol cluster for the peer tests, built from
// librdkafka's mock cluster. Clients reach it with the real wire protocol on
// 127.0.0.1, so the code under test runs its genuine librdkafka paths.
//
//   darnu-test-broker [--brokers N] [--topic NAME:PARTITIONS[:REPLICAS]]...
//
// Prints "BOOTSTRAP=127.0.0.1:P1,127.0.0.1:P2,..." as its first line, then
// reads one command a line from standard input and answers each with "ok" or
// "error <reason>":
//   down <id>                    broker <id> drops its connections and refuses new ones
//   up <id>                      broker <id> serves again
//   rtt <id> <ms>                broker <id> delays each answer by <ms>
//   topic <name> <partitions> [<replicas>]   creates a topic
//   produce-errors <count> <code>   the next <count> produce requests fail with
//                                the Kafka error <code> (for example 10, too large)
//   topic-error <name> <code>    metadata requests for the topic answer with the Kafka
//                                error <code> (3: a topic the cluster does not have)
//   quit                         stops the cluster (end of input does too)
// Broker ids run from 1 to N. The ports stay the same across down/up; a new
// process gets new ports, so an outage is simulated with down/up.

#include <librdkafka/rdkafka.h>
// rdkafka_mock.h refuses to compile unless rdkafka.h comes first.
#include <librdkafka/rdkafka_mock.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct TopicSpec {
  std::string name;
  int partitions = 1;
  int replicas = 1;
};

struct Options {
  int brokers = 1;
  std::vector<TopicSpec> topics;
};

void Usage() {
  std::cerr << "usage: darnu-test-broker [--brokers N] [--topic NAME:PARTITIONS[:REPLICAS]]...\n";
}

std::optional<int> ParseInt(const std::string& text, int low, int high) {
  if (text.empty() || text.size() > 9) {
    return std::nullopt;
  }
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

bool ValidTopicName(const std::string& name) {
  // Kafka's legal topic characters; anything else would be refused by real
  // brokers too, and a space would break the command line protocol.
  if (name.empty() || name.size() > 249 || name == "." || name == "..") {
    return false;
  }
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::optional<TopicSpec> ParseTopic(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, ':')) {
    parts.push_back(part);
  }
  if (parts.size() < 2 || parts.size() > 3 || !ValidTopicName(parts[0])) {
    return std::nullopt;
  }
  auto partitions = ParseInt(parts[1], 1, 10000);
  auto replicas = parts.size() == 3 ? ParseInt(parts[2], 1, 1000) : std::optional<int>(1);
  if (!partitions || !replicas) {
    return std::nullopt;
  }
  return TopicSpec{parts[0], *partitions, *replicas};
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--brokers" || arg == "--topic") && i + 1 >= argc) {
      std::cerr << "darnu-test-broker: " << arg << " needs a value\n";
      return std::nullopt;
    }
    if (arg == "--brokers") {
      auto n = ParseInt(argv[++i], 1, 64);
      if (!n) {
        std::cerr << "darnu-test-broker: bad broker count " << argv[i] << "\n";
        return std::nullopt;
      }
      options.brokers = *n;
    } else if (arg == "--topic") {
      auto topic = ParseTopic(argv[++i]);
      if (!topic) {
        std::cerr << "darnu-test-broker: bad topic " << argv[i] << " (want NAME:PARTITIONS[:REPLICAS])\n";
        return std::nullopt;
      }
      options.topics.push_back(*topic);
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      std::exit(0);
    } else {
      std::cerr << "darnu-test-broker: unknown argument " << arg << "\n";
      return std::nullopt;
    }
  }
  return options;
}

struct HandleDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
struct ClusterDeleter {
  void operator()(rd_kafka_mock_cluster_t* cluster) const { rd_kafka_mock_cluster_destroy(cluster); }
};

std::string CreateTopic(rd_kafka_mock_cluster_t* cluster, int brokers, const TopicSpec& topic) {
  if (topic.replicas > brokers) {
    return "replication factor " + std::to_string(topic.replicas) + " exceeds the " + std::to_string(brokers) +
           " brokers";
  }
  rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster, topic.name.c_str(), topic.partitions, topic.replicas);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return std::string("creating topic ") + topic.name + ": " + rd_kafka_err2str(err);
  }
  return {};
}

// Runs one command line; returns the answer line.
std::string RunCommand(rd_kafka_mock_cluster_t* cluster, int brokers, const std::string& line, bool& quit) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) {
    words.push_back(word);
  }
  if (words.empty()) {
    return "error empty command";
  }
  const std::string& verb = words[0];
  auto brokerId = [&](const std::string& text) { return ParseInt(text, 1, brokers); };
  auto result = [](rd_kafka_resp_err_t err) {
    return err == RD_KAFKA_RESP_ERR_NO_ERROR ? std::string("ok") : std::string("error ") + rd_kafka_err2str(err);
  };

  if (verb == "quit" && words.size() == 1) {
    quit = true;
    return "ok";
  }
  if ((verb == "down" || verb == "up") && words.size() == 2) {
    auto id = brokerId(words[1]);
    if (!id) {
      return "error no broker " + words[1];
    }
    return result(verb == "down" ? rd_kafka_mock_broker_set_down(cluster, *id)
                                 : rd_kafka_mock_broker_set_up(cluster, *id));
  }
  if (verb == "rtt" && words.size() == 3) {
    auto id = brokerId(words[1]);
    auto ms = ParseInt(words[2], 0, 3600000);
    if (!id) {
      return "error no broker " + words[1];
    }
    if (!ms) {
      return "error bad rtt " + words[2];
    }
    return result(rd_kafka_mock_broker_set_rtt(cluster, *id, *ms));
  }
  if (verb == "topic" && (words.size() == 3 || words.size() == 4)) {
    std::string topicText = words[1] + ":" + words[2] + (words.size() == 4 ? ":" + words[3] : "");
    auto topic = ParseTopic(topicText);
    if (!topic) {
      return "error bad topic " + topicText;
    }
    std::string failure = CreateTopic(cluster, brokers, *topic);
    return failure.empty() ? "ok" : "error " + failure;
  }
  if (verb == "produce-errors" && words.size() == 3) {
    auto count = ParseInt(words[1], 1, 1000);
    auto code = ParseInt(words[2], 1, 1000);
    if (!count || !code) {
      return "error bad produce-errors " + words[1] + " " + words[2];
    }
    const std::vector<rd_kafka_resp_err_t> errors(static_cast<std::size_t>(*count),
                                                  static_cast<rd_kafka_resp_err_t>(*code));
    // 0 is the protocol's ProduceRequest.
    rd_kafka_mock_push_request_errors_array(cluster, 0, errors.size(), errors.data());
    return "ok";
  }
  if (verb == "topic-error" && words.size() == 3) {
    auto code = ParseInt(words[2], 0, 1000);
    if (!code || !ParseTopic(words[1] + ":1")) {
      return "error bad topic-error " + words[1] + " " + words[2];
    }
    rd_kafka_mock_topic_set_error(cluster, words[1].c_str(), static_cast<rd_kafka_resp_err_t>(*code));
    return "ok";
  }
  return "error unknown command: " + line;
}

}  // namespace

int main(int argc, char** argv) {
  // A test that stops reading must not kill us halfway through an answer.
  std::signal(SIGPIPE, SIG_IGN);

  auto options = ParseOptions(argc, argv);
  if (!options) {
    Usage();
    return 2;
  }

  char errstr[512] = {0};
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The handle only carries the mock cluster; it never connects anywhere.
  const std::pair<const char*, const char*> settings[] = {
      {"client.id", "darnu-test-broker"},
      {"log_level", "4"},
  };
  for (const auto& [name, value] : settings) {
    if (rd_kafka_conf_set(conf, name, value, errstr, sizeof(errstr)) != RD_KAFKA_CONF_OK) {
      std::cerr << "darnu-test-broker: " << name << ": " << errstr << "\n";
      rd_kafka_conf_destroy(conf);
      return 1;
    }
  }
  // rd_kafka_new takes over conf only when it succeeds.
  rd_kafka_t* raw = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
  if (raw == nullptr) {
    std::cerr << "darnu-test-broker: creating the client handle: " << errstr << "\n";
    rd_kafka_conf_destroy(conf);
    return 1;
  }
  std::unique_ptr<rd_kafka_t, HandleDeleter> handle(raw);

  // Declared after the handle so that it is destroyed first, as librdkafka demands.
  std::unique_ptr<rd_kafka_mock_cluster_t, ClusterDeleter> cluster(
      rd_kafka_mock_cluster_new(handle.get(), options->brokers));
  if (!cluster) {
    std::cerr << "darnu-test-broker: creating the mock cluster failed\n";
    return 1;
  }
  for (const auto& topic : options->topics) {
    std::string failure = CreateTopic(cluster.get(), options->brokers, topic);
    if (!failure.empty()) {
      std::cerr << "darnu-test-broker: " << failure << "\n";
      return 1;
    }
  }
  const char* bootstraps = rd_kafka_mock_cluster_bootstraps(cluster.get());
  if (bootstraps == nullptr || *bootstraps == '\0') {
    std::cerr << "darnu-test-broker: the mock cluster has no listeners\n";
    return 1;
  }
  // Every listener must be on loopback: tests must not be reachable from, or
  // reach out to, anything beyond this machine.
  {
    std::istringstream list(bootstraps);
    std::string entry;
    while (std::getline(list, entry, ',')) {
      if (entry.rfind("127.0.0.1:", 0) != 0) {
        std::cerr << "darnu-test-broker: listener " << entry << " is not on 127.0.0.1\n";
        return 1;
      }
    }
  }

  std::cout << "BOOTSTRAP=" << bootstraps << std::endl;

  std::string line;
  bool quit = false;
  while (!quit && std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    std::cout << RunCommand(cluster.get(), options->brokers, line, quit) << std::endl;
  }
  return 0;
}
