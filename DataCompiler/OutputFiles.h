#pragma once

// Output files that are either whole or absent: each is written under a partial name in its own
// folder and takes its final name only once every byte is on disk, so a full disk or a run that
// stops midway never leaves a cut-off file under the final name, nor spoils an earlier run's file.
#include <fstream>
#include <osg/Image>
#include <osgDB/Options>
#include <string>

namespace DataCompiler {

// "folder/0image.png" is written as "folder/0image.partial.png": the extension stays last, so the
// image writers still pick the format by it.
std::string PartialFileName(const std::string& path);

// Moves a complete partial file onto its final name, replacing an earlier file of that name; on
// failure removes the partial file and leaves the final name as it was. True when it is in place.
bool PutInPlace(const std::string& partial, const std::string& path);

// A text file (text mode, created anew) written through its partial name.
class CWholeTextFile {
public:
    explicit CWholeTextFile(std::string path);
    // Removes the partial file unless Commit has put it in place.
    ~CWholeTextFile();
    CWholeTextFile(const CWholeTextFile&) = delete;
    CWholeTextFile& operator=(const CWholeTextFile&) = delete;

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

// Writes the image in the format its path's extension selects, with the registry's options,
// through the partial name; without its alpha channel for a format that has none. False, and no
// new file, when the writer fails, the disk is full or the image is too large for the format.
bool WriteWholeImageFile(const osg::Image& image, const std::string& path);
// The same with the writer options given (null for none).
bool WriteWholeImageFile(const osg::Image& image, const std::string& path, const osgDB::Options* options);

}  // namespace DataCompiler
