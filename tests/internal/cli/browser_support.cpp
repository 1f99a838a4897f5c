#include "tests/internal/cli/browser_support.h"

#include <curl/curl.h>

namespace kelvo::cli::testing {

BrowserVisit browse(const std::string& url) {
  BrowserVisit v;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &v.body);
  if (curl_easy_perform(h) == CURLE_OK) {
    v.reached = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &v.status);
    char* ct = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) v.contentType = ct;
    char* final = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final) == CURLE_OK && final != nullptr) v.finalURL = final;
  }
  curl_easy_cleanup(h);
  return v;
}

}  // namespace kelvo::cli::testing
