// `kelvo billing top-up`: prepaid credit through the payment provider's
// hosted checkout. The client creates a TopUp, waits for its checkout link,
// opens or prints it and follows the TopUp until the payment is credited or
// fails; meanwhile a page on the loopback interface receives the browser
// when the checkout sends it back. Also the reader of dollar amounts that
// users type.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/login_callback.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// A dollar amount in whole cents ("$20", "20.5") within lo and hi whole
// dollars (inclusive), as "%d.%02d". Usage errors: "NAME: \"TEXT\" is not a
// dollar amount in whole cents, such as 20 or 20.50" and "NAME: $D.CC is
// outside $LO.00–$HI.00".
Result<std::string> parseUSD(std::string_view name, std::string_view text, int lo, int hi);

// "top-up USD [--save-card] [--no-open] [--no-wait]".
std::unique_ptr<command::Command> newTopUpCmd(core::App& a);

// Buys amount (a parseUSD text) through checkout. Fails with the session,
// listen, creation or wait error, or with the failed TopUp's error; the
// return page is closed and its task joined first.
Status topUp(core::App& a, const Context& ctx, const std::string& amount, bool saveCard, bool noOpen, bool noWait);

// Whether a TopUp's phase is "Succeeded" or "Failed".
bool topUpDone(const nlohmann::json& topUp);
// The error of a Failed TopUp by its reason; nothing for any other phase.
std::optional<Error> topUpFailed(const nlohmann::json& topUp);
// "expires in N min" for an RFC 3339 time (minutes from the App clock's
// now, rounded half away from zero; zero or negative once past); "" when
// it does not parse.
std::string minutesUntil(core::App& a, std::string_view rfc3339);

// The return page: 200 HTML to every request, "Checkout canceled…" for the
// path "/canceled", "Payment received…" for any other.
callbackReply checkoutReturn(const callbackRequest& req);

}  // namespace kelvo::cli
