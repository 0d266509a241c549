#include <gtest/gtest.h>

#include <string>

#include "CommandCases.h"
#include "Scene/SceneText.h"

namespace {

using CommandCases::CommandCase;

const std::string kNoData = std::string(ConsoleText::kNoDataLoaded) + "\n";

// A file that loads no scene is shown as an empty one and answered without a window.
const CommandCases::SCommandCase kPreviewCases[] = {
    {"WithoutFile", {"preview"}, 2},
    {"MissingFile", {"preview", "{missing}"}, 2, {"no such file"}},
    {"Folder", {"preview", "{folder}"}, 2},
    {"NoScene", {"preview", "{broken}"}, 0, {"{broken}"}, kNoData + "no box\n"},
    {"UnknownOption", {"preview", "{file}", "--frobnicate"}, 2},
};

INSTANTIATE_TEST_SUITE_P(Preview, CommandCase, ::testing::ValuesIn(kPreviewCases), CommandCases::CaseName);

}  // namespace
