/*
 * Keeps a bounded set of distinct texts, each tagged with its latest arrival number. m_byArrival
 * orders those numbers so the oldest can be found, and it points at the key strings inside
 * m_texts. Adding a known text moves it to newest. When the set is over capacity, the oldest text
 * is evicted and counted once per distinct hash. Take snapshots the texts and the count, then
 * empties everything.
 */
#include "common/logging/ErrorCollection.h"

#include <functional>
#include <utility>

namespace Common::Logging {

void ErrorCollection::Add(const std::string& text) {
  // With a capacity of zero nothing is kept or counted.
  if (m_maxTexts == 0) {
    return;
  }
  auto [entry, added] = m_texts.try_emplace(text, 0);
  if (!added) {
    m_byArrival.erase(entry->second);
  } else if (!m_leftOutHashes.empty()) {
    // Reported again, so no longer left out.
    if (m_leftOutHashes.erase(std::hash<std::string>{}(text)) != 0 && m_leftOut > 0) {
      --m_leftOut;
    }
  }
  // Example with capacity 2: A gets arrival 1 and B gets 2. Adding A again gives A arrival 3.
  // Adding C gives 4, so the size is 3, the oldest is B at arrival 2, B is evicted and the
  // left-out count is 1.
  entry->second = ++m_arrivals;
  m_byArrival.emplace(entry->second, &entry->first);

  if (m_texts.size() <= m_maxTexts) {
    return;
  }
  const auto oldest = m_byArrival.begin();
  const auto gone = m_texts.find(*oldest->second);
  const std::size_t hash = std::hash<std::string>{}(gone->first);
  // Once the hash set is full, each new eviction is counted, but a remembered hash is not counted
  // again. Distinct texts with equal hashes count as one.
  if (m_leftOutHashes.size() < MAX_LEFT_OUT_REMEMBERED) {
    if (m_leftOutHashes.insert(hash).second) {
      ++m_leftOut;
    }
  } else if (m_leftOutHashes.count(hash) == 0) {
    ++m_leftOut;
  }
  m_byArrival.erase(oldest);
  m_texts.erase(gone);
}

std::set<std::string> ErrorCollection::Texts() const {
  std::set<std::string> texts;
  for (const auto& [text, arrival] : m_texts) {
    texts.insert(text);
  }
  return texts;
}

CollectedErrors ErrorCollection::Take() {
  CollectedErrors taken{Texts(), m_leftOut};
  Clear();
  return taken;
}

void ErrorCollection::Clear() {
  m_byArrival.clear();
  m_texts.clear();
  m_leftOutHashes.clear();
  m_leftOut = 0;
}

}  // namespace Common::Logging
