#pragma once

#include <string>
#include <vector>

namespace Common::Utils {

// Deletes every occurrence of each listed character.
void removeCharacters(std::string& text, const std::string& characters);
// Cuts the suffix off once when the text ends with it.
void removeSuffix(std::string& text, const std::string& suffix);
// removeCharacters, then each prefix (once, in order) from the start, then
// each suffix (once, in order) from the end.
void sanitizeString(std::string& text, const std::vector<std::string>& prefixes,
                    const std::vector<std::string>& suffixes, const std::string& characters);

// XKT_HOSTNAME when set (even empty), else the uname node name; throws
// "uname() failed" when the system query fails.
std::string GetHostName();

// The whole file, or what could be read; empty and silent when it cannot be
// opened.
std::string GetFileContents(const std::string& filename);

// Runs a fixed command text through the shell and returns its standard
// output (standard error is not captured). Only for command texts that carry
// nothing from outside the agent: see RunCommand for those.
std::string SystemExec(std::string command);

// Block device names: sda1, nvme0n1p1, md0 are partitions; sda, nvme0n1 not.
bool IsPartition(std::string deviceName);
// The reduced disk and partition records carry "<Reduced" in their names.
bool IsReducedResource(std::string resourceName);

}  // namespace Common::Utils
