/*
 * Talks to the hosted-model data plane for the `kelvo inference` commands: listing models, sending
 * one chat completion and showing a request's receipt. Each command builds an inferenceClient from
 * the session and the options, and its do_ method carries out every exchange and turns failing
 * answers into errors. Bodies are either printed raw for -o or decoded into the record types. A
 * chat prints the answer first and then fetches the receipt by the request id in the response
 * headers. The three subcommands share one inferenceOptions object, while the chat has further
 * options of its own.
 */
#include "internal/cli/inference.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "internal/base/strings.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/display.h"
#include "internal/cli/core/errors.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/core/session.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/kube/objectpath.h"
#include "internal/kube/restconfig.h"
#include "internal/kube/status.h"
#include "internal/printers/terminal.h"
#include "internal/records/codec.h"
#include "internal/tabwriter/tabwriter.h"
#include "internal/transport/transport.h"

namespace kelvo::cli {

using core::App, core::exitWith, core::usagef, core::noArgs, core::restConfig, core::apiError, core::apiStatus,
      core::statusFromBody, core::requireSession, core::emitText;

namespace {

// ---- What the data plane answers.

struct inferenceModel {
  std::string ID;
  std::string DisplayName;
  std::int64_t ContextWindow = 0;
  std::int64_t MaxOutputTokens = 0;
  bool Preview = false;
};
// Ties each member to its JSON key. The keys of models are in snake case and those of receipts in
// camel case, so a new field has to follow the record it joins.
KELVO_RECORD(inferenceModel,
             KELVO_FIELD(ID, "id", Always),
             KELVO_FIELD(DisplayName, "display_name", Always),
             KELVO_FIELD(ContextWindow, "context_window", Always),
             KELVO_FIELD(MaxOutputTokens, "max_output_tokens", Always),
             KELVO_FIELD(Preview, "preview", Always));

// Only the "data" array of the model listing is decoded; with -o the body is printed without
// passing through this type.
struct modelList {
  std::vector<inferenceModel> Data;
};
KELVO_RECORD(modelList, KELVO_FIELD(Data, "data", Always));

struct chatMessage {
  std::string Content;
};
KELVO_RECORD(chatMessage, KELVO_FIELD(Content, "content", Always));

struct chatChoice {
  chatMessage Message;
};
KELVO_RECORD(chatChoice, KELVO_FIELD(Message, "message", Always));

// Holds just what a plain-text answer needs: the message content of each choice, of which runChat
// prints the first.
struct chatCompletion {
  std::vector<chatChoice> Choices;
};
KELVO_RECORD(chatCompletion, KELVO_FIELD(Choices, "choices", Always));

struct inferenceFailure {
  std::string Message;
  std::string Code;
};
KELVO_RECORD(inferenceFailure,
             KELVO_FIELD(Message, "message", Always),
             KELVO_FIELD(Code, "code", Always));

// The error shape {"error": {"message": ..., "code": ...}}. inferenceError tries it first and
// falls back to a status body when the message is empty.
struct inferenceErrorBody {
  inferenceFailure Error;
};
KELVO_RECORD(inferenceErrorBody, KELVO_FIELD(Error, "error", Always));

struct inferenceUsage {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t CacheReadTokens = 0;
};
KELVO_RECORD(inferenceUsage,
             KELVO_FIELD(InputTokens, "inputTokens", Always),
             KELVO_FIELD(OutputTokens, "outputTokens", Always),
             KELVO_FIELD(CacheReadTokens, "cacheReadTokens", Always));

struct inferenceReceipt {
  std::string ID;
  std::string Model;
  std::string RoutedModel;
  std::string Project;
  std::string Endpoint;
  std::string State;
  std::string CreatedAt;
  std::string FinishedAt;
  // Unset is different from zero tokens: it makes usageLine report the state.
  std::optional<inferenceUsage> Usage;
  // The amounts stay text, so they are printed with the digits the server sent and no
  // floating-point rounding.
  std::string HeldUSD;
  std::string AmountUSD;
  std::string PricebookVersion;

  // "N input + M output tokens", with " (K cached)" for cached reads, or
  // "no usage (STATE)" before the request has usage.
  std::string usageLine() const {
    // With 1200 input, 300 output and 1000 cached tokens the line is "1200 input + 300 output
    // tokens (1000 cached)"; with no cached reads the part in parentheses is left out.
    if (!Usage) return "no usage (" + State + ")";
    std::string s = fmt::format("{} input + {} output tokens", Usage->InputTokens, Usage->OutputTokens);
    if (Usage->CacheReadTokens > 0) s += fmt::format(" ({} cached)", Usage->CacheReadTokens);
    return s;
  }
};
KELVO_RECORD(inferenceReceipt,
             KELVO_FIELD(ID, "id", Always),
             KELVO_FIELD(Model, "model", Always),
             KELVO_FIELD(RoutedModel, "routedModel", Empty),
             KELVO_FIELD(Project, "project", Empty),
             KELVO_FIELD(Endpoint, "endpoint", Empty),
             KELVO_FIELD(State, "state", Always),
             KELVO_FIELD(CreatedAt, "createdAt", Empty),
             KELVO_FIELD(FinishedAt, "finishedAt", Empty),
             KELVO_FIELD(Usage, "usage", Empty),
             KELVO_FIELD(HeldUSD, "heldUSD", Empty),
             KELVO_FIELD(AmountUSD, "amountUSD", Empty),
             KELVO_FIELD(PricebookVersion, "pricebookVersion", Empty));

KELVO_RECORD_CODEC(inferenceModel);
KELVO_RECORD_CODEC(modelList);
KELVO_RECORD_CODEC(chatMessage);
KELVO_RECORD_CODEC(chatChoice);
KELVO_RECORD_CODEC(chatCompletion);
KELVO_RECORD_CODEC(inferenceFailure);
KELVO_RECORD_CODEC(inferenceErrorBody);
KELVO_RECORD_CODEC(inferenceUsage);
KELVO_RECORD_CODEC(inferenceReceipt);

// ---- Options.

struct inferenceOptions {
  // Empty means that the origin is derived from the session's server.
  std::string baseURL;
  std::string output;  // -o of the subcommand that runs
};

struct chatOptions {
  std::string model;
  // When set, it takes the place of model in the request.
  std::string endpoint;
  std::string system;
  // Empty sends no Idempotency-Key header.
  std::string idempotencyKey;
  // The --max-tokens flag registers the same 512 as its default; the two must be changed together.
  std::int64_t maxTokens = 512;
};

// The most of an answer the client reads, and of a prompt on standard input.
constexpr std::size_t kMaxAnswer = 32u << 20;
// 1 MiB, 1048576 bytes. promptFrom refuses a longer prompt, whereas do_ cuts a body at its own
// limit.
constexpr std::size_t kMaxPrompt = 1u << 20;

// ---- The client.

struct answer {
  std::string body;
  transport::Header headers;
};

using headerList = std::vector<std::pair<std::string, std::string>>;

struct inferenceClient {
  App* a = nullptr;
  std::string base;     // the origin, without a trailing "/"
  // May be empty, and then no Kelvo-Project header is sent.
  std::string project;  // the session's project
  // Dereferenced by do_ without a test, so it must be set before the first request;
  // newInferenceClient does this.
  transport::RoundTripperPtr http;

  // One exchange with the data plane: Accept JSON, Kelvo-Project, then the
  // extra headers; the answer's first 32 MiB. A status of 400 or more is
  // inferenceError; any other answer outside 200–206 is an error naming
  // its status.
  Result<answer> do_(const Context& ctx, const std::string& method, const std::string& path, const headerList& extra,
                     const std::string* body) const {
    transport::Request req;
    req.method = method;
    req.url = base + path;
    req.ctx = ctx;
    // A null body leaves the request without one, as the GET calls do. The text is copied, so the
    // caller's string need not outlive the call.
    if (body) req.body = *body;
    req.header.set("Accept", "application/json");
    if (!project.empty()) req.header.set("Kelvo-Project", project);
    for (const auto& [k, v] : extra) req.header.set(k, v);
    auto resp = transport::send(*http, req);
    if (!resp) return fail(resp.error());
    answer out;
    if (resp->body) {
      char buf[65536];
      while (out.body.size() < kMaxAnswer) {
        // The last read asks only for what remains below the limit, so the body cannot grow past
        // 32 MiB. A failed read is returned before the status is looked at.
        auto n = resp->body->read(buf, std::min(sizeof buf, kMaxAnswer - out.body.size()));
        if (!n) return fail(n.error());
        if (*n == 0) break;
        out.body.append(buf, *n);
      }
    }
    // Releases the stream once its content is held in out.body, on the failing paths below as well
    // as on success.
    resp->body.reset();
    if (resp->status >= 400) return fail(inferenceError(resp->status, out.body, resp->header));
    if (!kube::isSuccessStatus(resp->status)) return fail(kube::unexpectedAnswer(*resp));
    // The headers are moved only here, because inferenceError and unexpectedAnswer above still
    // read the response.
    out.headers = std::move(resp->header);
    return out;
  }

  // The receipt of one request (GET /v1/requests/ID).
  Result<inferenceReceipt> receipt(const Context& ctx, const std::string& id) const {
    // Without an id the path would name no single request. After a chat this happens when the
    // response has no Kelvo-Request-Id header.
    if (id.empty()) return fail(newError("the response named no request"));
    auto got = do_(ctx, "GET", requestPath(id), {}, nullptr);
    if (!got) return fail(got.error());
    inferenceReceipt r;
    if (auto st = records::fromJSON(got->body, r); !st) return fail(st.error());
    return r;
  }

  // Static and apart from receipt, so that runReceipt can fetch the same path and print the body
  // undecoded.
  static std::string requestPath(const std::string& id) { return "/v1/requests/" + kube::pathSegment(id); }
};

// The scheme (lower case) and host of "scheme://[user@]host[/...]"; nothing
// for a text with a control character, without "scheme://" or a host.
struct originParts {
  std::string scheme;
  std::string host;
};
// A URL with scheme HTTPS, authority me@box:8443 and path /v1 gives scheme "https" and host
// "box:8443": the port stays with the host, while the user part and the path are dropped. The case
// of the host is kept.
std::optional<originParts> splitOrigin(std::string_view url) {
  for (char ch : url) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return std::nullopt;
  }
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first "/", "?" or "#", or at the end of the text. It is cut before
  // the search for "@", so an "@" in a path or query is not taken for the end of a user part.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user part, so an earlier one inside it does not become part of the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  return originParts{asciiLower(url.substr(0, sep)), std::string(authority)};
}

// Needs a session, even with --base-url, because the project and the transport configuration come
// from it.
Result<inferenceClient> newInferenceClient(App& a, const inferenceOptions& o) {
  auto s = requireSession(a);
  if (!s) return fail(s.error());
  std::string origin = o.baseURL.empty() ? inferenceOrigin(s->Server) : o.baseURL;
  // The derived origin passes the same check as a given one, which catches a server URL that
  // inferenceOrigin returned unchanged.
  auto parts = splitOrigin(origin);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
    return fail(usagef("--base-url: {} is not an http(s) origin", gotext::quote(origin)));
  while (origin.ends_with('/')) origin.pop_back();
  inferenceClient c;
  c.a = &a;
  // A path in --base-url stays in front of the request paths. Trailing slashes are gone by now,
  // because those paths begin with "/".
  c.base = std::move(origin);
  c.project = s->Project;
  // The API client's configuration and chain; nothing limits its rate and
  // no overall time-out applies, while an interrupt still ends a request.
  c.http = kube::transportFor(restConfig(a, *s));
  return c;
}

// Writes a body as JSON (four-blank indent) or YAML, from its generic value.
Status emitRaw(App& a, std::string_view format, std::string_view body) {
  // The only format check for models and receipts, reached after their request; runChat makes the
  // same check earlier.
  if (format != "json" && format != "yaml") return fail(usagef("--output: {} is not json or yaml", gotext::quote(format)));
  return emitText(a, format, body);
}

// strings.TrimSpace: Unicode white space off both ends.
std::string_view trimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = gotext::decodeRune(s);
    if (!gotext::isSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Steps back from the last byte over UTF-8 continuation bytes to the start of the last rune,
    // at most three since a rune has at most four bytes. For the ideographic space E3 80 80 it
    // moves back two bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    auto d = gotext::decodeRune(s.substr(start));
    // The decoded rune must reach exactly to the end of the text. With broken UTF-8 at the end it
    // may not, and trimming stops there.
    if (d.size != s.size() - start || !gotext::isSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// The prompt: the one argument other than "-", else standard input (at
// most 1 MiB, which must hold more than white space).
Result<std::string> promptFrom(App& a, const std::vector<std::string>& args) {
  // No argument and "-" both read standard input. More than one argument would end up there too,
  // but the command allows at most one.
  if (args.size() == 1 && args[0] != "-") return args[0];
  std::string text;
  char buf[65536];
  // One byte past the limit tells a prompt that would be cut from one that
  // fits: a cut prompt would be answered (and charged) as if whole.
  while (text.size() <= kMaxPrompt) {
    // The loop condition keeps the requested size at one byte or more, so a read of zero means the
    // end of input and not a full buffer.
    auto n = a.in().read(buf, std::min(sizeof buf, kMaxPrompt + 1 - text.size()));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    text.append(buf, *n);
  }
  if (text.size() > kMaxPrompt) return fail(usagef("the prompt on standard input is longer than {} bytes", kMaxPrompt));
  if (gotext::fields(text).empty()) return fail(usagef("give a prompt as the argument or on standard input"));
  return text;
}

// ---- The commands.

Status runModels(App& a, const Context& ctx, const inferenceOptions& o) {
  auto c = newInferenceClient(a, o);
  if (!c) return fail(c.error());
  auto got = c->do_(ctx, "GET", "/v1/models", {}, nullptr);
  if (!got) return fail(got.error());
  // With -o the body is printed as it came, so an empty list is then a success and not exit code
  // 1.
  if (!o.output.empty()) return emitRaw(a, o.output, got->body);
  modelList list;
  if (auto st = records::fromJSON(got->body, list); !st) return st;
  if (list.Data.empty()) {
    (void)a.errOut().write("No model can serve requests right now.\n");
    return fail(exitWith(1));
  }
  // Columns are aligned over the text as a whole, so the rows are collected first and appear at
  // the flush.
  tabwriter::TabWriter tw(a.out(), 0, 8, 3, ' ', 0);
  std::string table = "MODEL\tNAME\tCONTEXT\tMAX OUTPUT\tPREVIEW\n";
  const printers::Sink to = a.outSink();
  for (const auto& m : list.Data) {
    table += fmt::format("{}\t{}\t{}\t{}\t{}\n", printers::shownCell(m.ID, to), printers::shownCell(m.DisplayName, to),
                         tokens(m.ContextWindow), tokens(m.MaxOutputTokens), m.Preview ? "true" : "false");
  }
  if (auto st = tw.write(table); !st) return st;
  return tw.flush();
}

Status runChat(App& a, const Context& ctx, const inferenceClient& c, const inferenceOptions& o, const chatOptions& co,
               const std::string& prompt) {
  if (co.maxTokens < 1) return fail(usagef("--max-tokens: must be at least 1"));
  // Checked before the request: an answer that cannot be shown would still
  // be charged.
  if (!o.output.empty() && o.output != "json" && o.output != "yaml") {
    return fail(usagef("--output: {} is not json or yaml", gotext::quote(o.output)));
  }
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  // The system message is left out when empty and otherwise comes before the user message.
  if (!co.system.empty()) messages.push_back({{"role", "system"}, {"content", co.system}});
  messages.push_back({{"role", "user"}, {"content", prompt}});
  nlohmann::ordered_json req;
  // --endpoint wins over --model, which has a default and so cannot show whether it was given.
  // Endpoint support-bot is sent as model "endpoint/support-bot".
  req["model"] = co.endpoint.empty() ? co.model : "endpoint/" + co.endpoint;
  req["max_tokens"] = co.maxTokens;
  req["messages"] = std::move(messages);
  const std::string body = json::write(req);
  headerList headers{{"Content-Type", "application/json"}};
  if (!co.idempotencyKey.empty()) headers.emplace_back("Idempotency-Key", co.idempotencyKey);
  auto got = c.do_(ctx, "POST", "/v1/chat/completions", headers, &body);
  if (!got) return fail(got.error());

  if (!o.output.empty()) {
    if (auto st = emitRaw(a, o.output, got->body); !st) return st;
  } else {
    chatCompletion completion;
    // A body that cannot be decoded and one without choices give the same error, which quotes the
    // body; front() below needs at least one choice.
    if (!records::fromJSON(got->body, completion) || completion.Choices.empty()) {
      return fail(errorf("the completion has no choices: {}", trimSpace(got->body)));
    }
    // Only the plain answer is trimmed; with -o the body goes to emitRaw whole.
    std::string content(trimUnicodeSpace(completion.Choices.front().Message.Content));
    if (auto st = a.out().write(printers::shown(content, a.outSink()) + "\n"); !st) return st;
  }

  // From here on everything goes to standard error, so standard output holds just the answer and
  // can be piped, also with -o.
  const std::string id = got->headers.get("Kelvo-Request-Id");
  auto r = c.receipt(ctx, id);
  // The answer is already printed, so a missing receipt is reported as a note and the command
  // still succeeds.
  if (!r) {
    (void)a.errOut().write(
        printers::shown(fmt::format("request {} (receipt unavailable: {})\n", id, r.error().what()), a.errSink()));
    return {};
  }
  // The model that answered is taken from the response header, then from the receipt's routed
  // model, and last from the model the receipt says was requested.
  std::string model = got->headers.get("X-Kelvo-Routed-Model");
  if (model.empty()) model = r->RoutedModel;
  if (model.empty()) model = r->Model;
  (void)a.errOut().write(printers::shown(
      fmt::format("request {} \u00b7 {} \u00b7 {} \u00b7 ${}\n", r->ID, model, r->usageLine(), r->AmountUSD),
      a.errSink()));
  return {};
}

Status runReceipt(App& a, const Context& ctx, const inferenceOptions& o, const std::string& id) {
  auto c = newInferenceClient(a, o);
  if (!c) return fail(c.error());
  // Raw output skips the record type, so fields that inferenceReceipt does not know are printed as
  // well.
  if (!o.output.empty()) {
    auto got = c->do_(ctx, "GET", inferenceClient::requestPath(id), {}, nullptr);
    if (!got) return fail(got.error());
    return emitRaw(a, o.output, got->body);
  }
  auto r = c->receipt(ctx, id);
  if (!r) return fail(r.error());
  // A row with an empty value is skipped below. That is why Held gets its "$" only when there is
  // an amount: a bare "$" would count as a value.
  std::vector<std::pair<const char*, std::string>> rows{
      {"Request", r->ID},
      {"State", r->State},
      {"Model", r->Model},
      {"Routed to", r->RoutedModel},
      {"Endpoint", r->Endpoint},
      {"Project", r->Project},
      {"Usage", r->usageLine()},
      {"Held", r->HeldUSD.empty() ? "" : "$" + r->HeldUSD},
      {"Charged", "$" + r->AmountUSD},
      {"Pricebook", r->PricebookVersion},
      {"Created", r->CreatedAt},
      {"Finished", r->FinishedAt},
  };
  std::string text;
  const printers::Sink to = a.outSink();
  for (const auto& [label, value] : rows) {
    if (!value.empty()) text += fmt::format("{}:\t{}\n", label, printers::shownCell(value, to));
  }
  tabwriter::TabWriter tw(a.out(), 0, 8, 2, ' ', 0);
  if (auto st = tw.write(text); !st) return st;
  return tw.flush();
}

// The fix an error code calls for; "" for none.
std::string fixFor(std::string_view code, const transport::Header& headers) {
  if (code == "Unavailable") return "retry shortly; `kelvo inference models` lists the models that serve now";
  if (code == "BudgetExceeded") return "raise the endpoint's spec.maxCostUSD or the Budget that blocks it";
  if (code == "InsufficientCredits") return "add credit with `kelvo billing top-up`, or lower --max-tokens";
  // Without a Retry-After header there is no time to name, and this code gets no advice.
  if (code == "TooManyRequests" && headers.has("Retry-After")) {
    // Retry-After is seconds or an HTTP date; only seconds take the unit.
    std::string after = headers.get("Retry-After");
    // "30" gives "retry after 30s"; a date contains other characters and is printed as it stands.
    bool seconds = !after.empty() && after.find_first_not_of("0123456789") == std::string::npos;
    return "retry after " + after + (seconds ? "s" : "");
  }
  return {};
}

}  // namespace

std::string inferenceOrigin(std::string_view apiURL) {
  auto parts = splitOrigin(apiURL);
  // A text that cannot be split is returned unchanged; newInferenceClient splits it again and
  // reports the error.
  if (!parts) return std::string(apiURL);
  std::string host = parts->host;
  // Only a leading "api." is replaced: api.eu:8443 becomes inference.eu:8443, while another host
  // stays as it is. The result has no path or user part.
  if (host.starts_with("api.")) host = "inference." + host.substr(4);
  return parts->scheme + "://" + host;
}

// Zero and negative counts are shown as "-". Only exact multiples of 1024 are shortened: 131072
// gives "128K", while 200000 stays "200000", so no digits are lost.
std::string tokens(std::int64_t n) {
  if (n <= 0) return "-";
  if (n % 1024 == 0) return fmt::format("{}K", n / 1024);
  return fmt::format("{}", n);
}

Error inferenceError(int status, std::string_view body, const transport::Header& headers) {
  inferenceErrorBody e;
  // An answer of another shape, or one without a message, is left to statusFromBody, which gets
  // the same body and status.
  if (!records::fromJSON(body, e) || e.Error.Message.empty()) return statusFromBody(status, body);
  apiStatus st;
  st.status = "Failure";
  st.message = e.Error.Message;
  // The data plane's code becomes the reason of the status, and the same code selects the advice
  // in fixFor.
  st.reason = e.Error.Code;
  st.code = status;
  st.requestId = headers.get("Kelvo-Request-Id");
  st.fix = fixFor(e.Error.Code, headers);
  // The body goes along with the status built from it, so the original answer stays available to
  // whoever handles the error.
  return Error(std::make_shared<apiError>(std::move(st), std::string(body)));
}

std::unique_ptr<command::Command> newInferenceCmd(App& a) {
  auto cmd = std::make_unique<command::Command>(
      "inference", "Call hosted models: list them, send a chat completion and read a request's receipt");
  cmd->longHelp =
      "inference talks to the OpenAI-compatible data plane of the current context with its credential: the "
      "inference\nhost of the API (inference.<domain> for api.<domain>, else the API host itself), or --base-url.";
  // Bound to the flags of all three subcommands and owned jointly by their closures. Sharing the
  // output member works because one invocation runs one subcommand.
  auto o = std::make_shared<inferenceOptions>();
  // Persistent, so that --base-url is accepted by the subcommands, which read it through the
  // shared options.
  cmd->persistentFlags().stringVar(o->baseURL, "base-url", "", "",
                                   "Inference origin (default: derived from the API URL)");

  auto models = std::make_unique<command::Command>("models [-o json]", "List the models you can call now");
  models->example = "  kelvo inference models";
  models->args = noArgs;
  models->flags().stringVar(o->output, "output", "o", "", "Output format: json or yaml");
  models->run = [&a, o](command::Command& c, const std::vector<std::string>&) -> Status {
    return runModels(a, c.context(), *o);
  };
  cmd->addCommand(std::move(models));

  auto chat = std::make_unique<command::Command>(
      "chat [PROMPT | -] [--model MODEL | --endpoint NAME] [--max-tokens N]",
      "Send one chat completion and print the answer; the request id and charge go to stderr");
  chat->longHelp =
      "chat sends PROMPT (or standard input, with - or no argument) as one user message and prints the answer. "
      "The\nrequest is held at its maximum cost (the input plus --max-tokens of output at the model's rates) and "
      "charged for the\ntokens it used; the request id, the model that answered, the tokens and the charge are "
      "printed to stderr.";
  chat->example =
      "  kelvo inference chat \"What is the capital of France?\"\n"
      "  kelvo inference chat \"Summarize this paragraph\" --model kelvo/gpt-oss-20b --max-tokens 64\n"
      "  kelvo inference chat - --endpoint support-bot < question.txt\n"
      "  kelvo inference chat \"Hello\" -o json | jq .usage";
  chat->args = command::maximumNArgs(1);
  // Separate from the shared options because only chat has these flags; its closure keeps the
  // object alive for the references the flags hold.
  auto co = std::make_shared<chatOptions>();
  chat->flags().stringVar(co->model, "model", "", "kelvo/tirro",
                          "Catalog model, as 'kelvo inference models' lists them; kelvo/tirro (Tirro) routes each "
                          "request");
  chat->flags().stringVar(co->endpoint, "endpoint", "", "",
                          "Send through this InferenceEndpoint of the project instead of --model");
  chat->flags().stringVar(co->system, "system", "", "", "System message");
  chat->flags().int64Var(co->maxTokens, "max-tokens", "", 512, "Most output tokens; the request's hold is sized from it");
  chat->flags().stringVar(co->idempotencyKey, "idempotency-key", "", "",
                          "Retry safely: a repeat with the same key and prompt is answered once and charged once");
  chat->flags().stringVar(o->output, "output", "o", "", "Output format: json or yaml (the whole completion)");
  chat->run = [&a, o, co](command::Command& c, const std::vector<std::string>& args) -> Status {
    // The prompt is read and checked before the session is needed, so an empty or overlong one
    // fails without a request.
    auto prompt = promptFrom(a, args);
    if (!prompt) return fail(prompt.error());
    auto client = newInferenceClient(a, *o);
    if (!client) return fail(client.error());
    return runChat(a, c.context(), *client, *o, *co, *prompt);
  };
  cmd->addCommand(std::move(chat));

  auto receipt = std::make_unique<command::Command>(
      "receipt REQUEST_ID [-o json|yaml]", "Show what one inference request was charged (receipts are kept 30 days)");
  receipt->longHelp =
      "receipt shows a request's state (Running, Settled, Released or Unknown), its usage and its charge. Every "
      "response\nof the data plane names its request in the Kelvo-Request-Id header. A Released or Unknown request "
      "is never charged.";
  receipt->example = "  kelvo inference receipt ireq_01k6d2x7q9fvjt3y8m0c4r5n2e";
  // runReceipt is given args[0], which exists because of this rule.
  receipt->args = command::exactArgs(1);
  receipt->flags().stringVar(o->output, "output", "o", "", "Output format: json or yaml");
  receipt->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runReceipt(a, c.context(), *o, args[0]);
  };
  cmd->addCommand(std::move(receipt));
  return cmd;
}

}  // namespace kelvo::cli
