#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rpc {

// Header fields in order; names are in lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class HttpVersion { Http1, Http2 };

// What a request says before its body.
struct RequestHead {
  std::string method;
  std::string target;  // the path and any query, as sent
  HttpVersion version = HttpVersion::Http2;
  Headers headers;

  // The value of the first field named `name` (lower case), if any.
  std::optional<std::string_view> header(std::string_view name) const;

  // The target without its query; "/" when that is empty.
  std::string_view path() const;
};

// A media type's "type/subtype" in lower case, without its parameters and
// the white space around it ("Application/Grpc-Web; charset=utf-8" gives
// "application/grpc-web").
std::string media_type(std::string_view value);

// Sets the first field named `name` to `value`, or adds it at the end.
void set_header(Headers& headers, std::string_view name, std::string value);

}  // namespace rpc
