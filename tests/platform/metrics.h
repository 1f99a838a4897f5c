// The emulator's metrics endpoint: instant queries of the Prometheus HTTP API
// at /metrics/v1/namespaces/PROJECT/api/v1/query, as a form POST or a GET
// with the parameters `query` and `timeout`, over samples that tests set per
// project. It evaluates the one query shape the client sends — an
// aggregation by labels over one metric with equality matchers, such as
// avg by (name) (kelvo_container_gpu_utilization_percent{kind="Job"}) — and
// answers other queries with Prometheus's bad_data error.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace kelvo::emulator {

class Server;

class MetricsBook {
 public:
  MetricsBook();
  ~MetricsBook();
  MetricsBook(const MetricsBook&) = delete;
  MetricsBook& operator=(const MetricsBook&) = delete;

  // Adds one series of project: metric with labels (such as kind and name)
  // and its current value; a series with the same metric and labels is
  // replaced.
  void set(const std::string& project, const std::string& metric, std::map<std::string, std::string> labels,
           double value);
  void clear();

  struct Impl;

 private:
  friend std::shared_ptr<MetricsBook> sharedMetricsBook(Server& s);
  std::shared_ptr<Impl> impl_;
};

// Registers the query endpoint on s (once; later calls return the same
// book).
MetricsBook& metrics(Server& s);
std::shared_ptr<MetricsBook> sharedMetricsBook(Server& s);
// The same, for the emulator binary's start-up list.
void installMetrics(Server& s);

}  // namespace kelvo::emulator
