// kubectl's plaintext explanation of a resource and its fields from the
// server's OpenAPI v3 documents: the kind, its description and its
// fields with their types, enums and required marks, one field narrowed by
// a path, or every nested field with --recursive.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/json/json.h"
#include "internal/kube/objectpath.h"
#include "internal/kube/openapi.h"
#include "internal/printers/terminal.h"

namespace kelvo::printers {

// Go's text of a group, version and resource: "kelvo.dev/v1, Resource=jobs".
std::string groupVersionResourceText(const kube::RESTMapping& m);

// Renders the explanation of gvr's kind from its group version's document
// (parsed JSON) with the "plaintext" layout of kubectl explain: the GROUP,
// KIND and VERSION lines, then the kind or the field at fieldPath (outermost
// field first), its description and its fields, all nested fields with
// recursive. What was rendered before a failure stays in out. Fails with
// "GVR (G/V, Resource=R) not found in OpenAPI schema", "GVK map[group:G
// kind:K version:V] not found in OpenAPI schema" or `field "x" does not
// exist`.
Status renderPlaintext(const json::Value& document, const kube::RESTMapping& gvr,
                       const std::vector<std::string>& fieldPath, bool recursive, std::string& out);

// kubectl's text wrapping: lines cut at blanks so no line is longer than
// limit code points unless one word is; blanks at a cut are dropped, other
// blanks and the given line breaks kept.
std::string wrapText(std::string_view text, std::size_t limit);

// The explanation of a resource's fields from the server's documents,
// written to w, which goes to `to`: the index, the document "apis/G/V"
// ("api/V" for the core group), then the template named by outputFormat
// ("plaintext" is the only one). The text is shown for `to`.
// Fails with `couldn't find resource for "G/V, Resource=R"`, "unrecognized
// format: F" (after the document was fetched), "failed to fetch list of
// groupVersions: %w", "failed to fetch openapi schema for PATH: %w",
// "failed to parse openapi schema for PATH: %w", or renderPlaintext's
// errors. The requests are bound to ctx.
Status printExplanation(const kelvo::Context& ctx, const std::vector<std::string>& fieldPath, Writer& w, Sink to,
                        kube::OpenAPIV3& client, const kube::RESTMapping& gvr, bool recursive,
                        std::string_view outputFormat);

}  // namespace kelvo::printers
