// The emulator's OpenAPI v3 documents: GET /openapi/v3 answers the index of
// the group versions it documents ({"paths": {"apis/G/V": {"serverRelativeURL":
// "/openapi/v3/apis/G/V?hash=…"}}}) and GET /openapi/v3/apis/G/V the document
// itself. The built-in document of kelvo.dev/v1 is hand-written for a few
// kinds (Job, Sandbox, Workspace), with nested objects, arrays, maps, enums,
// required fields and a recursive type; the paths name each kind's
// collection and objects with their group, version and kind, as the real
// server's do.
#pragma once

#include <string>

namespace kelvo::emulator {

class Server;

// The built-in document of kelvo.dev/v1 as JSON text.
const std::string& kelvoV1OpenAPI();

// Serves the index and the built-in kelvo.dev/v1 document on s (once; a
// later call replaces the document). A group version without a document is
// not in the index, and its path answers 404.
void installOpenAPI(Server& s);
// The same with document as the kelvo.dev/v1 document, answered as given
// (JSON or not, so clients' parse errors can be tested).
void installOpenAPI(Server& s, std::string document);

}  // namespace kelvo::emulator
