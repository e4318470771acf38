#pragma once

// Values fixed when the program is built (CMake cache variables).
namespace halvex::build {

extern const char* const kVersion;
extern const char* const kReleaseKeys;
extern const char* const kDefaultBrokerURL;
extern const char* const kDefaultAuthURL;

}  // namespace halvex::build
