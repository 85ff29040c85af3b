// Opens a store directory from a process of its own, as another program
// would. "try" exits 0 when the store opened and 3 when it did not; "hold"
// keeps it open, creates <ready-file> and waits for its standard input to
// close.
#include <leveldb/db.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (!(mode == "try" && argc == 3) && !(mode == "hold" && argc == 4)) {
    std::cerr << "usage: store_lock_probe try <dir> | hold <dir> <ready-file>\n";
    return 2;
  }
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  const auto status = leveldb::DB::Open(options, argv[2], &raw);
  if (!status.ok()) {
    std::cout << status.ToString() << "\n";
    return 3;
  }
  std::unique_ptr<leveldb::DB> store(raw);
  if (mode == "hold") {
    std::ofstream(argv[3]) << "held\n";
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
  }
  return 0;
}
