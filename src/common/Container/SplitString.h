#pragma once

#include <string>
#include <vector>

#include <boost/utility/string_ref.hpp>

namespace Common::Container {

// Splitting never copies: the pieces are views into the given text, valid as
// long as that text is alive and unchanged. A separator set means any one of
// its characters.

// Tokens: maximal runs of non-separator characters; no empty tokens.
std::vector<boost::string_ref> SplitString(boost::string_ref text, const std::string& separators);
std::vector<boost::string_ref> SplitString(const std::string& text, const std::string& separators);

// Rows of tokens: every row separator ends a row (so an empty line gives an
// empty row); token separators split within a row without empty tokens; only
// a last row that stays empty is dropped. `rows` is expected empty on entry.
void SplitString(boost::string_ref text, const std::string& rowSeparators, const std::string& tokenSeparators,
                 std::vector<std::vector<boost::string_ref>>& rows);

}  // namespace Common::Container
