/*
 * Saves what became of each stitched block as a small text file, reads it back, and decides which
 * blocks a slice stitches. The writer puts one key and its value on each line between a fixed
 * header and an end line, and the reader accepts that form alone, so the two must change together.
 * The index digest stored with a record lets a caller tell whether the block came from the same
 * tile index. Dealing blocks to slices touches no file: it depends only on the boxes, the
 * resolution and the slice numbers, so separate machines given the same input agree without
 * talking to each other.
 */
#include "DataCompiler/Stitching/BlockRecords.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Common/PixelGrid.h"

namespace DataCompiler {
namespace {

// Compared as a whole line on reading, so changing this text makes every record already on disk
// unreadable.
constexpr const char* kHeader = "vantrel block record 1";

// FNV-1a, 64 bits: stable across machines and builds, which std::hash is not.
void Mix(std::uint64_t& digest, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        digest = (digest ^ bytes[i]) * 1099511628211ULL;
    }
}

// Feeds the value lowest byte first, whatever the machine's own byte order, so that the digest
// agrees between machines.
void MixInt(std::uint64_t& digest, std::int64_t value)
{
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff);
    }
    Mix(digest, bytes, sizeof bytes);
}

// Hexadecimal floating point: the box reads back bit for bit.
std::string ExactText(float value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%a", static_cast<double>(value));
    return text;
}

// A box without a usable frame counts as 0 pixels. The product is taken in double because it could
// overflow an int.
double BlockPixels(const osg::BoundingBox& box, double resolution)
{
    BlockFrame frame;
    if (!ComputeBlockFrame(box, resolution, frame, true)) {
        return 0.0;
    }
    return static_cast<double>(frame.width) * static_cast<double>(frame.height);
}

}  // namespace

// Each stem is preceded by its length, so the bytes of a stem cannot run into the numbers beside
// it and pass for another index. The result depends on the order in which the index is walked.
std::uint64_t TileIndexDigest(const TileIndex& index)
{
    std::uint64_t digest = 14695981039346656037ULL;
    for (const auto& [stem, rect] : index) {
        MixInt(digest, static_cast<std::int64_t>(stem.size()));
        Mix(digest, stem.data(), stem.size());
        for (const int value : {rect.x, rect.y, rect.width, rect.height}) {
            MixInt(digest, value);
        }
    }
    return digest;
}

bool WriteSavedBlock(const std::string& path, const SSavedBlock& saved)
{
    CWholeTextFile file(path);
    std::ostream& out = file.Stream();
    const SBlockRecord& record = saved.record;
    out << kHeader << '\n';
    out << "block " << record.block << '\n';
    out << "slice " << saved.slice << '\n';
    out << "index " << saved.indexDigest << '\n';
    out << "box " << ExactText(record.box.xMin()) << ' ' << ExactText(record.box.yMin()) << ' '
        << ExactText(record.box.zMin()) << ' ' << ExactText(record.box.xMax()) << ' '
        << ExactText(record.box.yMax()) << ' ' << ExactText(record.box.zMax()) << '\n';
    out << "laid-out " << (record.laidOut ? 1 : 0) << '\n';
    out << "complete " << (record.complete ? 1 : 0) << '\n';
    out << "drawn " << record.drawnPixels << '\n';
    for (const std::string& name : record.written) {
        out << "written " << name << '\n';
    }
    for (const auto& [name, tile] : record.partial) {
        // A tab parts the two, since the tile's path may hold spaces; the reader cuts at the first
        // tab.
        out << "partial " << name << '\t' << tile << '\n';
    }
    // The last line: a record without it was cut off.
    out << "end\n";
    return file.Commit();
}

bool ReadSavedBlock(const std::string& path, SSavedBlock& saved)
{
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) {
        return false;
    }
    // Filled apart from the caller's record, which stays untouched when reading fails.
    SSavedBlock read;
    bool ended = false;
    while (std::getline(in, line)) {
        const std::size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        // A line without a space, such as the end line, is all key and has an empty value.
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (key == "end") {
            ended = true;
            break;
        }
        std::istringstream fields(value);
        if (key == "block") {
            fields >> read.record.block;
        } else if (key == "slice") {
            read.slice = value;
        } else if (key == "index") {
            fields >> read.indexDigest;
        } else if (key == "box") {
            float bounds[6];
            // Read as text and converted by strtof, which takes the hexadecimal form; stream
            // extraction into a float does not do so dependably. A missing bound fails the stream
            // and is caught below the chain.
            for (float& bound : bounds) {
                std::string text;
                fields >> text;
                bound = std::strtof(text.c_str(), nullptr);
            }
            read.record.box =
                osg::BoundingBox(bounds[0], bounds[1], bounds[2], bounds[3], bounds[4], bounds[5]);
        } else if (key == "laid-out") {
            read.record.laidOut = value == "1";
        } else if (key == "complete") {
            read.record.complete = value == "1";
        } else if (key == "drawn") {
            fields >> read.record.drawnPixels;
        } else if (key == "written") {
            read.record.written.push_back(value);
        } else if (key == "partial") {
            const std::size_t tab = value.find('\t');
            if (tab == std::string::npos) {
                return false;
            }
            read.record.partial.emplace_back(value.substr(0, tab), value.substr(tab + 1));
        } else {
            return false;
        }
        if (fields.fail() && key != "slice" && key != "written" && key != "partial" && key != "laid-out" &&
            key != "complete") {
            return false;
        }
    }
    if (!ended) {
        return false;
    }
    saved = std::move(read);
    return true;
}

// Pixels 100, 100 and 200 over two slices have their middles at 50, 150 and 300 of 400. Times two
// that is 0.25, 0.75 and 1.5, so slice 0 gets [0, 2) and slice 1 gets [2, 3).
std::pair<std::size_t, std::size_t> BlocksOfSlice(const BlockBoxes& blockBoxes, double resolution,
                                                  std::size_t slice, std::size_t slices)
{
    if (slices == 0 || slice >= slices) {
        return {0, 0};
    }
    std::vector<double> pixels;
    double total = 0.0;
    for (const osg::BoundingBox& box : blockBoxes) {
        pixels.push_back(BlockPixels(box, resolution));
        total += pixels.back();
    }
    // Block n goes to the slice that holds the middle of its pixels along the run of all blocks;
    // without pixels at all, blocks are dealt by count.
    const auto sliceOf = [&](std::size_t n, double before) {
        const double middle = total > 0.0
                                  ? (before + pixels[n] / 2.0) / total
                                  : (static_cast<double>(n) + 0.5) / static_cast<double>(pixels.size());
        // A last block of 0 pixels has its middle at exactly 1, which would give the slice number
        // `slices`; the minimum keeps it in the last slice.
        return std::min(slices - 1, static_cast<std::size_t>(middle * static_cast<double>(slices)));
    };
    // The block count stands for "not found" in `first`, and is already the right `end` when no
    // later slice owns a block.
    std::size_t first = blockBoxes.size();
    std::size_t end = blockBoxes.size();
    double before = 0.0;
    for (std::size_t n = 0; n < blockBoxes.size(); ++n) {
        const std::size_t owner = sliceOf(n, before);
        before += pixels[n];
        if (owner == slice && first == blockBoxes.size()) {
            first = n;
        }
        // Owners never decrease from block to block, so the first block of a later slice ends the
        // range.
        if (owner > slice) {
            end = n;
            break;
        }
    }
    // A slice can own nothing: a single block with pixels over three slices has its middle at 0.5,
    // goes to slice 1, and leaves slices 0 and 2 empty.
    if (first == blockBoxes.size()) {
        return {0, 0};
    }
    return {first, end};
}

}  // namespace DataCompiler
