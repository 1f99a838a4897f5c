// The source of a Job: the directory packed into a temporary archive, its
// digest offered to the platform's blob store, and the archive uploaded to
// the presigned URL the store hands out when it lacks those bytes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace kelvo::cli::core {
class App;
class getter;
}

namespace kelvo::cli {

// Above this much uncompressed content, the upload is announced with a
// warning.
inline constexpr std::uint64_t kSourceWarnBytes = 104857600;  // 100 MiB

// The size rules of a packed source: writes the warning on the App's
// standard error when contentBytes is above kSourceWarnBytes, then fails
// with the usage error naming the compressed MiB when compressed is above
// archive::kSourceLimitBytes and large sources are not allowed.
Status checkSourceSize(core::App& a, std::uint64_t contentBytes, std::uint64_t compressed, bool allowLarge);

// Packs dir, applies the size rules, offers the digest to the blob store of
// the session's project and uploads the archive when the store lacks it.
// Returns "sha256:" and the hex digest. Errors: the temporary file's,
// "pack source: …", the size usage error, the offer's API or transport
// error, or putPresigned's. The temporary file is gone when this returns.
Result<std::string> uploadSource(core::App& a, const Context& ctx, core::getter& g, const std::string& dir,
                                 bool allowLarge);

// One PUT of length bytes from body to a presigned URL with the given
// headers (transport::presignedHeaders), on a client of its own: no API
// key, no user agent, no request log, one hour at most. Errors: "upload
// source: …" around the transport failure, "upload source: 403 Forbidden"
// for an answer of 300 or above, and "upload source: invalid header …" for
// a header that could not be sent as given.
Status putPresigned(const Context& ctx, const std::string& url, const std::map<std::string, std::string>& headers,
                    std::shared_ptr<Reader> body, std::int64_t length);

}  // namespace kelvo::cli
