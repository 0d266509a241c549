#pragma once

// The tile groups of a run whose images are whole on disk, kept in temp/ as they finish, so that
// a run stopped midway and started again with the same plan renders none of them again.
#include <cstddef>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DataCompiler/Dataset/LeafCollection.h"
#include "DataCompiler/TilePass/TileRendering.h"

namespace DataCompiler {

// Names a group by its files, in order: the same group of the same dataset gets the same name.
std::string GroupDigest(const std::vector<std::string>& files);

// Appends a line for every group once both its tile images are whole; thread-safe, as the tile
// pass admits and writes on several threads. Lines are flushed as they are written, so a process
// that is stopped or killed leaves every finished group recorded (a torn last line is skipped).
class CRenderedGroupsRecord {
public:
    explicit CRenderedGroupsRecord(const std::string& outputFolder);

    void Admitted(const std::vector<std::string>& group, const TileRect& rect);
    void ImageWritten(const std::string& path, bool written);

private:
    struct SStem {
        TileRect rect;
        std::vector<std::string> groups;  // admitted, not yet recorded
        std::set<std::string> wholeImages;
    };
    void RecordIfWhole(const std::string& stem, SStem& state);

    std::string m_outputFolder;
    std::mutex m_lock;
    std::ofstream m_file;
    std::map<std::string, SStem> m_stems;
};

// The groups an earlier run of the same plan left whole (both images still on disk) go into
// `index` and are dropped from the list; the rest are returned, in their order, to be rendered.
LeafGroups TakeRenderedGroups(const LeafGroups& groups, const std::string& outputFolder, TileIndex& index,
                              std::size_t& reused);

// Removes the record: the run it was kept for is whole.
void ForgetRenderedGroups(const std::string& outputFolder);

// The tile stems the record names, so that another run taking the folder can remove their images.
std::vector<std::string> RecordedStems(const std::string& outputFolder);

}  // namespace DataCompiler
