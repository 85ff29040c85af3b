#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "../runtime/test_support.hpp"

namespace stand_in {

// Sends standard output and standard error to files of their own while the
// object lives, so a test can read the console lines written so far. What
// was captured is echoed to the real standard error when the test failed.
class ConsoleCapture {
 public:
  ConsoleCapture() : out_(1), err_(2) {}

  // Everything written so far.
  std::string out() const { return out_.text(); }
  std::string err() const { return err_.text(); }

  // Waits until standard output holds `text`.
  bool out_holds(const std::string& text) const {
    return runtime::testing::eventually([&] { return out().find(text) != std::string::npos; });
  }
  bool err_holds(const std::string& text) const {
    return runtime::testing::eventually([&] { return err().find(text) != std::string::npos; });
  }

 private:
  class Redirect {
   public:
    explicit Redirect(int fd) : fd_(fd) {
      std::fflush(nullptr);
      file_ = std::tmpfile();
      saved_ = ::dup(fd_);
      ::dup2(::fileno(file_), fd_);
    }
    ~Redirect() {
      std::fflush(nullptr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      if (::testing::Test::HasFailure()) {
        const std::string captured = text();
        [[maybe_unused]] const auto written = ::write(2, captured.data(), captured.size());
      }
      std::fclose(file_);
    }
    std::string text() const {
      std::string all;
      char buffer[4096];
      for (off_t at = 0;;) {
        const auto got = ::pread(::fileno(file_), buffer, sizeof buffer, at);
        if (got <= 0) break;
        all.append(buffer, static_cast<std::size_t>(got));
        at += got;
      }
      return all;
    }

   private:
    int fd_;
    int saved_ = -1;
    std::FILE* file_ = nullptr;
  };

  Redirect out_;
  Redirect err_;
};

}  // namespace stand_in
