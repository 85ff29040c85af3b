// The strict protobuf decoder over every message type of the five packages.
// The first byte picks the type; the rest is the message. What decodes must
// encode and decode again to the same bytes.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "gen_proto/decode.hpp"
#include "hid.pb.h"
#include "ondara_manager.pb.h"
#include "rhythm_analysis.pb.h"
#include "screen.pb.h"
#include "support/wire_harness.hpp"
#include "systeminfo.pb.h"

namespace {

namespace pb = google::protobuf;

void add_with_nested(const pb::Descriptor* type, std::vector<const pb::Message*>& out) {
  if (type->options().map_entry()) return;
  out.push_back(pb::MessageFactory::generated_factory()->GetPrototype(type));
  for (int i = 0; i < type->nested_type_count(); ++i) add_with_nested(type->nested_type(i), out);
}

// Every message type, in file and declaration order.
const std::vector<const pb::Message*>& all_types() {
  static const std::vector<const pb::Message*> types = [] {
    std::vector<const pb::Message*> out;
    // One type of each file names the file, which also keeps its generated
    // code linked in.
    for (const pb::FileDescriptor* file :
         {hid::WriteRequest::descriptor()->file(),
          ondara_manager::OndaraReport::descriptor()->file(),
          screen::ListScreensRequest::descriptor()->file(),
          systeminfo::SystemInfoRequest::descriptor()->file(),
          rhythm_analysis::StreamDataRequest::descriptor()->file()}) {
      for (int i = 0; i < file->message_type_count(); ++i)
        add_with_nested(file->message_type(i), out);
    }
    return out;
  }();
  return types;
}

// Map entries in key order, so that equal messages give equal bytes.
std::string encode(const pb::Message& message) {
  std::string out;
  {
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  const auto& types = all_types();
  const pb::Message& prototype = *types[data[0] % types.size()];
  std::unique_ptr<pb::Message> message(prototype.New());
  auto bytes = fuzz::as_text(data + 1, size - 1);
  if (!gen_proto::decode_into(bytes, *message)) {
    return 0;
  }
  std::string encoded = encode(*message);
  std::unique_ptr<pb::Message> again(prototype.New());
  if (!gen_proto::decode_into(encoded, *again)) std::abort();
  if (encode(*again) != encoded) std::abort();
  return 0;
}
