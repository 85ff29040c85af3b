#include "hid_service.hpp"

#include "script_values.hpp"

namespace companions {

hid::VersionResponse default_version() {
  hid::VersionResponse version;
  version.set_base_version("2.4.1");
  version.set_git_hash("c0ffee1");
  version.set_full_version("2.4.1-c0ffee1");
  return version;
}

void add_hid_keys(KeyHandlers& keys, HidScript& script) {
  keys["version"] = [&script](const std::string& value) -> std::expected<void, std::string> {
    auto words = split_words(value, 3);
    if (words.size() != 3) {
      return std::unexpected(std::string("expected: <base version> <git hash> <full version>"));
    }
    script.version.set_base_version(std::string(words[0]));
    script.version.set_git_hash(std::string(words[1]));
    script.version.set_full_version(std::string(words[2]));
    return {};
  };
}

HidService::HidService(HidScript script, const CommonSetup& setup)
    : script_(std::move(script)), setup_(setup) {}

grpc::Status HidService::GetVersion(grpc::ServerContext*, const hid::VersionRequest*,
                                    hid::VersionResponse* response) {
  setup_.recorder().record("GetVersion");
  if (auto failure = setup_.failure("GetVersion")) return *failure;
  *response = script_.version;
  return grpc::Status::OK;
}

}  // namespace companions
