#pragma once

// Warnings about scene files the library leaves out of a run (damaged, too many links), handed to
// the handler set with SetSceneWarningHandler (Scene/SceneIO.h).
#include <string>

#include "Scene/SceneIO.h"

namespace Vantrel {

// "skipped scene file '<path>': <reason>"
void ReportSkippedFile(const std::string& path, const std::string& reason);

// Any other warning of the scene toolkit, as one line.
void ReportSceneWarning(const std::string& message);

}  // namespace Vantrel
