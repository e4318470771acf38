#pragma once

namespace halvex::agent {

// The -version command: the version line, then the auto-update summary and one line per release key.
int runVersion();

}  // namespace halvex::agent
