#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <vector>

#include "common/Kafka/KafkaMessage.h"
#include "common/utils/Descriptor.h"

namespace Common::Kafka {

// The content of a cache file: a JSON array, indented by 2 spaces, holding one
// object {"streamData": message text, "topicName": topic} per message in
// queue order; the JSON literal null when there is no message. A message that
// send passes have tried while its topic was not registered also has
// "triedPasses": that count. The cache adds the closing line break.
std::string FormatCacheFile(const std::vector<const KafkaMessage*>& messages);

// Opens a cache file for reading, named in the directory open as
// `directoryFd` (or a path with AT_FDCWD), without following a symbolic link
// put in its place; anything but a regular file is refused (EINVAL). Holds
// nothing on failure, with `failure` set to the errno value (0 otherwise).
Utils::Descriptor OpenCacheFile(int directoryFd, const std::string& name, int& failure);
// Reads the whole of an open cache file, from its start, also once its name
// has been removed. Returns 0, or the errno value of the failure.
int ReadOpenCacheFile(int fd, std::string& content);
// Both: opens the named file and reads it whole.
int ReadCacheFile(int directoryFd, const std::string& name, std::string& content);

// Appends the messages of a cache file's content, in file order, as new
// READY messages. Any JSON document is accepted: its elements (an array's
// items; none for null) that are objects holding the texts "topicName" and
// "streamData" become messages (with the count of "triedPasses" when it is an
// unsigned integer, else 0), every other element is skipped and counted in
// the result. Throws std::runtime_error with the JSON parser's reason when the
// content is not JSON; nothing is appended then.
std::size_t ParseCacheFile(const std::string& content, std::list<KafkaMessage>& messages);

}  // namespace Common::Kafka
