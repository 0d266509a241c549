/*
 * Routes each scene warning to the installed handler or, while that is empty, to standard error as
 * one prefixed line. The same non-recursive mutex covers replacing the handler and running it, so
 * a handler must not report a warning or replace the handler from inside its own call.
 */
#include "Scene/SceneWarnings.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "Platform/Platform.h"
#include "Scene/SceneText.h"

namespace Vantrel {
namespace {

std::mutex g_warningLock;

SceneWarningHandler& Handler()
{
    static SceneWarningHandler handler;
    return handler;
}

}  // namespace

SceneWarningHandler SetSceneWarningHandler(SceneWarningHandler handler)
{
    std::lock_guard<std::mutex> lock(g_warningLock);
    // The swap leaves the previous handler in the parameter, ready to be returned.
    std::swap(Handler(), handler);
    return handler;
}

void ReportSceneWarning(const std::string& message)
{
    std::lock_guard<std::mutex> lock(g_warningLock);
    if (Handler()) {
        Handler()(message);
        return;
    }
    const std::string line =
        Platform::ToConsoleEncoding(std::string(ConsoleText::kWarningPrefix) + message + "\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void ReportSkippedFile(const std::string& path, const std::string& reason)
{
    ReportSceneWarning(std::string(ConsoleText::kSkippedSceneFile) + "'" + path + "': " + reason);
}

}  // namespace Vantrel
