#pragma once

#include <google/protobuf/message.h>

#include <random>

namespace gen_proto::testing {

// Fills `message` with random content: every kind of value, defaults,
// enum values outside their enum, empty list elements, multi-byte UTF-8.
// With `unknown_fields` each level also carries fields it does not define.
void fill_randomly(google::protobuf::Message& message, std::mt19937& rng, bool unknown_fields);

}  // namespace gen_proto::testing
