#pragma once

// Block records on disk: what a slice of a spread stitch, or a whole run, did with each of its
// blocks, so that the finishing step (report.txt, the virtual mosaics) and a rerun can go by the
// blocks on disk.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/Outputs/BlockSink.h"
#include "DataCompiler/Stitching/MosaicLayout.h"

namespace DataCompiler {

// A block's record as saved: the record itself, the slice that stitched it ("K/M") and the digest
// of the tile index it was stitched from.
struct SSavedBlock {
    SBlockRecord record;
    std::string slice;
    std::uint64_t indexDigest = 0;
};

// The slice a whole run, not spread over slices, records its blocks under.
inline constexpr const char* kWholeRunSlice = "whole";

// A digest of the tile index's stems and rectangles: a block stitched from another index is stale.
std::uint64_t TileIndexDigest(const TileIndex& index);

// Written whole or not at all; true when it is in place.
bool WriteSavedBlock(const std::string& path, const SSavedBlock& saved);
// False for a missing, cut-off or malformed record.
bool ReadSavedBlock(const std::string& path, SSavedBlock& saved);

// The blocks [first, end) of slice `slice` of `slices`: consecutive blocks, dealt so that each
// slice holds about as many pixels as every other (a block's pixels are its frame's).
std::pair<std::size_t, std::size_t> BlocksOfSlice(const BlockBoxes& blockBoxes, double resolution,
                                                  std::size_t slice, std::size_t slices);

}  // namespace DataCompiler
