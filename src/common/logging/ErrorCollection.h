#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace Common::Logging {

// Distinct warning and error texts a heartbeat reports at most; the rest are
// only counted. Each heartbeat goes out as one Kafka message, so what it
// carries must stay far under the producer's message limit however many
// distinct problems pile up between two heartbeats.
inline constexpr std::size_t MAX_COLLECTED_ERROR_TEXTS = 100;
// Texts pushed out are remembered by a hash, so that one that comes back is
// not counted twice; past this many the count may take a returning text
// twice, rather than memory growing with every distinct text.
inline constexpr std::size_t MAX_LEFT_OUT_REMEMBERED = 65536;

// What a heartbeat takes from the logger: the newest distinct texts in byte
// order, and how many other distinct texts came since the previous take.
struct CollectedErrors {
  std::set<std::string> texts;
  std::uint64_t leftOut = 0;
};

// The distinct warning and error texts logged since the last take, bounded:
// the newest `maxTexts` by their last arrival are kept, older ones are
// counted. Not thread-safe; the logger guards it with its mutex.
class ErrorCollection {
 public:
  explicit ErrorCollection(std::size_t maxTexts = MAX_COLLECTED_ERROR_TEXTS) : m_maxTexts(maxTexts) {}

  void Add(const std::string& text);
  std::set<std::string> Texts() const;
  std::uint64_t LeftOut() const { return m_leftOut; }
  std::size_t Size() const { return m_texts.size(); }
  // The collected texts and count; the collection is empty afterwards.
  CollectedErrors Take();
  void Clear();

 private:
  std::size_t m_maxTexts;
  std::uint64_t m_arrivals = 0;
  // Text to its last arrival, and arrival to text, oldest first; node keys
  // stay where they are, so the second map points into the first.
  std::unordered_map<std::string, std::uint64_t> m_texts;
  std::map<std::uint64_t, const std::string*> m_byArrival;
  std::unordered_set<std::size_t> m_leftOutHashes;
  std::uint64_t m_leftOut = 0;
};

}  // namespace Common::Logging
