#pragma once

namespace Tool {

// Subcommands that render call this first: without an X display the library can only return
// empty results, so the tool says why instead (raises ToolError).
void RequireDisplay();

}  // namespace Tool
