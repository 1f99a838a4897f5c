/*
 * Builds immutable error nodes and links them into chains. Each node stores its full text when it
 * is made and shares its causes, so the text is read without walking the chain, while Error::is
 * walks the nodes and compares addresses, not texts.
 */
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

// text() returns only what was passed in, so the maker must already have put the cause's words
// there.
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

class TwoCauseError final : public ErrorNode {
 public:
  TwoCauseError(std::string text, std::shared_ptr<const ErrorNode> first, std::shared_ptr<const ErrorNode> second)
      : text_(std::move(text)), first_(std::move(first)), second_(std::move(second)) {}
  std::string text() const override { return text_; }
  const ErrorNode* cause() const override { return first_.get(); }
  const ErrorNode* otherCause() const override { return second_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const ErrorNode> first_, second_;
};

// Follows first causes in a loop and recurses only into a second cause, so a long single chain
// needs no deep stack.
bool isIn(const ErrorNode* n, const ErrorNode* target) {
  for (; n != nullptr; n = n->cause()) {
    if (n == target) return true;
    if (const ErrorNode* o = n->otherCause(); o != nullptr && isIn(o, target)) return true;
  }
  return false;
}

}  // namespace

Error newError(std::string message) {
  return Error(std::make_shared<MessageError>(std::move(message)));
}

Error wrapWith(std::string text, Error cause) {
  return Error(std::make_shared<WrappedError>(std::move(text), cause.shared()));
}

// Wrapping "no such file" with "open a" gives "open a: no such file"; the new node shares this one
// instead of copying it.
Error Error::wrap(std::string_view context) const {
  std::string t;
  t.reserve(context.size() + 2);
  t.append(context);
  t.append(": ");
  t.append(what());
  return Error(std::make_shared<WrappedError>(std::move(t), node_));
}

Error wrapWith(std::string text, Error first, Error second) {
  return Error(std::make_shared<TwoCauseError>(std::move(text), first.shared(), second.shared()));
}

bool Error::is(const Error& sentinel) const { return isIn(node_.get(), sentinel.node()); }

}  // namespace kelvo

fmt::format_context::iterator fmt::formatter<kelvo::Error>::format(const kelvo::Error& e,
                                                                   fmt::format_context& ctx) const {
  // The temporary string from what() lives until this call has returned, as the view needs.
  return fmt::formatter<fmt::string_view>::format(e.what(), ctx);
}
