#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvex {

// "%q": the text in double quotes with backslash escapes for quotes, backslashes and unprintable characters.
std::string Quote(std::string_view s);

// "%x": lower-case hexadecimal without separators.
std::string Hex(std::span<const std::uint8_t> bytes);
std::string Hex(std::string_view bytes);

}  // namespace halvex
