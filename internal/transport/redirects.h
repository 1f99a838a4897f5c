// The real client with another redirect policy than its default (which
// follows redirects within the request's origin only): for a request whose
// redirect answer is the result (an output's signed-URL answer), and for
// the plain client of signed URLs, which follows them anywhere on the web.
#pragma once

#include "internal/transport/transport.h"

namespace kelvo::transport {

enum class Redirects {
  SameOrigin,  // the default of newCurlTransport
  None,        // every redirect answer comes back as the response
  // Every http or https Location is followed (the caller's Authorization
  // and Cookie fields stay behind when the origin changes); a Location of
  // another scheme comes back as the response.
  Any,
};

// newCurlTransport with the given redirect policy (at most 10 redirects).
RoundTripperPtr newCurlTransport(CurlOptions options, Redirects redirects);

}  // namespace kelvo::transport
