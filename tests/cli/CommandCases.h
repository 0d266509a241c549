#pragma once

// The tool's argument cases: each subcommand's test file holds one table of these and
// instantiates the shared check for it.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace CommandCases {

// One command line and what the tool must answer. Arguments may name the fixtures every case
// starts from: "{file}" a plain text file, "{folder}" an empty folder, "{missing}" a path that
// does not exist, "{out}" a fresh output path, "{image}" a fresh image path, "{broken}" an .osgb
// file that is no scene, "{damaged}" a scene file that loads but draws past its vertices,
// "{model}" a scene of one triangle, "{emptyscene}" a scene without geometry, "{dataset}" a
// dataset folder with an empty Data folder, "{bare}" a dataset folder with a metadata.xml and no
// Data folder, "{described}" a folder whose metadata.xml is no description, "{full}" a folder
// holding a file.
struct SCommandCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    // Parts of standard error (fixture names replaced too); none for a run that must print
    // nothing there when it succeeds, or any one line when it fails.
    std::vector<std::string> errParts = {};
    // Exact standard output.
    std::string out = "";
    std::string input = "";
};

void PrintTo(const SCommandCase& commandCase, std::ostream* out);

std::string CaseName(const ::testing::TestParamInfo<SCommandCase>& info);

// A failed command ends with exactly one line on stderr, prints nothing on stdout and leaves
// every fixture as it was.
class CommandCase : public ::testing::TestWithParam<SCommandCase> {};

}  // namespace CommandCases
