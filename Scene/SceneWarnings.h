#pragma once

// Warnings about scene files the library leaves out of a run (damaged, too many links). They are
// written to standard error unless a handler takes them; calls never overlap.
#include <functional>
#include <string>

#include "Platform/Export.h"

namespace Vantrel {

using SceneWarningHandler = std::function<void(const std::string& message)>;

// Replaces the handler and returns the one it replaces; an empty one writes to standard error.
VANTREL_API SceneWarningHandler SetSceneWarningHandler(SceneWarningHandler handler);

// "skipped scene file '<path>': <reason>"
void ReportSkippedFile(const std::string& path, const std::string& reason);

// Any other warning of the scene toolkit, as one line.
void ReportSceneWarning(const std::string& message);

}  // namespace Vantrel
