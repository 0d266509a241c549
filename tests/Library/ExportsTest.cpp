/*
 * Compares the library's dynamic symbol table with a hand-kept list of its interface, in both
 * directions. ExportedSymbols runs nm on the built library and keeps the demangled names that
 * start in one of the library's namespaces; FunctionName cuts each to its bare name. The test then
 * asks that every listed function is exported, and that every symbol kept belongs to a listed
 * function or class. A new exported function therefore needs an entry here, and a removed one must
 * lose its entry.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

// Functions of the library's interface, and classes every member of which is interface.
const char* const kExportedFunctions[] = {
    "DataCompiler::ObliquePhotography2OrthophotoMap",
    "DataCompiler::RenderOrthophotoShard",
    "DataCompiler::StitchOrthophotoShards",
    "DataCompiler::StitchOrthophotoSlice",
    "DataCompiler::FinishOrthophotoSlices",
    "DataCompiler::FinishedOrthophotoShards",
    "DataCompiler::MakeOrthophotoTemporaryFolder",
    "DataCompiler::SaveOrthophotoPlan",
    "DataCompiler::ReadOrthophotoPlan",
    "DataCompiler::OrthophotoPlanFile",
    "DataCompiler::ExtractObliquePhotographyFile",
    "DataCompiler::DefaultTileMemoryBudget",
    "DataCompiler::ImageWriterProblem",
    "DataCompiler::HasImageWriter",
    "DataCompiler::OfferedImageExtensions",
    "DataCompiler::WritableImageExtensions",
    "DataCompiler::ViewOfBox",
    "DataCompiler::IsUsableView",
    "DataCompiler::ViewDirectionFromName",
    "DataCompiler::WriteMapPage",
    "DataCompiler::MapPageFolderOf",
    "CoordinateSystem::TransformCoordinate",
    "CoordinateSystem::TransformCoordinateEpsgProj",
    "FileSystem::GetAppPath",
    "FileSystem::GetCurDirectory",
    "FileSystem::GetFiles",
    "FileSystem::GetAllFiles",
    "FileSystem::MakeDirectory",
    "FileSystem::Copy",
    "FileSystem::CopyFileFS",
    "FileSystem::FileExists",
    "FileSystem::Remove",
    "Vantrel::RenderToTexture",
    "Vantrel::ReadImageFile",
    "Vantrel::WriteImageFile",
    "Vantrel::ReadNodeFile",
    "Vantrel::ReadNodeFiles",
    "Vantrel::WriteNodeFile",
    "Vantrel::ComputeBoundingBox",
    "Vantrel::ComputeBoundingBoxAreaXy",
    "Vantrel::CreateGeometryBoundingBox",
    "Vantrel::FillImageDefaultColor",
    "Vantrel::PackFloatToVec3",
    "Vantrel::PackFloatToVec4",
    "Vantrel::UnpackVec3ToFloat",
    "Vantrel::UnpackVec4ToFloat",
    "Vantrel::GetHeightProgram",
    "Vantrel::GetGeodeFileInfo",
    "Vantrel::SetSceneWarningHandler",
    "Vantrel::SceneCheckerProblem",
    "Vantrel::SetUncheckedSceneReads",
    "Vantrel::SetSceneMemoryBudget",
    "Vantrel::DefaultSceneMemoryBudget",
    "Vantrel::PreviewModel",
};
// The test picks these by index, 0 for the coordinate systems and 1 for the renderer, so their
// order matters. The closing colons stop a prefix from also matching a class with a longer name.
const char* const kExportedClasses[] = {
    "CoordinateSystem::CEpsgCoordinateSystemsWorldwide::",
    "Vantrel::CRenderToTexture::",
};
// Symbols that start otherwise, such as instantiated std templates or entries like "vtable for",
// are dropped before any check. Platform:: has no entry in the lists above, so any symbol from it
// is reported as internal.
const char* const kNamespaces[] = {
    "DataCompiler::", "CoordinateSystem::", "FileSystem::", "Vantrel::", "Platform::"};

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The function's name, without namespace-qualified parameters: "FileSystem::GetAppPath" of
// "FileSystem::GetAppPath[abi:cxx11]()".
std::string FunctionName(const std::string& symbol) { return symbol.substr(0, symbol.find_first_of("[(")); }

// Demangled names of the library's own functions in its dynamic symbol table.
std::vector<std::string> ExportedSymbols()
{
    // The dynamic table is what other programs can link against, and --defined-only leaves out the
    // symbols that the library merely imports.
    const TestSupport::ToolResult nm =
        TestSupport::RunProgram("nm", {"--dynamic", "--demangle", "--defined-only", VANTREL_LIBRARY_PATH});
    // An ASSERT cannot be used in a function that returns a value. If nm fails, the test goes on
    // with whatever was printed and also reports the missing functions.
    EXPECT_EQ(nm.exitCode, 0) << nm.err;
    std::vector<std::string> symbols;
    std::istringstream lines(nm.out);
    for (std::string line; std::getline(lines, line);) {
        // "<address> <type> <name>"
        const std::size_t name = line.find(' ', line.find(' ') + 1);
        // The name is all that follows the second space, so spaces between parameters stay in it.
        // On a line without any space the inner search gives npos, adding 1 wraps to 0, and the
        // outer search finds nothing either, so the line is skipped.
        if (name == std::string::npos) {
            continue;
        }
        const std::string symbol = line.substr(name + 1);
        for (const char* space : kNamespaces) {
            if (StartsWith(symbol, space)) {
                symbols.push_back(symbol);
            }
        }
    }
    return symbols;
}

TEST(LibraryExports, ExactlyTheInterfaceIsExported)
{
    const std::vector<std::string> symbols = ExportedSymbols();
    // Overloads and the several symbols of one constructor shrink to a single name, so the count
    // for a listed function is 0 or 1.
    std::set<std::string> functions;
    for (const std::string& symbol : symbols) {
        functions.insert(FunctionName(symbol));
    }
    for (const char* function : kExportedFunctions) {
        EXPECT_EQ(functions.count(function), 1u) << function << " is not exported";
    }
    // FunctionName cuts these at the bracket, in the same way as the symbols, so "Get(" is looked
    // up as Get.
    for (const char* member : {"CEpsgCoordinateSystemsWorldwide()", "Get(", "operator=("}) {
        EXPECT_GT(functions.count(std::string(kExportedClasses[0]) + FunctionName(member)), 0u) << member;
    }
    for (const char* member : {"CRenderToTexture()", "GetRenderResult(", "SetRenderConfig("}) {
        EXPECT_GT(functions.count(std::string(kExportedClasses[1]) + FunctionName(member)), 0u) << member;
    }

    // Nothing internal leaves the library: no platform layer, metadata reader, task pool,
    // pick handler or stage of the orthophoto run.
    for (const std::string& symbol : symbols) {
        // A function must match by its whole bare name, while a class prefix admits all of that
        // class's members.
        bool known = false;
        for (const char* function : kExportedFunctions) {
            known = known || FunctionName(symbol) == function;
        }
        for (const char* type : kExportedClasses) {
            known = known || StartsWith(symbol, type);
        }
        EXPECT_TRUE(known) << "exported but internal: " << symbol;
    }
}

}  // namespace
