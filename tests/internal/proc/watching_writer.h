// A Writer for the proc suites that captures a child's output and runs a
// callback once a marker shows up in it (a child saying it is ready to be
// cancelled, say). Header-only, shared by the POSIX and Windows suites.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/io.h"

namespace kelvo::testing {

class WatchingWriter final : public Writer {
 public:
  WatchingWriter(std::string marker, std::function<void()> onMarker)
      : marker_(std::move(marker)), onMarker_(std::move(onMarker)) {}
  Status write(std::string_view data) override {
    std::lock_guard lk(mu_);
    seen_.append(data);
    if (onMarker_ && seen_.find(marker_) != std::string::npos) std::exchange(onMarker_, nullptr)();
    return {};
  }
  std::string seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::string marker_;
  std::function<void()> onMarker_;
  std::string seen_;
};

}  // namespace kelvo::testing
