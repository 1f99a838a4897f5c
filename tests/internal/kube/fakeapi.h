// An in-memory API server behind the RoundTripper interface for the client
// tests: routes by method and path, records every request, answers with
// ETags and 304s for documents marked cacheable.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/transport/transport.h"

namespace kelvo::kube::testing {

// Hands out its data a few bytes at a time, like a network read.
class DribbleReader final : public Reader {
 public:
  // step caps the size of each read, so a small value makes the consumer cope with tokens split
  // across reads.
  DribbleReader(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // Takes the smallest of the caller's buffer, the step and what is left, so five bytes with a
    // step of 2 come out as 2, 2 and 1. At the end k is 0, and later reads return 0 without
    // touching buf.
    std::size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// Brace lists below fill this by position (status, body, contentType, etag), so a field inserted
// among those four would shift their values.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::string etag;
  // Copies of an Answer share this reader and its position, so a stream served through fixed()
  // carries on where the previous response's reading stopped.
  std::shared_ptr<Reader> stream;  // instead of body
  // Tested before the response is built: the caller gets an EOF error, and the other fields go
  // unused.
  bool drop = false;               // no answer at all
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeAPI final : public transport::RoundTripper {
 public:
  using Route = std::function<Answer(const transport::Request&)>;

  // The key is method, space, path, as in "GET /apis". Registering the same key again replaces its
  // route, so a test can change an answer between requests.
  void on(std::string method, std::string path, Route r) {
    std::lock_guard lk(mu_);
    routes_[method + " " + path] = std::move(r);
  }
  void fixed(std::string method, std::string path, Answer a) {
    on(std::move(method), std::move(path), [a](const transport::Request&) { return a; });
  }

  Result<transport::Response> roundTrip(transport::Request& req) override {
    // The route is copied out under the lock and called after its release, so a handler may itself
    // call on() or count(). With the lock still held that would lock mu_, which is not recursive,
    // a second time.
    Route r;
    {
      std::lock_guard lk(mu_);
      // Recorded before the lookup, so requests that end in a 404, a 304 or a drop are counted
      // too.
      seen_.push_back(req);
      std::string path = req.url.substr(req.url.find('/', req.url.find("://") + 3));
      path = path.substr(0, path.find('?'));
      auto it = routes_.find(req.method + " " + path);
      if (it != routes_.end()) r = it->second;
    }
    Answer a = r ? r(req) : Answer{404, "{\"kind\":\"Status\",\"message\":\"no route\",\"reason\":\"NotFound\",\"code\":404}"};
    if (a.drop) return fail(newError("EOF"));
    transport::Response resp;
    resp.status = a.status;
    resp.url = req.url;
    if (!a.contentType.empty()) resp.header.set("Content-Type", a.contentType);
    for (const auto& [k, v] : a.headers) resp.header.set(k, v);
    if (!a.etag.empty()) {
      resp.header.set("ETag", a.etag);
      // The tag must match in full, quotes included. A match overrides the route's status and
      // empties the body, but the headers set so far stay.
      if (req.header.get("If-None-Match") == a.etag) {
        resp.status = 304;
        resp.body = transport::stringBody("");
        return resp;
      }
    }
    resp.body = a.stream ? a.stream : transport::stringBody(a.body);
    return resp;
  }

  std::vector<transport::Request> requests() const {
    std::lock_guard lk(mu_);
    // Returns a copy, so the caller can walk it while other threads keep sending.
    return seen_;
  }
  // Requests whose URL path equals path.
  int count(const std::string& path) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& r : seen_) {
      std::string p = r.url.substr(r.url.find('/', r.url.find("://") + 3));
      // The method is not compared, so a GET and a DELETE of one path both count.
      if (p.substr(0, p.find('?')) == path) ++n;
    }
    return n;
  }
  void clear() {
    std::lock_guard lk(mu_);
    // Routes stay registered, so counting can restart after a warm-up phase.
    seen_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<transport::Request> seen_;
};

// The platform's discovery documents: kelvo.dev with v1 (preferred) and
// v1beta1, the second serving jobs again plus the training kinds.
inline void serveDiscovery(FakeAPI& api, bool withWidgets = false) {
  api.fixed("GET", "/api", {404, "{\"kind\":\"Status\",\"code\":404,\"reason\":\"NotFound\",\"message\":\"not found\"}"});
  api.fixed("GET", "/apis",
            {200,
             R"({"kind":"APIGroupList","apiVersion":"v1","groups":[{"name":"kelvo.dev","versions":[)"
             R"({"groupVersion":"kelvo.dev/v1","version":"v1"},{"groupVersion":"kelvo.dev/v1beta1","version":"v1beta1"}],)"
             R"("preferredVersion":{"groupVersion":"kelvo.dev/v1","version":"v1"}},)"
             R"({"name":"other.io","versions":[{"groupVersion":"other.io/v1","version":"v1"}],)"
             R"("preferredVersion":{"groupVersion":"other.io/v1","version":"v1"}}]})",
             "application/json", "\"groups-1\""});
  // Starts with a comma because it is spliced in after the last resource of the v1 list.
  std::string widgets = withWidgets
                            ? R"(,{"name":"widgets","singularName":"widget","namespaced":true,"kind":"Widget","verbs":["get"],"shortNames":["wd"]})"
                            : "";
  // The names overlap on purpose of lookup order: "sandbox" is the singular of sandboxes and also
  // a short name of apikeys. The ETag changes with the widgets, so a client revalidating "v1-1"
  // after a second call with withWidgets gets the longer list instead of a 304.
  api.fixed("GET", "/apis/kelvo.dev/v1",
            {200,
             R"({"kind":"APIResourceList","groupVersion":"kelvo.dev/v1","resources":[)"
             R"({"name":"jobs","singularName":"job","namespaced":true,"kind":"Job","verbs":["create","delete","get","list","patch","watch"],"shortNames":["kj"],"categories":["work"]},)"
             R"({"name":"jobs/log","singularName":"","namespaced":true,"kind":"Job","verbs":["get"]},)"
             R"({"name":"sandboxes","singularName":"sandbox","namespaced":true,"kind":"Sandbox","verbs":["get","list"],"shortNames":["sbx"],"categories":["work"]},)"
             R"({"name":"pools","singularName":"","namespaced":false,"kind":"Pool","verbs":["get","list"],"shortNames":["po"]},)"
             R"({"name":"apikeys","singularName":"apikey","namespaced":false,"kind":"APIKey","verbs":["get","delete"],"shortNames":["sandbox"]})" +
                 widgets + "]}",
             "application/json", withWidgets ? "\"v1-2\"" : "\"v1-1\""});
  api.fixed("GET", "/apis/kelvo.dev/v1beta1",
            {200,
             R"({"kind":"APIResourceList","groupVersion":"kelvo.dev/v1beta1","resources":[)"
             R"({"name":"jobs","singularName":"job","namespaced":true,"kind":"Job","verbs":["get"]},)"
             R"({"name":"trainingjobs","singularName":"trainingjob","namespaced":true,"kind":"TrainingJob","verbs":["get","list"],"shortNames":["tj"]},)"
             R"({"name":"trainingruntimes","singularName":"trainingruntime","namespaced":false,"kind":"TrainingRuntime","verbs":["get"]}]})",
             "application/json", "\"v1beta1-1\""});
  // Here jobs exists in a second group, and gadgets claims the short name kj that kelvo.dev/v1
  // gives to jobs, so the result of a lookup shows which group won.
  api.fixed("GET", "/apis/other.io/v1",
            {200,
             R"({"kind":"APIResourceList","groupVersion":"other.io/v1","resources":[)"
             R"({"name":"jobs","singularName":"job","namespaced":true,"kind":"Job","verbs":["get"]},)"
             R"({"name":"gadgets","singularName":"gadget","namespaced":true,"kind":"Gadget","verbs":["get"],"shortNames":["kj"]}]})",
             "application/json", "\"other-1\""});
}

}  // namespace kelvo::kube::testing
