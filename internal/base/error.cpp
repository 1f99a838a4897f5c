#include "internal/base/error.h"

#include <fmt/format.h>

namespace kelvo {
namespace {

class MessageError final : public ErrorNode {
 public:
  explicit MessageError(std::string m) : msg_(std::move(m)) {}
  std::string text() const override { return msg_; }

 private:
  std::string msg_;
};

class WrappedError final : public ErrorNode {
 public:
  WrappedError(std::string text, std::shared_ptr<const ErrorNode> cause)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string text() const override { return text_; }
  const ErrorNode* cause() const override { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const ErrorNode> cause_;
};

}  // namespace

Error newError(std::string message) {
  return Error(std::make_shared<MessageError>(std::move(message)));
}

Error wrapWith(std::string text, Error cause) {
  return Error(std::make_shared<WrappedError>(std::move(text), cause.shared()));
}

Error Error::wrap(std::string_view context) const {
  std::string t;
  t.reserve(context.size() + 2);
  t.append(context);
  t.append(": ");
  t.append(what());
  return Error(std::make_shared<WrappedError>(std::move(t), node_));
}

bool Error::is(const Error& sentinel) const {
  for (const ErrorNode* n = node_.get(); n != nullptr; n = n->cause()) {
    if (n == sentinel.node()) return true;
  }
  return false;
}

}  // namespace kelvo

fmt::format_context::iterator fmt::formatter<kelvo::Error>::format(const kelvo::Error& e,
                                                                   fmt::format_context& ctx) const {
  return fmt::formatter<fmt::string_view>::format(e.what(), ctx);
}
