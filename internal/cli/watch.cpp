#include "internal/cli/watch.h"

#include <memory>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/strings.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/errors.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/json/nlohmann.h"

namespace kelvo::cli {

using core::App, core::exitWith, core::getter, core::objectPath, core::nestedString, core::isNotFound;

namespace {

std::string resourceVersionOf(const nlohmann::json& obj) { return nestedString(obj, {"metadata", "resourceVersion"}); }

// A watch whose stream ends when ctx ends, and which is stopped on every
// way out of the scope that holds it.
class scopedWatch {
 public:
  scopedWatch(const Context& ctx, std::unique_ptr<kube::Watch> w) : w_(std::move(w)) {
    std::weak_ptr<kube::Watch> weak = w_;
    unregister_ = ctx.afterFunc([weak] {
      if (auto s = weak.lock()) s->stop();
    });
  }
  ~scopedWatch() {
    unregister_();
    w_->stop();
  }
  scopedWatch(const scopedWatch&) = delete;
  scopedWatch& operator=(const scopedWatch&) = delete;
  kube::Watch& operator*() { return *w_; }
  kube::Watch* operator->() { return w_.get(); }

 private:
  std::shared_ptr<kube::Watch> w_;
  std::function<bool()> unregister_;
};

kube::ListOptions byName(const std::string& name, const std::string& resourceVersion) {
  kube::ListOptions lo;
  lo.fieldSelector = "metadata.name=" + name;
  lo.resourceVersion = resourceVersion;
  return lo;
}

}  // namespace

Result<std::unique_ptr<kube::Watch>> openWatch(const Context& ctx, const kube::DynamicClient& d,
                                               const kube::RESTMapping& m, const std::string& ns,
                                               const kube::ListOptions& lo, std::string_view accept) {
  kube::RESTClient::Call c;
  kube::RESTMapping addressed = m;
  // A namespaced resource without a namespace is the all-namespaces path.
  addressed.namespaced = m.namespaced && !ns.empty();
  c.path = objectPath(addressed, addressed.namespaced ? ns : "", "");
  if (!lo.labelSelector.empty()) c.query.emplace_back("labelSelector", lo.labelSelector);
  if (!lo.fieldSelector.empty()) c.query.emplace_back("fieldSelector", lo.fieldSelector);
  if (!lo.resourceVersion.empty()) c.query.emplace_back("resourceVersion", lo.resourceVersion);
  c.query.emplace_back("watch", "true");
  if (!accept.empty()) c.header.set("Accept", std::string(accept));
  // The stream's context must live as long as the watch: a context does not
  // keep its parent alive, and a dropped link would leave the stream deaf to
  // the end of ctx and to stop().
  auto [wctx, cancel] = withCancel(ctx);
  auto resp = d.rest()->stream(wctx, std::move(c));
  if (!resp) {
    cancel();
    return fail(resp.error());
  }
  return std::make_unique<kube::Watch>(resp->body, [wctx = wctx, cancel = cancel] { cancel(); });
}

Status watchObject(App& a, const Context& ctx, getter& g, const std::string& resource, const std::string& ns,
                   const std::string& name, const doneCheck& done) {
  auto mapping = g.resourceFor(resource);
  if (!mapping) return fail(mapping.error());
  auto dyn = g.dynamic();
  if (!dyn) return fail(dyn.error());
  kube::ResourceClient rc = dyn->resource(*mapping, ns);
  for (;;) {
    auto obj = rc.get(ctx, name);
    if (!obj) return fail(obj.error());
    std::string from = resourceVersionOf(*obj);
    if (done(std::move(*obj))) return {};

    auto opened = openWatch(ctx, *dyn, *mapping, ns, byName(name, from));
    if (!opened) return fail(opened.error());
    bool sawEvent = false;
    {
      scopedWatch w(ctx, std::move(*opened));
      while (auto ev = w->next()) {
        sawEvent = true;
        if (ev->type == "DELETED") return fail(errorf("{}/{} was deleted", resource, name));
        if ((ev->type == "ADDED" || ev->type == "MODIFIED") && ev->object->is_object()) {
          if (done(*ev->object)) return {};
        }
      }
    }
    if (ctx.done()) return fail(*ctx.err());
    // A server that closes every watch at once must not turn this loop into
    // a stream of GETs.
    if (!sawEvent && !a.Clock->sleep(ctx, kWatchRetryPause)) return fail(*ctx.err());
  }
}

Status waitGone(App& a, const Context& ctx, getter& g, const kube::Info& info, Duration timeout) {
  auto dyn = g.dynamic();
  if (!dyn) return fail(dyn.error());
  kube::ResourceClient rc = dyn->resource(info.mapping, info.namespace_);
  // One deadline for every cycle: later cycles never extend it.
  auto [tctx, cancel] = withTimeout(ctx, *a.Clock, timeout);
  ScopeExit cancelOnExit{[&] { cancel(); }};
  auto timedOut = [&] {
    return fail(exitWith(124, errorf("timed out waiting for {}/{} to be deleted", info.mapping->resource, info.name)));
  };
  for (;;) {
    auto obj = rc.get(tctx, info.name);
    if (!obj) {
      if (isNotFound(obj.error())) return {};
      // The deadline may pass while a request is on the way: that is still
      // a time-out, not a failure of the server.
      if (tctx.done()) return timedOut();
      return fail(obj.error());
    }
    auto opened = openWatch(tctx, *dyn, info.mapping, info.namespace_, byName(info.name, resourceVersionOf(*obj)));
    if (!opened) {
      if (tctx.done()) return timedOut();
      return fail(opened.error());
    }
    bool sawEvent = false;
    {
      scopedWatch w(tctx, std::move(*opened));
      while (auto ev = w->next()) {
        sawEvent = true;
        if (ev->type == "DELETED") return {};
      }
    }
    if (tctx.done()) return timedOut();
    if (!sawEvent && !a.Clock->sleep(tctx, kWatchRetryPause)) return timedOut();
  }
}

}  // namespace kelvo::cli
