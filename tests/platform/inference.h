// The emulator's inference data plane, in the style of the OpenAI API, on
// the emulator's own origin: GET /v1/models, POST /v1/chat/completions and
// GET /v1/requests/ID, with the bearer key and the Kelvo-Project header of
// the API.
//
// A completion names its request in Kelvo-Request-Id and the model that
// answered in X-Kelvo-Routed-Model, and leaves a receipt: usage counted in
// words, held at the input plus max_tokens of output and charged for what
// was used, at 1 and 2 micro-dollars a token. The model is one of the
// catalogue, or "endpoint/NAME" for an InferenceEndpoint of the project
// (its spec.model answers; a spec.maxCostUSD below the hold refuses with
// BudgetExceeded). A repeat with the same Idempotency-Key and body gets the
// first answer and no second charge; the same key with another body is a
// conflict. Errors come in the data plane's form {"error": {"message",
// "code"}}.
//
// Tests script the next completions: the answer's text, a body of their
// own, the body streamed in pieces or cut mid-stream, and the receipt's
// state, usage or absence.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace kelvo::emulator {

class Server;

// How the emulator answers one chat completion.
struct ChatScript {
  std::string content = "Paris is the capital of France.";
  // The whole answer body instead of a completion with content.
  std::optional<std::string> body;
  // X-Kelvo-Routed-Model; nullopt: the model that answered; "": none.
  std::optional<std::string> routedModel;
  // The body written in this many chunks, each after the last was sent.
  int pieces = 1;
  // The connection ends after this many bytes of the body, without its end.
  std::optional<std::size_t> cutAfter;
  // No Kelvo-Request-Id header.
  bool noRequestId = false;
  // The receipt: absent (404), its state, and no usage.
  bool noReceipt = false;
  std::string state = "Settled";
  bool noUsage = false;
  std::int64_t cachedTokens = 0;
};

class Inference {
 public:
  // The body of GET /v1/models from now on, as given (default: a catalogue
  // of kelvo/tirro, kelvo/gpt-oss-20b and kelvo/qwen3-coder).
  void setModels(std::string body);
  // Queues the answer of the next completion; unscripted ones answer with
  // the defaults of ChatScript.
  void script(ChatScript s);
  // Replaces a receipt's JSON (by request id) with body.
  void setReceipt(const std::string& id, std::string body);

  struct Impl;
  explicit Inference(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Serves the data plane on s (once) and returns its controls.
Inference& inference(Server& s);
// The same, for the emulator binary's start-up list.
void installInference(Server& s);

}  // namespace kelvo::emulator
