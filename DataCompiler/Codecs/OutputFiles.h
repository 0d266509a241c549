#pragma once

// Output files that are either whole or absent: each is written under a partial name in its own
// folder and takes its final name only once every byte is on disk, so a full disk or a run that
// stops midway never leaves a cut-off file under the final name, nor spoils an earlier run's file.
#include <fstream>
#include <functional>
#include <osg/Image>
#include <osgDB/Options>
#include <string>
#include <vector>

#include "DataCompiler/DataCompiler.h"

namespace DataCompiler {

// "folder/0image.png" is written as "folder/0image.partial.png": the extension stays last, so the
// image writers still pick the format by it.
std::string PartialFileName(const std::string& path);

// Moves a complete partial file onto its final name, replacing an earlier file of that name; on
// failure removes the partial file and leaves the final name as it was. True when it is in place.
bool PutInPlace(const std::string& partial, const std::string& path);

// Writes `path` through `write`, which is handed the partial name, and puts it in place only when
// whole. A write that runs out of memory, or whose worker threads cannot start, is a failed file:
// its partial file goes and the final name keeps what it held.
bool WriteThroughPartialName(const std::string& path, const std::function<bool(const std::string&)>& write);

// A file (created anew, in text mode unless `binary`) written through its partial name: every
// output the stitching writes itself goes through one of these.
class CWholeFile {
public:
    explicit CWholeFile(std::string path, bool binary = false);
    // Removes the partial file unless Commit has put it in place.
    ~CWholeFile();
    CWholeFile(const CWholeFile&) = delete;
    CWholeFile& operator=(const CWholeFile&) = delete;

    std::ostream& Stream() { return m_stream; }
    // Closes the file and gives it its final name when everything was written; otherwise removes
    // it and leaves whatever the final name held before. True when the file is in place.
    bool Commit();

private:
    std::string m_path;
    std::string m_partial;
    std::ofstream m_stream;
    bool m_done = false;
};

using CWholeTextFile = CWholeFile;

// Numbers of the text outputs (world files, report.txt, height samples) in a stream's default
// layout, as printf's %g lays them out: fixed unless the decimal exponent is below -4 or at least
// 6, then d.ddde+XX with at least two exponent digits; no trailing zeros. Unlike the stream's six
// significant digits, there are as many digits as bring back the same value, and no more: a float
// has the digits that read back to the same float. Independent of the process's locale.
void AppendNumber(std::string& text, double value);
void AppendNumber(std::string& text, float value);
std::string NumberText(double value);
std::string NumberText(float value);

// Lines "x y height" of a height sample file, numbers as AppendNumber writes them: several times
// faster than a stream for the quarter million samples of a block.
class CHeightSampleLines {
public:
    explicit CHeightSampleLines(std::ostream& out);
    CHeightSampleLines(const CHeightSampleLines&) = delete;
    CHeightSampleLines& operator=(const CHeightSampleLines&) = delete;

    void Add(double x, double y, float height);
    // Hands the lines so far to the stream; due before the file is committed.
    void Flush();

private:
    std::ostream& m_out;
    std::string m_text;
};

// Writes the image in the format its path's extension selects, with the registry's options,
// through the partial name; without its alpha channel for a format that has none. False, and no
// new file, when the writer fails, the disk is full or the image is too large for the format.
bool WriteWholeImageFile(const osg::Image& image, const std::string& path);
// The same with the writer options given (null for none).
bool WriteWholeImageFile(const osg::Image& image, const std::string& path, const osgDB::Options* options);

// One output file of a block, whether this run put it in place whole, and if not why (empty when
// nothing more is known than that it was not written).
struct BlockOutputFile {
    std::string path;
    bool written = false;
    std::string failure;
};

// Settles a block once every write of the run is done, so that a rerun never leaves a new file
// beside an older one of the same block. When every file is new there is nothing to say. When
// none is, the block keeps what an earlier run left, as a set, and each file is named as not
// written, with its failure. When only some are new, the older files under the other names are
// removed. Anything but a file or a link under a name (a folder in the way) is left alone. Gives
// one problem for each file that is not new.
std::vector<SFileProblem> SettleBlockFiles(const std::vector<BlockOutputFile>& files);

}  // namespace DataCompiler
