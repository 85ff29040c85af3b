// The debug form of text, as console lines show names, paths and messages
// that came from outside. Whatever the bytes, the form is one quoted,
// well-formed UTF-8 line with no raw control characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "gen_proto/utf8.hpp"
#include "shared/debug_form.hpp"
#include "support/wire_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  std::string form = shared::debug(text);
  if (form.size() < 2 || form.front() != '"' || form.back() != '"') std::abort();
  if (!gen_proto::is_utf8(form)) std::abort();
  for (char c : form) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) std::abort();
  }
  // Lists and optionals quote each item the same way.
  std::string listed =
      shared::debug(std::vector<std::optional<std::string>>{std::string(text), std::nullopt});
  if (listed != "[Some(" + form + "), None]") std::abort();
  return 0;
}
