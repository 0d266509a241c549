/*
 * Checks the extract subcommand through one table of command lines: a source whose metadata.xml is
 * no description ends well with nothing copied, while unusable sources or a lacking target end
 * with exit code 2.
 */
#include <gtest/gtest.h>

#include <string>

#include "CommandCases.h"
#include "Scene/SceneText.h"

namespace {

using CommandCases::CommandCase;

// Must stay above the table, whose initialiser reads it: objects in one source file are
// initialised in order.
const std::string kNoData = std::string(ConsoleText::kNoDataLoaded) + "\n";

// A dataset without tiles is answered without a window.
const CommandCases::SCommandCase kExtractCases[] = {
    {"WithoutTilesCopiesNothing",
     {"extract", "{described}", "{out}"},
     0,
     {},
     kNoData + "no box\n0 tiles copied\n"},
    {"MissingSource", {"extract", "{missing}", "{out}"}, 2, {"source dataset folder not found"}},
    {"FileAsSource", {"extract", "{file}", "{out}"}, 2},
    {"FolderWithoutMetadata", {"extract", "{folder}", "{out}"}, 2, {"no metadata.xml"}},
    {"WithoutTarget", {"extract", "{folder}"}, 2},
};

INSTANTIATE_TEST_SUITE_P(Extract, CommandCase, ::testing::ValuesIn(kExtractCases), CommandCases::CaseName);

}  // namespace
