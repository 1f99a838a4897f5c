// The kubeconfig document: typed views of the clusters, contexts, users and
// current context, over the loaded tree, so that every entry and field this
// client does not own is written back as it was read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelvo::kube {

struct Cluster {
  std::string server;
};

// A named extension of a context; `raw` is the extension's content as
// compact JSON ("" when it had none).
struct NamedExtension {
  std::string name;
  std::string raw;
};

// One entry of the file's contexts list: which cluster, user and namespace
// it names. (kelvo::Context is the run context of a command.)
struct ContextEntry {
  std::string cluster;
  std::string user;
  std::string namespace_;
  std::vector<NamedExtension> extensions;
};

// The exec-credential plug-in of a user entry.
struct ExecConfig {
  std::string apiVersion;
  std::string command;
  std::vector<std::string> args;
  std::string interactiveMode;
};

struct User {
  std::optional<ExecConfig> exec;
};

class Config {
 public:
  // An empty configuration: no clusters, contexts or users, no current
  // context.
  Config();
  Config(const Config& o);
  Config& operator=(const Config& o);
  Config(Config&&) noexcept;
  Config& operator=(Config&&) noexcept;
  ~Config();

  // Reads a kubeconfig in YAML (or JSON). An empty text is an empty
  // configuration. Fails with the YAML reader's error, or when the document
  // or one of the known sections has the wrong shape.
  static Result<Config> parse(std::string_view text);
  // The document in YAML, keys sorted, names quoted where YAML 1.1 would
  // read them as another type.
  std::string write() const;
  // The document as `kubectl config view` shows it by default: every user's
  // non-empty token and password as "REDACTED", client certificate data,
  // client key data and clusters' CA data as "DATA+OMITTED".
  Config redacted() const;

  std::string currentContext() const;
  void setCurrentContext(const std::string& name);

  std::vector<std::string> clusterNames() const;
  std::vector<std::string> contextNames() const;
  std::vector<std::string> userNames() const;

  // The entry of that name, or nullopt.
  std::optional<Cluster> cluster(const std::string& name) const;
  std::optional<ContextEntry> context(const std::string& name) const;
  std::optional<User> user(const std::string& name) const;

  // Replace the entry of that name whole (or append it).
  void setCluster(const std::string& name, const Cluster& c);
  void setContext(const std::string& name, const ContextEntry& c);
  void setUser(const std::string& name, const User& u);

  // Remove the entry of that name; false when there was none.
  bool removeCluster(const std::string& name);
  bool removeContext(const std::string& name);
  bool removeUser(const std::string& name);

 private:
  struct Doc;
  std::unique_ptr<Doc> doc_;
};

}  // namespace kelvo::kube
