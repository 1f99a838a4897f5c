// The start-up initialisation of the server packages the program carries.
// It runs once, explicitly, from the entry point (no self-registering
// globals), and stays cheap: nothing in the client reads what it builds.
#pragma once

namespace kelvo::cli {

// Builds the server packages' tables; called once, before Run.
void initServerPackages();

}  // namespace kelvo::cli
