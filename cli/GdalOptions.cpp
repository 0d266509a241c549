/*
 * Carries GDAL's command-line conventions into the tool: it checks creation options, sets
 * configuration options and rewrites -co for the parser. The rewriting has to happen before the
 * arguments are parsed. The check asks GDAL's COG driver itself and returns its complaint as text,
 * so the caller decides how to fail.
 */
#include "GdalOptions.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_priv.h>

#include <cctype>
#include <cstring>

#include "ToolText.h"

namespace Tool {
namespace {

bool IsOptionKey(const std::string& key)
{
    if (key.empty()) {
        return false;
    }
    for (const char c : key) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') {
            return false;
        }
    }
    return true;
}

// Collects what GDAL says while options are checked, instead of letting it print.
void CollectMessage(CPLErr, CPLErrorNum, const char* message)
{
    auto* said = static_cast<std::string*>(CPLGetErrorHandlerUserData());
    // Keeps the first message, so later ones do not replace it.
    if (said->empty()) {
        *said = message;
    }
}

}  // namespace

std::string GeoTiffCreationOptionsProblem(const std::vector<std::string>& options)
{
    CPLStringList list;
    for (const std::string& option : options) {
        // Splits at the first "=", so a value may contain more of them; "=ZSTD" has an empty key
        // and is refused.
        const std::size_t equals = option.find('=');
        if (equals == std::string::npos || !IsOptionKey(option.substr(0, equals))) {
            return ConsoleText::kToolCreationOptionForm + option + "'";
        }
        list.AddString(option.c_str());
    }
    // With no options there is nothing to validate, and the drivers need not be registered.
    if (options.empty()) {
        return {};
    }
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("COG");
    if (driver == nullptr) {
        return ConsoleText::kToolNoGeoTiffDriver;
    }
    std::string said;
    // The handler holds a pointer to a local string, so it must be popped before this function
    // returns.
    CPLPushErrorHandlerEx(CollectMessage, &said);
    const int valid = GDALValidateCreationOptions(driver, list.List());
    CPLPopErrorHandler();
    if (valid == FALSE) {
        return ConsoleText::kToolCreationOptionRefused + said;
    }
    return {};
}

void SetGdalConfigOptions(const std::vector<std::pair<std::string, std::string>>& options)
{
    for (const auto& [key, value] : options) {
        CPLSetConfigOption(key.c_str(), value.c_str());
    }
}

void SpellCreationOptionsLong(int argc, char** argv)
{
    // Static because argv keeps pointing at it after the return, and an array because argv's
    // elements are not const.
    static char longName[] = "--co";
    for (int i = 1; i < argc; ++i) {
        // After "--" the words are plain arguments, so a file named "-co" keeps its name.
        if (std::strcmp(argv[i], "--") == 0) {
            return;
        }
        if (std::strcmp(argv[i], "-co") == 0) {
            argv[i] = longName;
        }
    }
}

}  // namespace Tool
