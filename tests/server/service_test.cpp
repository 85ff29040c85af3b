#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <leveldb/db.h>

#include <fstream>
#include <functional>
#include <thread>

#include "service_fixture.hpp"

namespace server_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Service : public ServiceFixture {
 protected:
  // A session opened for the test, kept open until it ends.
  void SetUp() override {
    // The session opened here takes client id 1, which later expectations in this suite build on.
    // Clearing the log drops the stops that the opening caused.
    ServiceFixture::SetUp();
    session_ = open_session();
    log_.clear();
  }

  const std::string& sid() const { return session_->info.session_id(); }

  // The member pointer selects the call, and the request and reply types follow from it. Each call
  // gets a new context because gRPC does not allow one to be used twice.
  template <class Request, class Reply>
  grpc::Status call(grpc::Status (pb::OndaraManager::Stub::*method)(grpc::ClientContext*,
                                                                    const Request&, Reply*),
                    const Request& request, Reply& reply) {
    grpc::ClientContext context;
    set_deadline(context);
    return ((*stub_).*method)(&context, request, &reply);
  }

  // Returns the status without asserting it, since some tests expect a refusal. The reply is
  // checked just when the call succeeded.
  grpc::Status insert(const std::string& db_path, const std::string& key,
                      const std::string& value) {
    pb::InsertDbRequest request;
    request.set_db_path(db_path);
    request.set_key(key);
    request.set_value(value);
    request.set_session_id(sid());
    pb::InsertDbResponse reply;
    auto status = call(&pb::OndaraManager::Stub::InsertDb, request, reply);
    if (status.ok()) {
      EXPECT_TRUE(reply.success());
      EXPECT_EQ(reply.message(), "Item inserted successfully.");
    }
    return status;
  }

  // Expects the call to succeed even for an absent key. Callers tell that case from an empty value
  // by found().
  pb::GetItemResponse get(const std::string& db_path, const std::string& key) {
    pb::GetItemRequest request;
    request.set_db_path(db_path);
    request.set_key(key);
    request.set_session_id(sid());
    pb::GetItemResponse reply;
    EXPECT_TRUE(call(&pb::OndaraManager::Stub::GetItemFromDb, request, reply).ok());
    return reply;
  }

  // Deleting an absent key is still an OK call with success set to false, so the outcome is left
  // to the caller.
  pb::DeleteItemResponse remove(const std::string& db_path, const std::string& key) {
    pb::DeleteItemRequest request;
    request.set_db_path(db_path);
    request.set_key(key);
    request.set_session_id(sid());
    pb::DeleteItemResponse reply;
    EXPECT_TRUE(call(&pb::OndaraManager::Stub::DeleteItemFromDb, request, reply).ok());
    return reply;
  }

  pb::GetAllResponse list(bool values, const std::string& db_path) {
    pb::GetAllRequest request;
    request.set_db_path(db_path);
    request.set_session_id(sid());
    pb::GetAllResponse reply;
    // Both listing methods share their request and reply types, so one pointer variable can hold
    // either.
    auto method = values ? &pb::OndaraManager::Stub::GetAllValuesFromDb
                         : &pb::OndaraManager::Stub::GetAllKeysFromDb;
    EXPECT_TRUE(call(method, request, reply).ok());
    EXPECT_EQ(reply.message(), "OK");
    return reply;
  }

  std::unique_ptr<OpenSession> session_;
};

// Copies the items out, so a temporary reply can be passed in and the result outlives it.
std::vector<std::string> items_of(const pb::GetAllResponse& reply) {
  return {reply.items().begin(), reply.items().end()};
}

TEST_F(Service, IsRunningAndGetVersionNeedNoSession) {
  pb::Empty empty;
  EXPECT_TRUE(call(&pb::OndaraManager::Stub::IsRunning, pb::Empty(), empty).ok());

  // The server runs in this process, so the capture also receives what its handlers print.
  testing::internal::CaptureStdout();
  pb::GetVersionResponse version;
  ASSERT_TRUE(call(&pb::OndaraManager::Stub::GetVersion, pb::Empty(), version).ok());
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(version.base_version(), "0.1.6");
  EXPECT_EQ(version.git_hash(), "6a6a2dd");
  // The full version is the base version and the hash joined by a dash.
  EXPECT_EQ(version.full_version(), "0.1.6-6a6a2dd");
  EXPECT_EQ(version.transport(), "Web");
  EXPECT_THAT(out, HasSubstr("[MyOndaraManager] 🔍 Get Version Success! Version: 0.1.6-6a6a2dd\n"));
}

TEST_F(Service, KillProcessOnPortReportsTheCleanUpsOwnOutcome) {
  testing::internal::CaptureStdout();
  pb::KillProcessOnPortRequest request;
  // 70000 lies above 65535, the highest TCP port. The call itself still succeeds, and the failure
  // is told in the reply.
  request.set_port(70000);
  pb::KillProcessOnPortResponse reply;
  ASSERT_TRUE(call(&pb::OndaraManager::Stub::KillProcessOnPort, request, reply).ok());
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.message(), "Failed to find processes on port 70000: Invalid port: 70000");
  EXPECT_EQ(reply.killed_processes_size(), 0);

  // An empty request is port 0, which no TCP endpoint holds: nothing is killed.
  ASSERT_TRUE(
      call(&pb::OndaraManager::Stub::KillProcessOnPort, pb::KillProcessOnPortRequest(), reply)
          .ok());
  // Finding no process counts as success, unlike the invalid port above. The reply object is
  // reused, and the new message replaces its old fields.
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.message(), "No processes found running on port 0");
  const auto out = testing::internal::GetCapturedStdout();
  // Force was never set, so it prints as false. Matching a substring leaves room for the lines of
  // the second call.
  EXPECT_THAT(
      out,
      HasSubstr("[MyOndaraManager] Received KillProcessOnPort request: port=70000, force=false\n"
                "[MyOndaraManager] KillProcessOnPort completed: success=false, message=Failed "
                "to find processes on port 70000: Invalid port: 70000\n"));
}

TEST_F(Service, SessionBoundMethodsRefuseAnUnknownSessionAndTouchNoStore) {
  // Each method has its own request type, so the lambdas hide them behind one signature and a
  // single loop can try every id on all of them.
  const std::vector<std::function<grpc::Status(grpc::ClientContext*, const std::string&)>> methods =
      {
          [&](auto* c, auto& s) {
            pb::SetAutostartRequest q;
            q.set_session_id(s);
            pb::SetAutostartResponse r;
            return stub_->SetAutostart(c, q, &r);
          },
          [&](auto* c, auto& s) {
            pb::GetAutostartRequest q;
            q.set_session_id(s);
            pb::GetAutostartResponse r;
            return stub_->GetAutostart(c, q, &r);
          },
          [&](auto* c, auto& s) {
            pb::InsertDbRequest q;
            // A plain store name, so that the session id is the one thing wrong with the request.
            q.set_db_path("x");
            q.set_session_id(s);
            pb::InsertDbResponse r;
            return stub_->InsertDb(c, q, &r);
          },
          [&](auto* c, auto& s) {
            pb::DeleteItemRequest q;
            q.set_db_path("x");
            q.set_session_id(s);
            pb::DeleteItemResponse r;
            return stub_->DeleteItemFromDb(c, q, &r);
          },
          [&](auto* c, auto& s) {
            pb::GetItemRequest q;
            q.set_db_path("x");
            q.set_session_id(s);
            pb::GetItemResponse r;
            return stub_->GetItemFromDb(c, q, &r);
          },
          [&](auto* c, auto& s) {
            pb::GetAllRequest q;
            q.set_db_path("x");
            q.set_session_id(s);
            pb::GetAllResponse r;
            return stub_->GetAllKeysFromDb(c, q, &r);
          },
          [&](auto* c, auto& s) {
            pb::GetAllRequest q;
            q.set_db_path("x");
            q.set_session_id(s);
            pb::GetAllResponse r;
            return stub_->GetAllValuesFromDb(c, q, &r);
          },
      };
  // The upper-case id spells the same hexadecimal digits in other bytes, so it shows that the
  // comparison is not case-blind. The cast to unsigned char keeps toupper within its valid range.
  std::string upper = sid();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Three ids over seven methods make 21 calls, and each must be refused with the same code and
  // message.
  for (const std::string& session_id : {std::string(), upper, sid() + " "}) {
    for (const auto& method : methods) {
      grpc::ClientContext context;
      set_deadline(context);
      const auto status = method(&context, session_id);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << session_id;
      EXPECT_EQ(status.error_message(),
                "The provided client session ID is invalid or has expired.");
    }
  }
  // Opening a store creates its directory below db_root. That nothing exists here shows that the
  // session is checked before a store is opened.
  EXPECT_FALSE(std::filesystem::exists(context_.db_root));
}

TEST_F(Service, EachSessionCheckPrintsOneLine) {
  // Capturing starts after set-up, so the line about the new session is not part of the output
  // compared below.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(insert("prefs", "k", "v").ok());
  pb::GetAutostartRequest request;
  request.set_session_id("not-a-session");
  pb::GetAutostartResponse reply;
  EXPECT_FALSE(call(&pb::OndaraManager::Stub::GetAutostart, request, reply).ok());
  pb::Empty empty;
  ASSERT_TRUE(call(&pb::OndaraManager::Stub::IsRunning, pb::Empty(), empty).ok());
  // Compares the whole output, not a part of it. Three calls give two lines: the insert passes its
  // check, the autostart query fails it, and IsRunning checks no session and prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "🔍 Validated session for client_id: 1\n"
            "❌ Invalid session: status: 'Client specified an invalid argument', self: \"The "
            "provided client session ID is invalid or has expired.\"\n");
}

TEST_F(Service, StoresReplaceGetAndDeleteItems) {
  ASSERT_TRUE(insert("prefs", "k", "one").ok());
  // A second insert under the same key overwrites the value and is no error.
  ASSERT_TRUE(insert("prefs", "k", "two").ok());
  auto item = get("prefs", "k");
  EXPECT_TRUE(item.found());
  EXPECT_EQ(item.value(), "two");

  // An empty value is a stored item: it is found, while the absent key below gives the same empty
  // value with found() false.
  ASSERT_TRUE(insert("prefs", "empty", "").ok());
  item = get("prefs", "empty");
  EXPECT_TRUE(item.found());
  EXPECT_EQ(item.value(), "");

  item = get("prefs", "absent");
  EXPECT_FALSE(item.found());
  EXPECT_EQ(item.value(), "");

  auto removed = remove("prefs", "k");
  EXPECT_TRUE(removed.success());
  EXPECT_EQ(removed.message(), "Item deleted successfully.");
  // The repeated delete shows that the first one took effect, and that a missing key is reported
  // in the reply and not as a failed call.
  removed = remove("prefs", "k");
  EXPECT_FALSE(removed.success());
  EXPECT_EQ(removed.message(), "Item not found.");
}

TEST_F(Service, ListingsFollowTheByteOrderOfTheKeys) {
  // Listing a store that was never written gives an empty list with an OK status.
  EXPECT_THAT(items_of(list(false, "fresh")), ElementsAre());
  ASSERT_TRUE(insert("order", "b", "vb").ok());
  ASSERT_TRUE(insert("order", "a", "va").ok());
  // The explicit length keeps the zero byte, at which a plain literal would be cut off.
  ASSERT_TRUE(insert("order", std::string("a\0", 2), "va0").ok());
  // This key is not valid UTF-8 and is still accepted.
  ASSERT_TRUE(insert("order", "\xff", "").ok());
  // "a" is a prefix of the two-byte key and so comes first. Bytes compare as unsigned, which puts
  // 0xff after "b" and not before "a". The insertion order b, a plays no part.
  EXPECT_THAT(items_of(list(false, "order")), ElementsAre("a", std::string("a\0", 2), "b", "\xff"));
  // Values come in the order of their keys, so the empty value stands last because its key is
  // 0xff.
  EXPECT_THAT(items_of(list(true, "order")), ElementsAre("va", "va0", "vb", ""));
}

TEST_F(Service, ADbPathMustNameAStoreBelowTheDataDirectory) {
  // The first group climbs out of the data directory or is absolute, with either kind of slash or
  // a drive letter. The second group names files that LevelDB itself keeps inside a store, here
  // one called S.
  for (const std::string db_path :
       {"../escape", "a/../../escape", "C:x", "/abs", "/", "\\abs", "a\\..\\..\\b", "S/LOCK",
        "S/CURRENT", "S\\MANIFEST-1", "S/000005.log", "S/7.ldb"}) {
    const auto status = insert(db_path, "k", "v");
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << db_path;
    // Listing is tried as well as inserting, because a read must not get through with a path that
    // a write is refused.
    pb::GetAllRequest request;
    request.set_db_path(db_path);
    request.set_session_id(sid());
    pb::GetAllResponse reply;
    EXPECT_EQ(call(&pb::OndaraManager::Stub::GetAllKeysFromDb, request, reply).error_code(),
              grpc::StatusCode::INVALID_ARGUMENT)
        << db_path;
  }
  // A refused path must leave nothing behind, neither in the temporary directory nor below the
  // data directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "escape"));
  EXPECT_FALSE(std::filesystem::exists(context_.db_root / "escape"));

  // Paths such as S/LOCK must be refused before their parent directory is made.
  EXPECT_FALSE(std::filesystem::exists(context_.db_root / "S"));
  // These names only resemble LevelDB's files. 7.ldb and MANIFEST-1 carry a number and were
  // refused above, whereas x.ldb and MANIFEST- carry none and are ordinary store names.
  for (const std::string db_path : {"history.log", "S/x.ldb", "backup.sst", "S/MANIFEST-"}) {
    EXPECT_TRUE(insert(db_path, "k", "v").ok()) << db_path;
  }
  // S now holds the directories of two nested stores. It still opens as a store of its own and
  // shows none of their items.
  EXPECT_THAT(items_of(list(false, "S")), ElementsAre());

  // Both slashes lead to the same store: the two keys are written through different spellings and
  // come back in one listing.
  ASSERT_TRUE(insert("outer/inner", "k", "slash").ok());
  ASSERT_TRUE(insert("outer\\inner", "k2", "backslash").ok());
  EXPECT_TRUE(std::filesystem::is_directory(context_.db_root / "outer" / "inner"));
  EXPECT_THAT(items_of(list(true, "outer/inner")), ElementsAre("slash", "backslash"));
}

TEST_F(Service, AnEmptyOrAllDotDbPathMeetsTheRootStoreThatHoldsTheDataDirectory) {
  // The test opens the root store itself, so the data directory has to exist first.
  std::filesystem::create_directories(context_.db_root);
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* root = nullptr;
  ASSERT_TRUE(leveldb::DB::Open(options, context_.db_root.string(), &root).ok());
  // Keeps the database open to the end of the test. LevelDB lets one holder at a time open a
  // directory, so the server's attempt on the same directory must fail.
  const std::unique_ptr<leveldb::DB> held(root);
  for (const std::string db_path : {"", ".", "./", ".\\."}) {
    const auto status = insert(db_path, "k", "v");
    // INTERNAL, not INVALID_ARGUMENT, shows that the path was accepted and led to the locked root.
    // In the last path the backslash acts as a separator between two dots.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << db_path;
    EXPECT_THAT(status.error_message(), testing::StartsWith("Database error: ")) << db_path;
  }
}

TEST_F(Service, SetAutostartRecordsTheChoiceAndGetAutostartReportsTheEntry) {
  pb::SetAutostartRequest set;
  set.set_enabled(false);
  set.set_session_id(sid());
  pb::SetAutostartResponse set_reply;
  ASSERT_TRUE(call(&pb::OndaraManager::Stub::SetAutostart, set, set_reply).ok());
  EXPECT_TRUE(set_reply.success());
  EXPECT_EQ(set_reply.message(), "Autostart status updated.");
  // The choice is kept as the text "false" or "true" in an ordinary store, so it can be read back
  // through the item call.
  EXPECT_EQ(get("autostart.db", "autostart_enabled").value(), "false");
  set.set_enabled(true);
  ASSERT_TRUE(call(&pb::OndaraManager::Stub::SetAutostart, set, set_reply).ok());
  EXPECT_EQ(get("autostart.db", "autostart_enabled").value(), "true");

  pb::GetAutostartRequest query;
  query.set_session_id(sid());
  pb::GetAutostartResponse state;
  ASSERT_TRUE(call(&pb::OndaraManager::Stub::GetAutostart, query, state).ok());
  // The store says "true" at this point, yet no desktop entry exists, and the query goes by the
  // entry.
  EXPECT_FALSE(state.enabled()) << "the recorded choice is not the system's entry";

  // Puts the entry in place by hand. The stream is a temporary and closes at the end of its
  // statement, so the file is complete before the next query.
  std::filesystem::create_directories(*context_.autostart_dir);
  std::ofstream(*context_.autostart_dir / "OndaraManager.desktop")
      << "[Desktop Entry]\nType=Application\nExec=/usr/bin/ondara\n";
  ASSERT_TRUE(call(&pb::OndaraManager::Stub::GetAutostart, query, state).ok());
  EXPECT_TRUE(state.enabled());
}

TEST_F(Service, UnknownMethodsAndUndecodableRequestsGetTheirStatuses) {
  // The generic stub sends raw bytes to any path, which the typed stub cannot do: it knows just
  // the declared methods and encodes valid messages.
  grpc::GenericStub generic(channel_);
  auto raw_call = [&](const std::string& path, const std::string& bytes) {
    grpc::ClientContext context;
    set_deadline(context);
    grpc::ByteBuffer response;
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request(&slice, 1);
    grpc::Status status;
    std::atomic<bool> done{false};
    // The callback runs on a gRPC thread. It writes status before it raises the atomic flag, so
    // status can be read once the flag is seen. The wait also keeps the locals alive that the
    // callback refers to.
    generic.UnaryCall(&context, path, grpc::StubOptions(), &request, &response,
                      [&](grpc::Status s) {
                        status = std::move(s);
                        done = true;
                      });
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    return status;
  };

  auto status = raw_call("/ondara_manager.OndaraManager/insertdb", "");
  // Method names are case-sensitive, so insertdb is not InsertDb. The message stays empty.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "");

  // Field 1 of InsertDbRequest holding the byte 0xFF.
  status = raw_call("/ondara_manager.OndaraManager/InsertDb", std::string("\x0a\x01\xff", 3));
  // The bytes are the tag 0x0a (field 1, length-delimited), the length 1 and the content 0xff. The
  // request carries no session id either, but decoding fails first, so the status is INTERNAL and
  // not INVALID_ARGUMENT.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(
      status.error_message(),
      "failed to decode Protobuf message: InsertDbRequest.db_path: invalid string value: data is "
      "not UTF-8 encoded");
}

TEST_F(Service, TheMonitoringStreamHoldsOneItemAndStaysOpen) {
  auto context = std::make_unique<grpc::ClientContext>();
  // The deadline is what ends this stream, and it bounds how long the test waits for a second
  // item.
  set_deadline(*context, std::chrono::milliseconds(1500));
  auto reader = stub_->StartClientMonitoring(context.get(), pb::Empty());
  pb::ClientMonitoringResponse item;
  ASSERT_TRUE(reader->Read(&item));
  // The session from set-up holds id 1, so this stream gets 2. The 36 characters are 32
  // hexadecimal digits and 4 hyphens.
  EXPECT_EQ(item.client_info().client_id(), 2u);
  EXPECT_EQ(item.client_info().session_id().size(), 36u);
  // This read blocks until the deadline. Had the server closed the stream itself, Finish would
  // report another status than DEADLINE_EXCEEDED.
  EXPECT_FALSE(reader->Read(&item)) << "a second item arrived";
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

// The sessions' monitors and the devices' holds on the fixture's clock.
class Sessions : public ServiceFixture {
 protected:
  Sessions() : ServiceFixture(true) {}

  template <class Condition>
  bool on_clock_until(Condition condition) {
    return advance_until(*clock_, condition);
  }
};

TEST_F(Sessions, ClosedStreamsEndTheirSessionsAndTheLastOneRestartsTheDevices) {
  auto first = open_session();
  auto second = open_session();
  EXPECT_EQ(first->info.client_id(), 1u);
  EXPECT_EQ(second->info.client_id(), 2u);
  EXPECT_TRUE(loop_check());
  auto entries = log_.entries();
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& entry : entries) EXPECT_TRUE(entry.ends_with(":stop")) << entry;

  const auto first_id = first->info.session_id();
  first->close();
  ASSERT_TRUE(on_clock_until([&] { return session_refused(first_id); }));
  EXPECT_FALSE(session_refused(second->info.session_id()));
  EXPECT_TRUE(loop_check());
  EXPECT_EQ(log_.entries().size(), 4u) << "a device started while a session is open";

  second->close();
  ASSERT_TRUE(on_clock_until([&] { return !loop_check() && log_.entries().size() == 6; }));
  entries = log_.entries();
  EXPECT_TRUE(entries[4].ends_with(":start"));
  EXPECT_TRUE(entries[5].ends_with(":start"));
  EXPECT_NE(entries[4], entries[5]);

  auto third = open_session();
  EXPECT_EQ(third->info.client_id(), 3u);
}

TEST_F(Sessions, ACallThatTimesOutWhileTheDevicesStopLeavesNoSession) {
  device_a_->hold_stop = true;
  device_b_->hold_stop = true;
  {
    grpc::ClientContext context;
    set_deadline(context, std::chrono::milliseconds(300));
    auto reader = stub_->StartClientMonitoring(&context, pb::Empty());
    pb::ClientMonitoringResponse item;
    EXPECT_FALSE(reader->Read(&item));
    // Either side's clock may run out first: the client's own deadline, or
    // the server's, which answers Cancelled "Timeout expired".
    const auto code = reader->Finish().error_code();
    EXPECT_TRUE(code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::CANCELLED)
        << code;
  }
  device_a_->hold_stop = false;
  device_b_->hold_stop = false;
  ASSERT_TRUE(on_clock_until([&] {
    auto entries = log_.entries();
    return !loop_check() && std::count_if(entries.begin(), entries.end(),
                                          [](auto& e) { return e.ends_with(":start"); }) == 2;
  }));
  auto next = open_session();
  EXPECT_EQ(next->info.client_id(), 2u);
}

}  // namespace
}  // namespace server_test
