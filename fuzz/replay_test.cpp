// Replays a fuzz target's corpus and saved findings through its entry point,
// in the ordinary test builds: a finding that once crashed must run clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Defined by whichever fuzz target is linked into this test, so one test binary replays one
// target.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// A missing directory gives an empty list, not an error. Directory order is unspecified, so the
// sort keeps the replay order the same from run to run.
std::vector<std::filesystem::path> inputs_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::is_directory(dir)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Binary mode hands the target the file's exact bytes. The return value is dropped, since -1 only
// tells the fuzzer to keep an input out of its corpus.
void replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(ONDARA_FUZZ_SUITE, CorpusRunsClean) {
  auto files = inputs_in(ONDARA_FUZZ_CORPUS);
  // Without this check an empty or misplaced corpus would pass with nothing replayed. The findings
  // test below has no such check, as a target may have none.
  EXPECT_FALSE(files.empty()) << "no seeds in " << ONDARA_FUZZ_CORPUS;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    replay(file);
  }
}

TEST(ONDARA_FUZZ_SUITE, SavedFindingsRunClean) {
  for (const auto& file : inputs_in(ONDARA_FUZZ_FINDINGS)) {
    SCOPED_TRACE(file.string());
    replay(file);
  }
}

}  // namespace
