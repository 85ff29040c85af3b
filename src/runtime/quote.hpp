#pragma once

#include <string>
#include <string_view>

namespace runtime {

// `text` in its debug form: in double quotes, with \\ \" \t \r \n \0 escaped
// and other non-printable code points and combining marks as \u{hex}. Bytes
// that are not valid UTF-8 show as U+FFFD.
std::string quote(std::string_view text);

}  // namespace runtime
