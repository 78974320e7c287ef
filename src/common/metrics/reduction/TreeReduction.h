#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/metrics/reduction/Reduction.h"

namespace Common::Metrics::Reduction {

// Folds a forest of records, each naming itself by one property and its
// parent by another (a process id and its parent's), into one record per
// tree: every record is merged into its root and only the roots remain.
class TreeReduction : public Reduction {
 public:
  // base value -> parent value
  using ParentMap = std::map<std::string, std::string, std::less<>>;
  // base value -> the first record of the list with that base value; it
  // points into the list, so that only the roots are ever copied
  using RecordMap = std::map<std::string, const MetricMessage*, std::less<>>;
  // base value of a root -> the root's record, which its tree is merged into
  using RootMap = std::map<std::string, MetricMessage, std::less<>>;
  // base value -> base value of its root (GetRootItem's answer); the views
  // point into the parent map it was resolved from
  using RootOfMap = std::unordered_map<std::string_view, std::string_view>;

  TreeReduction() = default;
  ~TreeReduction() override;
  TreeReduction(const TreeReduction&) = default;
  TreeReduction& operator=(const TreeReduction&) = default;

  // One record per root, in byte-wise order of the roots' base values.
  void Reduce(MetricMessageList& messages) override;

  // The root of an item: the first item on the walk towards the parents
  // whose parent is a stop value or has no record, or, when the walk comes
  // back to an item it already passed (a cycle of ids, as a process table
  // read while ids are reused can show), that item.
  std::string GetRootItem(const std::string& item, const ParentMap& parentMap) const;
  // The root of every base value of the parent map, each found once: a
  // walk stops at the first item whose root is already known and hands its
  // root to every item it passed, so a chain N deep costs N steps in all,
  // not N per record. Same answers as GetRootItem.
  RootOfMap ResolveRoots(const ParentMap& parentMap) const;
  // Makes every parent value without a record of its own a stop value for
  // the rest of the current call.
  void ProcessMissingParents(const ParentMap& parentMap);
  RootMap BuildRootNodeMap(const MetricMessageList& messages, const RootOfMap& roots, const RecordMap& recordMap) const;
  // Merges every non-root record into its root's record and removes it from
  // the list.
  void CollapseChildren(MetricMessageList& messages, const RootOfMap& roots, RootMap& rootMap) const;

  void setBaseProperty(const std::string& name) { m_baseProperty = name; }
  const std::string& getBaseProperty() const { return m_baseProperty; }
  void setParentProperty(const std::string& name) { m_parentProperty = name; }
  const std::string& getParentProperty() const { return m_parentProperty; }
  // The configured stop values; the parents found missing by a call are
  // added only to that call's own set and never to this list.
  void setStopValues(const std::vector<std::string>& values);
  const std::vector<std::string>& getStopValues() const { return m_stopValues; }

 private:
  bool IsStopValue(const std::string& value) const { return m_callStopValues.find(value) != m_callStopValues.end(); }
  // The base value of a record, or nullptr when it has none.
  const std::string* BaseValue(const MetricMessage& message) const;
  // The resolved root of a record's base value; the value itself when it
  // was not resolved.
  static std::string_view RootOf(const RootOfMap& roots, const std::string& base);

  std::string m_baseProperty;
  std::string m_parentProperty;
  std::vector<std::string> m_stopValues;
  // Working set of one Reduce: the configured stop values plus the parents
  // that call found missing, each once. Rebuilt from m_stopValues at the
  // start of every call, so it never outgrows one call's list.
  std::set<std::string> m_callStopValues;
};

}  // namespace Common::Metrics::Reduction
