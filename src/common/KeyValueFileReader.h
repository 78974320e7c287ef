#pragma once

#include <map>
#include <string>

namespace Common {

// Reads files whose lines hold a key and a value separated by one delimiter
// character: /etc/os-release ("="), /proc/meminfo (":"), /proc/vmstat (" ").
// Double and single quotes share one quotation switch and protect the
// delimiter; they are dropped from the text. Lines with another number of
// fields than two, and repeated keys, are warnings; the first value wins.
class KeyValueFileReader {
 public:
  KeyValueFileReader(std::string filename, std::string delimiter);
  ~KeyValueFileReader() = default;

  // Replaces the table with the file's pairs; throws when the file cannot be
  // opened (the table is then empty).
  void ReadFile();
  // Replaces the table with the pairs of the given text, as if it were the
  // file's content.
  void ParseText(const std::string& text);

  const std::string& GetValue(const std::string& key) const;
  bool ContainsKey(const std::string& key) const;
  const std::string& GetFilename() const { return m_filename; }
  std::string ToString() const;
  const std::map<std::string, std::string>& GetValues() const { return m_values; }

 private:
  std::string m_filename;
  std::string m_delimiter;
  std::map<std::string, std::string> m_values;
};

}  // namespace Common
