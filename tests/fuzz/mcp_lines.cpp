// The MCP server's JSON-RPC input: one message per line from the client,
// each answered (or not) on a line of its own. Every line the server writes
// is one JSON object. The registry holds no tool, so calls reach no API.
#include <memory>
#include <string>

#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/mcp/server.h"
#include "tests/fuzz/fuzz.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const mcp::Registry registry;
  auto out = std::make_shared<StringWriter>();
  (void)mcp::ServeIO(Context::background(), registry,
                     std::make_shared<StringReader>(std::string(fuzz::text(data, size))), out);
  std::string written = out->str();
  for (std::string_view rest = written; !rest.empty();) {
    std::size_t nl = rest.find('\n');
    fuzz::check(nl != std::string_view::npos, "an answer does not end its line", rest);
    std::string_view line = rest.substr(0, nl);
    // An id comes back as the client sent it: a number past float64, which
    // the Go reader refuses to hold, is still JSON in the answer.
    auto message = json::parse(line);
    bool object = message ? message->is_object()
                          : line.starts_with('{') && std::string_view(message.error().what()).find(
                                                         "cannot unmarshal number") != std::string_view::npos;
    fuzz::check(object, "an answer is not a JSON object", line);
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
