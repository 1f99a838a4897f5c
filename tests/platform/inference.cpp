/*
 * Answers the /v1/ paths of an OpenAI-style API from state held in memory: a model catalogue, a
 * queue of scripted answers and a map of receipts. route picks the handler by path; chat checks
 * the body, settles the model and the price limit, takes the next script, stores a receipt and
 * builds the reply. A later GET of /v1/requests/ID reads that receipt back. The test controls and
 * the request handlers share one Impl, whose mutex guards the state they both change.
 */
#include "tests/platform/inference.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"

namespace kelvo::emulator {

using nlohmann::json;

namespace {

constexpr const char* kDefaultModels = R"({"object":"list","data":[
  {"id":"kelvo/tirro","display_name":"Tirro","context_window":131072,"max_output_tokens":8192,"preview":false},
  {"id":"kelvo/gpt-oss-20b","display_name":"GPT-OSS 20B","context_window":131072,"max_output_tokens":32768,"preview":false},
  {"id":"kelvo/qwen3-coder","display_name":"Qwen3 Coder","context_window":200000,"max_output_tokens":65536,"preview":true}]})";

// The answer given to a request with an Idempotency-Key, for its repeats.
struct Remembered {
  // Compared byte for byte with a repeat's body, so the same JSON with other spacing counts as a
  // different request.
  std::string body;
  Reply reply;
};

}  // namespace

struct Inference::Impl {
  explicit Impl(Server& s) : server(s) {}

  Server& server;
  // Guards the fields below it; server is used without it.
  std::mutex mu;
  // Both served as it stands and parsed by inCatalogue, so the list a client sees is also the list
  // chat accepts.
  std::string models = kDefaultModels;
  // The front answers next; a completion that passes its checks takes one off.
  std::deque<ChatScript> scripts;
  std::map<std::string, std::string> receipts;  // id → JSON text
  std::map<std::string, Remembered> keys;
  int next = 0;
};

void Inference::setModels(std::string body) {
  std::lock_guard lk(impl_->mu);
  impl_->models = std::move(body);
}

void Inference::script(ChatScript s) {
  std::lock_guard lk(impl_->mu);
  impl_->scripts.push_back(std::move(s));
}

void Inference::setReceipt(const std::string& id, std::string body) {
  std::lock_guard lk(impl_->mu);
  impl_->receipts[id] = std::move(body);
}

namespace {

Reply failure(int status, const std::string& code, const std::string& message) {
  return replyJSON(status, json{{"error", {{"message", message}, {"code", code}}}});
}

std::int64_t words(const std::string& s) {
  std::int64_t n = 0;
  bool in = false;
  for (char c : s) {
    bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!blank && !in) ++n;
    in = !blank;
  }
  return n;
}

// Micro-dollars as a decimal dollar text ("0.000123", "1.5", "0").
std::string dollars(std::int64_t micros) {
  // Six padded digits keep the place value: 123 becomes "0.000123". Trailing zeros then go, and
  // the point stops that loop, so 10000000 shrinks from "10.000000" to "10" and keeps its own
  // zero.
  std::string s = fmt::format("{}.{:06d}", micros / 1000000, micros % 1000000);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

bool inCatalogue(const std::string& models, const std::string& id) {
  // Parsed without exceptions, since a test may set any text as the catalogue; one that is no JSON
  // object with a data array holds no model.
  json list = json::parse(models, nullptr, false);
  if (!list.is_object() || !list.contains("data") || !list["data"].is_array()) return false;
  for (const auto& m : list["data"]) {
    if (m.is_object() && m.value("id", "") == id) return true;
  }
  return false;
}

// The body as chunks of a streamed answer, or cut after some bytes.
Reply streamed(Reply r, const ChatScript& s) {
  std::string body = std::move(r.body);
  r.body.clear();
  // A cut beyond the body's length sends the whole body, and the connection is still broken off at
  // its end.
  const std::size_t end = s.cutAfter ? std::min(*s.cutAfter, body.size()) : body.size();
  const int pieces = std::max(1, s.pieces);
  const bool cut = s.cutAfter.has_value();
  r.stream = [body = std::move(body), end, pieces, cut](StreamSink& sink) {
    // Rounded up, so the chunks never outnumber pieces: 10 bytes in 4 pieces go as 3, 3, 3 and 1,
    // while 5 bytes in 4 pieces go as 2, 2 and 1, one chunk fewer than asked.
    const std::size_t step = std::max<std::size_t>(1, (end + pieces - 1) / pieces);
    for (std::size_t at = 0; at < end; at += step) {
      if (!sink.write(std::string_view(body).substr(at, std::min(step, end - at)))) return;
      // Apart in time, so the client reads them as separate pieces.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (cut) sink.abort();
  };
  return r;
}

Reply chat(Inference::Impl& impl, const Request& req) {
  // A malformed body parses to a discarded value, which is no object, so it gets the 400 below
  // instead of an exception.
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return failure(400, "InvalidRequest", "the body must be a JSON object");
  const std::string model = body.value("model", "");
  if (!body.contains("max_tokens") || !body["max_tokens"].is_number_integer() || body["max_tokens"].get<std::int64_t>() < 1)
    return failure(400, "InvalidRequest", "max_tokens must be a whole number of at least 1");
  const std::int64_t maxTokens = body["max_tokens"].get<std::int64_t>();
  if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty())
    return failure(400, "InvalidRequest", "messages must list at least one message");
  std::int64_t input = 0;
  for (const auto& m : body["messages"]) {
    if (!m.is_object() || !m.contains("content") || !m["content"].is_string() || !m.contains("role"))
      return failure(400, "InvalidRequest", "each message needs a role and a content text");
    input += words(m["content"].get<std::string>());
  }
  const std::string project = req.header("Kelvo-Project");
  const std::string key = req.header("Idempotency-Key");

  std::unique_lock lk(impl.mu);
  // Looked up before a script is taken or an id is made, so a repeat uses up neither and leaves no
  // second receipt.
  if (!key.empty()) {
    if (auto it = impl.keys.find(key); it != impl.keys.end()) {
      if (it->second.body != req.body) {
        return failure(409, "IdempotencyConflict", "this Idempotency-Key was used for a different request");
      }
      return it->second.reply;
    }
  }
  std::string endpoint;
  std::string routed = model;
  std::string maxCost;
  if (model.starts_with("endpoint/")) {
    endpoint = model.substr(9);
    // Released for the lookup, so mu is not held while calling into the server.
    lk.unlock();
    auto ep = impl.server.get("kelvo.dev/v1", "InferenceEndpoint", project.empty() ? "default" : project, endpoint);
    lk.lock();
    if (!ep) {
      return failure(404, "NotFound",
                     fmt::format("InferenceEndpoint \"{}\" not found in project {}", endpoint, project));
    }
    json spec = ep->value("spec", json::object());
    routed = spec.value("model", "kelvo/gpt-oss-20b");
    if (spec.contains("maxCostUSD") && spec["maxCostUSD"].is_string()) maxCost = spec["maxCostUSD"];
  } else if (!inCatalogue(impl.models, model)) {
    return failure(404, "ModelNotFound", fmt::format("model \"{}\" is not in the catalog", model));
  }
  // Applies to an endpoint's spec.model as well as to a model named directly; the receipt keeps
  // the asked name in model and this one in routedModel.
  if (routed == "kelvo/tirro") routed = "kelvo/gpt-oss-20b";
  // In micro-dollars, 1 for an input word and 2 for an output token: 10 words with max_tokens 100
  // hold 210, which is $0.00021.
  const std::int64_t heldMicros = input + 2 * maxTokens;
  if (!maxCost.empty()) {
    double limit = std::stod(maxCost);
    // A hold equal to the limit still passes.
    if (static_cast<double>(heldMicros) / 1e6 > limit) {
      return failure(402, "BudgetExceeded",
                     fmt::format("the request's hold of ${} is above the endpoint's spec.maxCostUSD of ${}",
                                 dollars(heldMicros), maxCost));
    }
  }

  // Taken only after every refusal above, so a refused request leaves the queue as it was. With an
  // empty queue the defaults of ChatScript answer.
  ChatScript s;
  if (!impl.scripts.empty()) {
    s = std::move(impl.scripts.front());
    impl.scripts.pop_front();
  }
  const std::string id = fmt::format("ireq_emu{:08d}", ++impl.next);
  // Only the count is limited by max_tokens; the content goes out whole. A scripted body does not
  // change it either, as the words of content are counted.
  const std::int64_t output = std::min(words(s.content), maxTokens);

  if (!s.noReceipt) {
    json receipt = {{"id", id},       {"model", model},     {"routedModel", routed}, {"project", project},
                    {"state", s.state}, {"createdAt", "2026-01-01T00:00:00Z"},     {"heldUSD", dollars(heldMicros)},
                    {"pricebookVersion", "pb-emulator-1"}};
    if (!endpoint.empty()) receipt["endpoint"] = endpoint;
    if (s.state != "Running") receipt["finishedAt"] = "2026-01-01T00:00:02Z";
    if (!s.noUsage) {
      receipt["usage"] = {{"inputTokens", input}, {"outputTokens", output}, {"cacheReadTokens", s.cachedTokens}};
    }
    // Cached input is free: 10 words in, 4 of them cached, and 6 out cost 10 - 4 + 12 = 18
    // micro-dollars, "0.000018".
    if (s.state == "Settled") receipt["amountUSD"] = dollars(input - s.cachedTokens + 2 * output);
    impl.receipts[id] = jsonText(receipt);
  }

  Reply r = replyJSON(200, {{"id", id},
                            {"object", "chat.completion"},
                            {"model", routed},
                            {"choices", json::array({{{"index", 0},
                                                      {"message", {{"role", "assistant"}, {"content", s.content}}},
                                                      {"finish_reason", "stop"}}})},
                            {"usage", {{"prompt_tokens", input}, {"completion_tokens", output}}}});
  if (s.body) r.body = *s.body;
  if (!s.noRequestId) r.headers.emplace_back("Kelvo-Request-Id", id);
  // A scripted value changes this header alone; the body and the receipt still name routed.
  std::string header = s.routedModel.value_or(routed);
  if (!header.empty()) r.headers.emplace_back("X-Kelvo-Routed-Model", header);
  // Stored before streamed takes the body away, so a repeat gets the whole answer at once even
  // where the first was cut or sent in pieces. Refusals return earlier and are not remembered.
  if (!key.empty()) impl.keys[key] = Remembered{req.body, r};
  if (s.pieces > 1 || s.cutAfter) return streamed(std::move(r), s);
  return r;
}

std::optional<Reply> route(Inference::Impl& impl, const Request& req) {
  if (req.path == "/v1/models") {
    if (req.method != "GET") return failure(405, "MethodNotAllowed", "use GET");
    std::lock_guard lk(impl.mu);
    Reply r;
    r.body = impl.models;
    return r;
  }
  if (req.path == "/v1/chat/completions") {
    if (req.method != "POST") return failure(405, "MethodNotAllowed", "use POST");
    // chat locks mu itself, and a std::mutex cannot be locked twice by one thread, so it must not
    // be held here.
    return chat(impl, req);
  }
  constexpr std::string_view kRequests = "/v1/requests/";
  if (req.path.starts_with(kRequests)) {
    if (req.method != "GET") return failure(405, "MethodNotAllowed", "use GET");
    std::string id = req.path.substr(kRequests.size());
    std::lock_guard lk(impl.mu);
    auto it = impl.receipts.find(id);
    if (it == impl.receipts.end()) return failure(404, "NotFound", fmt::format("request {} has no receipt", id));
    Reply r;
    r.body = it->second;
    r.headers.emplace_back("Kelvo-Request-Id", id);
    return r;
  }
  return std::nullopt;
}

}  // namespace

Inference& inference(Server& s) {
  return *s.module<Inference>([&] {
    // The route and the controls hold the same Impl, so what a test sets applies to the next
    // request.
    auto impl = std::make_shared<Inference::Impl>(s);
    s.route("", "/v1/", [impl](const Request& req) { return route(*impl, req); });
    return std::make_shared<Inference>(impl);
  });
}

void installInference(Server& s) { (void)inference(s); }

}  // namespace kelvo::emulator
