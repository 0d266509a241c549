#pragma once

#include <cstddef>
#include <functional>
#include <osg/BoundingBox>
#include <string>
#include <vector>

#include "Platform/Export.h"

namespace DataCompiler {

VANTREL_API void ObliquePhotography2OrthophotoMap(std::string dataFolder, std::string outputFolder,
                                                  double resolution, unsigned int maxImageSize,
                                                  std::string imageExtension, bool removeTemporary);

VANTREL_API void ExtractObliquePhotographyFile(std::string sourceFolder, std::string targetFolder);

// What one extraction did: the box drawn in the preview (the empty box when none was
// finished) and the tile folders copied for it, in listing order.
struct VANTREL_API SExtractionReport {
    osg::BoundingBox selectionBox;
    std::vector<std::string> copiedTiles;
};

// The same extraction, also telling the caller what it did.
VANTREL_API void ExtractObliquePhotographyFile(std::string sourceFolder, std::string targetFolder,
                                               SExtractionReport& report);

// ---- Extended entry point -------------------------------------------------

// The stages of an orthophoto run that report progress.
enum class EOrthophotoStage { CollectLeaves, RenderTiles, StitchBlocks, FinishGeoTiffs };

// `done` of `total` units of the stage: tiles inspected, groups rendered, blocks stitched (their
// image, world and height files written), GeoTIFFs finished (overviews added, file in place).
struct SOrthophotoProgress {
    EOrthophotoStage stage = EOrthophotoStage::CollectLeaves;
    std::size_t done = 0;
    std::size_t total = 0;
};

// How PNG mosaics are compressed (the straightforward run always writes through the image plugin).
enum class EPngCompression {
    // zlib at level 4 on every usable core: no larger than zlib's default level, at half its work.
    Balanced,
    // libdeflate at level 1 on every usable core: twice as fast again, some 0.5-15% larger.
    Fast,
    // zlib at its default level in one stream on one core: the reference the others are measured against.
    OneCoreZlib,
};

// Options beyond the six arguments of the plain entry point; the defaults give exactly
// the plain entry point's behaviour.
struct VANTREL_API SOrthophotoOptions {
    // Called as work completes. Calls never overlap; during leaf collection they come
    // from the task pool's workers, otherwise from the caller's thread.
    std::function<void(const SOrthophotoProgress&)> progress;

    // Also write GIS-ready files beside the normal outputs: per block n an RGBA orthophoto
    // n + "ortho.tif" and a float32 height model n + "dsm.tif" (nodata -9999), and once per
    // run the virtual mosaics "ortho.vrt" and "dsm.vrt" over all blocks. They are placed at
    // the local coordinates plus SRSOrigin, in the reference system that SRS names.
    bool writeGeoTiff = false;

    // Called on the caller's thread with a one-line warning, such as an SRS that cannot be
    // read (the GeoTIFFs are then written without a reference system), or an image too large
    // for its format (it is left out; everything else is written).
    std::function<void(const std::string&)> warning;

    // Run every stage one step after the other on the caller's thread, with a renderer built
    // anew for every render. Slower, and kept as the reference the default is checked against:
    // by default groups are loaded and tile images encoded, written and read back on worker
    // threads while one renderer, built once per run, renders on the caller's thread. Both
    // write the same files with the same pixels and the same text; the plain entry point runs
    // the default.
    bool straightforward = false;

    // Compression of PNG mosaics in the default run; the decoded pixels are the same for every choice.
    EPngCompression pngCompression = EPngCompression::Balanced;
};

VANTREL_API void ObliquePhotography2OrthophotoMap(std::string dataFolder, std::string outputFolder,
                                                  double resolution, unsigned int maxImageSize,
                                                  std::string imageExtension, bool removeTemporary,
                                                  const SOrthophotoOptions& options);

// Blocks of the default run with the image extension png (any case) are written band by band,
// never whole in memory, and may be as large as the format holds: sides up to
// kLargestStreamedBlockSide (unless a host watches every image write through the registry's
// callback). Other blocks are assembled whole, within 4 GiB.
inline constexpr unsigned int kLargestStreamedBlockSide = 1000000;
inline bool IsStreamedImageExtension(const std::string& imageExtension)
{
    return imageExtension.size() == 3 && (imageExtension[0] | 0x20) == 'p' &&
           (imageExtension[1] | 0x20) == 'n' && (imageExtension[2] | 0x20) == 'g';
}

// ---- Block image formats --------------------------------------------------

// True when the extension (in any case) is one block images are offered in and the registry has
// a writer for its images.
VANTREL_API bool HasImageWriter(const std::string& extension);

// Every offered extension, as "png, jpg, ...".
VANTREL_API std::string OfferedImageExtensions();
// The offered extensions whose writer is present, in the same form.
VANTREL_API std::string WritableImageExtensions();

}  // namespace DataCompiler
