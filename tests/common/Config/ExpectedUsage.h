#pragma once

#include <string>

namespace TestSupport {

// The usage text, byte for byte: description column at 27; the two long
// descriptions wrap at 53 characters, their first lines keeping the blank at
// the cut.
inline const std::string EXPECTED_USAGE =
    "\n"
    "Program Usage:\n"
    "Options:\n"
    "  -h [ --help ]            Print Usage Information\n"
    "  -c [ --config ] arg      Collector Configuration Directory\n"
    "  -e [ --echo ]            Echo log to standard out\n"
    "  -r [ --runfor ] arg (=0) Run the collector for a specified amount of time (in \n"
    "                           seconds). 0 = forever\n"
    "  -s [ --severity ] arg    Set logging severity: fine, debug, info, warning, \n"
    "                           error, or fatal\n"
    "  -v [ --version ]         Print Version Information\n"
    "  -p [ --plugin ] arg      Validate the JSON output of a plugin\n"
    "  -l [ --logdir ] arg      Collector Logging Directory\n"
    "\n";

}  // namespace TestSupport
