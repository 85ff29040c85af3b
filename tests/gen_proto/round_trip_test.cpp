/*
 * Checks the decoder against libprotobuf on random messages of the types in five generated proto
 * files. One test encodes and decodes back, one compares both parsers on well-formed input and its
 * prefixes, and one damages input and compares only what the decoder accepts. Each test seeds its
 * own generator with a fixed number, so for a given standard library a failure can be repeated.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gen_proto/decode.hpp"
#include "hex.hpp"
#include "hid.pb.h"
#include "ondara_manager.pb.h"
#include "random_message.hpp"
#include "rhythm_analysis.pb.h"
#include "screen.pb.h"
#include "systeminfo.pb.h"

namespace gen_proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

// One known message from each proto file leads to its file descriptor. Only top-level messages are
// listed; nested types get tested as far as fields of these use them.
std::vector<const Descriptor*> every_message() {
  std::vector<const Descriptor*> all;
  for (const auto* file :
       {ondara_manager::Empty::descriptor()->file(), hid::HidDevice::descriptor()->file(),
        screen::Screen::descriptor()->file(), systeminfo::SystemInfoReply::descriptor()->file(),
        rhythm_analysis::StreamDataResponse::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) all.push_back(file->message_type(i));
  }
  return all;
}

// The factory keeps the prototype; New() makes an empty message that belongs to the caller.
std::unique_ptr<Message> make(const Descriptor* type) {
  return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(type)->New());
}

// Ours and libprotobuf's parse of `bytes`; a failed parse is nullptr.
struct Parses {
  std::unique_ptr<Message> ours;
  std::unique_ptr<Message> theirs;
};

Parses parse_both(const Descriptor* type, const std::string& bytes) {
  Parses p{make(type), make(type)};
  if (!decode_into(bytes, *p.ours)) p.ours.reset();
  if (p.theirs->ParseFromString(bytes)) {
    // Our decoder drops fields it does not know while libprotobuf keeps them, so without this the
    // two serializations would differ.
    p.theirs->DiscardUnknownFields();
  } else {
    p.theirs.reset();
  }
  return p;
}

TEST(ProtoRoundTrip, EveryMessageSurvivesEncodeAndOurDecode) {
  std::mt19937 rng(20240601);
  const auto all = every_message();
  for (const Descriptor* type : all) {
    SCOPED_TRACE(type->full_name());
    for (int round = 0; round < 30; ++round) {
      auto original = make(type);
      // No unknown fields here: decoding would drop them, and the byte comparison below would
      // fail.
      testing::fill_randomly(*original, rng, false);
      const std::string bytes = original->SerializeAsString();
      auto decoded = make(type);
      auto result = decode_into(bytes, *decoded);
      ASSERT_TRUE(result) << result.error().text() << " for " << testing::to_hex(bytes);
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*original, *decoded))
          << original->ShortDebugString() << " vs " << decoded->ShortDebugString();
      // Stricter than the comparison above, which takes 0.0 and -0.0 for equal.
      EXPECT_EQ(decoded->SerializeAsString(), bytes);
    }
  }
}

// Two random encodings of one type, each with fields the type does not
// define, back to back: repeated fields append, singular ones are replaced
// or merged.
std::string well_formed(const Descriptor* type, std::mt19937& rng) {
  std::string bytes;
  for (int part = 0; part < 2; ++part) {
    auto message = make(type);
    testing::fill_randomly(*message, rng, true);
    bytes += message->SerializeAsString();
  }
  return bytes;
}

TEST(ProtoRoundTrip, AgreesWithLibprotobufOnWellFormedInputAndEveryPrefixOfIt) {
  // libprotobuf logs each cut string it meets; the outcome is what counts.
  google::protobuf::LogSilencer quiet;
  std::mt19937 rng(7);
  for (const Descriptor* type : every_message()) {
    SCOPED_TRACE(type->full_name());
    for (int round = 0; round < 10; ++round) {
      const std::string bytes = well_formed(type, rng);
      // Includes the empty prefix and, at cut == size(), the whole input. A cut between two
      // top-level fields is valid input, so both outcomes occur.
      for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        const std::string prefix = bytes.substr(0, cut);
        auto p = parse_both(type, prefix);
        // Both must accept or both refuse. Past this assertion, p.ours being set means that
        // p.theirs is set too.
        ASSERT_EQ(p.ours != nullptr, p.theirs != nullptr)
            << "cut " << cut << " of " << testing::to_hex(bytes);
        if (p.ours) {
          ASSERT_EQ(p.ours->SerializeAsString(), p.theirs->SerializeAsString())
              << testing::to_hex(prefix);
        }
      }
    }
  }
}

// Whatever we accept, libprotobuf accepts with the same content; we refuse
// more (a known field with another wire type, an over-long varint).
TEST(ProtoRoundTrip, DamagedInputThatWeAcceptLibprotobufReadsTheSame) {
  std::mt19937 rng(99);
  int accepted = 0;
  for (const Descriptor* type : every_message()) {
    SCOPED_TRACE(type->full_name());
    for (int round = 0; round < 200; ++round) {
      std::string bytes = well_formed(type, rng);
      // With no bytes, size() - 1 below would wrap around and the index would be out of range.
      if (bytes.empty()) continue;
      const int flips = std::uniform_int_distribution<int>(1, 3)(rng);
      for (int k = 0; k < flips; ++k) {
        // The new byte may equal the old one or hit the same place twice, so some inputs stay
        // undamaged.
        bytes[std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(rng)] =
            static_cast<char>(rng());
      }
      auto ours = make(type);
      // Refusals are not compared, as the decoder may be the stricter one; the reverse, accepting
      // what libprotobuf refuses, fails below.
      if (!decode_into(bytes, *ours)) continue;
      ++accepted;
      auto theirs = make(type);
      ASSERT_TRUE(theirs->ParseFromString(bytes)) << testing::to_hex(bytes);
      theirs->DiscardUnknownFields();
      ASSERT_EQ(ours->SerializeAsString(), theirs->SerializeAsString()) << testing::to_hex(bytes);
    }
  }
  // Without this the test would also pass if the decoder refused all input and nothing was
  // compared.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace gen_proto
