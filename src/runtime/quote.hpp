#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace runtime {

// `text` in its debug form: in double quotes, with \\ \" \t \r \n \0 escaped
// and other non-printable code points and combining marks as \u{hex}. Bytes
// that are not valid UTF-8 show as U+FFFD.
std::string quote(std::string_view text);

// How much of one piece of caller input an error text may echo: longer input
// is cut to this many bytes (at a character boundary) followed by "...", so
// that no status, once in a reply's headers, comes near their 8 KiB limit.
inline constexpr std::size_t kEchoBound = 256;

// `input` as an error text may echo it.
std::string echo_bound(std::string_view input);

}  // namespace runtime
