#include "internal/cli/core/getter.h"

#include "internal/base/file.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/errors.h"
#include "internal/cli/core/exit.h"
#include "internal/json/nlohmann.h"

namespace kelvo::cli::core {
namespace {

// The builder's side of the server, over one dynamic client.
class dynamicFetcher final : public kube::ObjectFetcher {
 public:
  explicit dynamicFetcher(kube::DynamicClient d) : d_(std::move(d)) {}

  Result<json::Value> get(const Context& ctx, const kube::RESTMapping& m, const std::string& ns,
                          const std::string& name) override {
    return d_.resource(m, ns).get(ctx, name);
  }
  Result<std::shared_ptr<json::Document>> list(const Context& ctx, const kube::RESTMapping& m, const std::string& ns,
                                               const std::string& labelSelector,
                                               const std::string& fieldSelector) override {
    kube::ListOptions o;
    o.labelSelector = labelSelector;
    o.fieldSelector = fieldSelector;
    return d_.resource(m, ns).listDocument(ctx, o);
  }

 private:
  kube::DynamicClient d_;
};

}  // namespace

kube::RESTConfig restConfig(App& a, const session& s) {
  kube::RESTConfig cfg;
  cfg.host = s.Server;
  cfg.bearerToken = s.Token;
  cfg.userAgent = "kelvo/" + a.Version;
  cfg.qps = 50;
  cfg.burst = 100;
  cfg.clock = a.Clock;
  App* app = &a;
  // The hook is read when a client is built, so a --verbose hook installed
  // by the root's pre-run reaches every client made while the command runs.
  cfg.wrapTransport = [app](transport::RoundTripperPtr base) -> transport::RoundTripperPtr {
    auto bound = transport::withContextBinding(std::move(base), [app] { return app->runContext(); });
    transport::RoundTripperPtr captured = statusCapture(std::move(bound), *app);
    if (app->Transport) return app->Transport(captured);
    return captured;
  };
  return cfg;
}

kube::RESTConfig getter::ToRESTConfig() const { return restConfig(a, s); }

Context getter::runCtx() const { return a.runContext().value_or(Context::background()); }

Result<std::shared_ptr<kube::DiscoveryClient>> getter::ToDiscoveryClient() {
  std::lock_guard lk(mu_);
  if (disc_) return disc_;
  std::string dir = a.kelvoDir();
  std::string discDir = kube::discoveryCacheDir(dir, s.Server), httpDir = kube::httpCacheDir(dir);
  // The client directory holds keys and settings: the cache never leaves
  // it, or any directory on the way, open to other users.
  for (const auto& d : {discDir, httpDir}) {
    if (auto st = makePrivateDirs(d, dir); !st) return fail(st.error());
  }
  auto d = kube::newCachedDiscovery(ToRESTConfig(), discDir, httpDir, std::chrono::minutes(10), a.Clock);
  if (!d) return fail(d.error());
  disc_ = *d;
  return disc_;
}

Result<std::shared_ptr<kube::RESTMapper>> getter::ToRESTMapper() {
  {
    std::lock_guard lk(mu_);
    if (mapper_) return mapper_;
  }
  auto d = ToDiscoveryClient();
  if (!d) return fail(d.error());
  std::lock_guard lk(mu_);
  if (!mapper_) mapper_ = std::make_shared<kube::RESTMapper>(*d);
  return mapper_;
}

kube::Config getter::ToRawKubeConfigLoader() const { return kube::Config(); }

Result<kube::DynamicClient> getter::dynamic() const { return kube::DynamicClient(ToRESTConfig()); }

Result<kube::RESTMapping> getter::resourceFor(std::string_view arg) {
  auto m = ToRESTMapper();
  if (!m) return fail(m.error());
  return (*m)->resourceFor(runCtx(), arg);
}

kube::Builder getter::builder() {
  kube::Builder b;
  // The builder asks its resolvers without a context; they run within the
  // command, so the run context is the one that bounds them.
  b.resolvers(
      [this](const std::string& resource) { return resourceFor(resource); },
      [this](const std::string& group, const std::string& version,
             const std::string& kind) -> Result<kube::RESTMapping> {
        auto m = ToRESTMapper();
        if (!m) return fail(m.error());
        return (*m)->kindFor(runCtx(), group, version, kind);
      });
  if (auto d = dynamic()) b.fetcher(std::make_shared<dynamicFetcher>(std::move(*d)));
  // A manifest's web address may be any host: it never gets the API key.
  App* app = &a;
  b.urlTransport(transport::withContextBinding(kube::sharedCurlTransport(), [app] { return app->runContext(); }));
  b.defaultNamespace(s.Project);
  b.requireObject(true);
  b.continueOnError(true);
  b.flatten(true);
  return b;
}

Result<kube::Info> getter::object(const std::vector<std::string>& args) {
  kube::Builder b = builder();
  b.resourceArgs(args, false);
  b.singleResourceType(true);
  auto infos = b.infos(runCtx());
  if (!infos) return fail(infos.error());
  if (infos->size() != 1) return fail(usagef("expected one KIND/NAME, got {} objects", infos->size()));
  return std::move(infos->front());
}

std::shared_ptr<getter> newGetter(App& a, session s) { return std::make_shared<getter>(a, std::move(s)); }

Result<std::shared_ptr<getter>> sessionGetter(App& a) {
  auto s = requireSession(a);
  if (!s) return fail(s.error());
  return newGetter(a, std::move(*s));
}

}  // namespace kelvo::cli::core
