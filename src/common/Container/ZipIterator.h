#pragma once

#include <iterator>
#include <utility>

namespace Common::Container {

// Walks two sequences in step, yielding pairs of references to their
// elements, and stops at the end of the shorter one:
//   for (auto&& [a, b] : Zip(previous, current)) { ... }
template <typename It1, typename It2>
class ZipIterator {
 public:
  using reference = std::pair<typename std::iterator_traits<It1>::reference, typename std::iterator_traits<It2>::reference>;

  ZipIterator(It1 first, It2 second) : m_first(first), m_second(second) {}

  reference operator*() const { return reference(*m_first, *m_second); }
  ZipIterator& operator++() {
    ++m_first;
    ++m_second;
    return *this;
  }
  // Two zip iterators are equal when either side is equal, so iteration ends
  // with the shorter sequence.
  bool operator==(const ZipIterator& other) const { return m_first == other.m_first || m_second == other.m_second; }
  bool operator!=(const ZipIterator& other) const { return !(*this == other); }

 private:
  It1 m_first;
  It2 m_second;
};

template <typename It1, typename It2>
class ZipRange {
 public:
  ZipRange(It1 begin1, It1 end1, It2 begin2, It2 end2) : m_begin(begin1, begin2), m_end(end1, end2) {}
  ZipIterator<It1, It2> begin() const { return m_begin; }
  ZipIterator<It1, It2> end() const { return m_end; }

 private:
  ZipIterator<It1, It2> m_begin;
  ZipIterator<It1, It2> m_end;
};

template <typename C1, typename C2>
auto Zip(C1& first, C2& second) {
  return ZipRange<decltype(std::begin(first)), decltype(std::begin(second))>(std::begin(first), std::end(first),
                                                                            std::begin(second), std::end(second));
}

}  // namespace Common::Container
