#include "internal/kube/watch.h"

#include <nlohmann/json.hpp>

#include "internal/json/json.h"

namespace kelvo::kube {

Result<std::optional<std::string>> JSONStreamSplitter::next() {
  // Scan state survives refills, so a value split across reads is found.
  std::size_t start = std::string::npos;
  int depth = 0;
  bool inString = false, escaped = false, scalar = false;
  std::size_t i = pos_;
  for (;;) {
    for (; i < buf_.size(); ++i) {
      char c = buf_[i];
      if (start == std::string::npos) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        start = i;
        if (c == '{' || c == '[') {
          depth = 1;
        } else if (c == '"') {
          inString = true;
        } else {
          scalar = true;
        }
        continue;
      }
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
          if (depth == 0) {
            std::string v = buf_.substr(start, i + 1 - start);
            pos_ = i + 1;
            return std::optional<std::string>(std::move(v));
          }
        }
        continue;
      }
      if (scalar) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '{' || c == '[' || c == '"') {
          std::string v = buf_.substr(start, i - start);
          pos_ = i;
          return std::optional<std::string>(std::move(v));
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          std::string v = buf_.substr(start, i + 1 - start);
          pos_ = i + 1;
          return std::optional<std::string>(std::move(v));
        }
      }
    }
    if (eof_) {
      if (start == std::string::npos) return std::optional<std::string>();
      if (scalar) {
        std::string v = buf_.substr(start);
        pos_ = buf_.size();
        return std::optional<std::string>(std::move(v));
      }
      return fail(newError("unexpected EOF"));
    }
    // Drop what was consumed before reading more.
    std::size_t keep = start == std::string::npos ? buf_.size() : start;
    buf_.erase(0, keep);
    i -= keep;
    if (start != std::string::npos) start = 0;
    pos_ = 0;
    if (buf_.size() > max_) return fail(errorf("watch event larger than {} bytes", max_));
    char chunk[65536];
    auto n = in_->read(chunk, sizeof chunk);
    if (!n) return fail(n.error());
    if (*n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, *n);
    }
  }
}

Watch::Watch(std::shared_ptr<Reader> body, CancelFunc cancel)
    : split_(std::make_unique<JSONStreamSplitter>(std::move(body))), cancel_(std::move(cancel)) {}

Watch::~Watch() { stop(); }

void Watch::stop() {
  if (cancel_) cancel_();
}

namespace {

WatchEvent decodeFailure(const std::string& why) {
  auto st = std::make_shared<nlohmann::json>(nlohmann::json::object());
  (*st)["kind"] = "Status";
  (*st)["apiVersion"] = "v1";
  (*st)["status"] = "Failure";
  (*st)["message"] = "unable to decode an event from the watch stream: " + why;
  (*st)["reason"] = "InternalError";
  (*st)["code"] = 500;
  return WatchEvent{"ERROR", st};
}

}  // namespace

std::optional<WatchEvent> Watch::next() {
  if (closed_) return std::nullopt;
  auto text = split_->next();
  if (!text || !*text) {
    // A dropped connection or an ended context closes the stream like the
    // server's own end does; the caller looks at its context to tell.
    closed_ = true;
    return std::nullopt;
  }
  auto v = json::parse(**text);
  if (!v) {
    closed_ = true;
    return decodeFailure(v.error().what());
  }
  if (!v->is_object() || !v->contains("type") || !(*v)["type"].is_string()) {
    closed_ = true;
    return decodeFailure("event without a type");
  }
  WatchEvent ev;
  ev.type = (*v)["type"].get<std::string>();
  auto obj = v->find("object");
  ev.object = std::make_shared<const nlohmann::json>(obj != v->end() ? std::move(*obj) : nlohmann::json::object());
  return ev;
}

}  // namespace kelvo::kube
