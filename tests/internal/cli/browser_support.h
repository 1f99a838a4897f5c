// A plain HTTP client standing in for the user's browser: it follows
// redirects the way a browser does and reports where it ended.
#pragma once

#include <string>

namespace kelvo::cli::testing {

struct BrowserVisit {
  bool reached = false;  // false: no answer at all (refused, reset, timed out)
  long status = 0;
  std::string contentType;
  std::string body;
  std::string finalURL;
};

// GETs url, following up to ten redirects.
BrowserVisit browse(const std::string& url);

}  // namespace kelvo::cli::testing
