/*
 * Adds the epsg subcommand, which prints one PROJ definition or the whole table on stdout. The
 * parser fills a shared options object, and the callback then picks the listing, the single lookup
 * or a usage error. Both printing paths build their own table, so nothing is kept between them.
 */
#include <iostream>
#include <memory>
#include <string>

#include "Command.h"
#include "CoordinateSystem/CoordinateSystem.h"

namespace {

struct EpsgOptions {
    std::string key;
    bool list = false;
};

void PrintDefinition(const std::string& key)
{
    CoordinateSystem::CEpsgCoordinateSystemsWorldwide table;
    const std::string definition = table.Get(key);
    // An empty definition is how the lookup reports a key the table lacks; it ends with the usage
    // status, 2.
    if (definition.empty()) {
        throw Tool::ToolError("unknown key '" + key +
                                  "': keys are written EPSG:<code> (e.g. EPSG:4547) or ENU; "
                                  "'vantrel epsg --list' shows them all",
                              Tool::kExitUsage);
    }
    std::cout << definition << '\n';
}

void PrintTable()
{
    CoordinateSystem::CEpsgCoordinateSystemsWorldwide table;
    for (const std::string& key : table.Keys()) {
        std::cout << key << ' ' << table.Get(key) << '\n';
    }
}

void Add(CLI::App& app)
{
    // The parser keeps references to these fields and the callback runs after this function has
    // returned, so the callback's copy of the pointer keeps them alive.
    auto options = std::make_shared<EpsgOptions>();
    CLI::App* command = app.add_subcommand(
        "epsg", "Print the PROJ definition stored for a key of the EPSG table, or the whole table.");
    CLI::Option* key = command->add_option("key", options->key, "Table key, e.g. EPSG:4547 or ENU");
    CLI::Option* list = command->add_flag("--list", options->list,
                                          "Print every key and its definition, one a line, in key order");
    // The parser refuses a key given together with --list, so the order of the tests in the
    // callback never hides one of them.
    key->excludes(list);
    command->callback([options, key] {
        if (options->list) {
            PrintTable();
        } else if (key->count() > 0) {
            PrintDefinition(options->key);
        } else {
            throw Tool::ToolError("epsg needs a key or --list (see 'vantrel epsg --help')", Tool::kExitUsage);
        }
    });
}

const Tool::RegisterCommand registration{"epsg", Add};

}  // namespace
