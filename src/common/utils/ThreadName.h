#pragma once

namespace Common::Utils {

// Names the calling thread as ps, top and /proc/<pid>/task/<tid>/comm show
// it, so that the agent's own threads can be told from those of its
// libraries. At most 15 characters are kept; a failure changes nothing.
void NameThisThread(const char* name) noexcept;

}  // namespace Common::Utils
