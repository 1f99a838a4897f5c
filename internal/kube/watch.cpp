/*
 * Turns the body of a watch request into events, one JSON value at a time. next() takes a text
 * from the splitter, parses it and checks its type; a quiet end gives nullopt, while undecodable
 * input gives one last ERROR event made by decodeFailure.
 */
#include "internal/kube/watch.h"

#include "internal/json/json.h"
#include "internal/json/nlohmann.h"

namespace kelvo::kube {

Watch::Watch(std::shared_ptr<Reader> body, CancelFunc cancel)
    : split_(std::make_unique<json::StreamSplitter>(std::move(body), kMaxWatchEvent)), cancel_(std::move(cancel)) {}

Watch::~Watch() { stop(); }

// Leaves closed_ alone: only next() touches that flag, without a lock, while stop() may run on
// another thread.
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
  // Tested before the general failure below, which would pass an oversized event off as a normal
  // end.
  if (!text && split_->tooLarge()) {
    closed_ = true;
    return decodeFailure(text.error().what());
  }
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
  // A missing "object" becomes an empty one, so the pointer is never null.
  ev.object = std::make_shared<const nlohmann::json>(obj != v->end() ? std::move(*obj) : nlohmann::json::object());
  return ev;
}

}  // namespace kelvo::kube
