#pragma once

// The bodies of the fuzz targets, shared by the libFuzzer entry points and by the test that
// replays the corpus in the normal suite. Each writes the bytes to a file of its own, reads it
// back through the library and returns the promise about the result that was broken, or null.
#include <cstddef>
#include <cstdint>

namespace VantrelFuzz {

// Quiets OpenSceneGraph's notifications, which would otherwise dominate the run time.
void QuietLibraries();

// What the libFuzzer entry points do with a broken promise: print it and abort.
void AbortOnBrokenPromise(const char* brokenPromise);

// ReadModelMetadata on a metadata.xml holding the bytes.
const char* FuzzMetadataReader(const std::uint8_t* data, std::size_t size);

// GetGeodeFileInfo on an .osgb file holding the bytes.
const char* FuzzTileInspection(const std::uint8_t* data, std::size_t size);

// ReadImageFile on the bytes as a file of each image format the tiles' textures come in; the
// promise is only that every read returns.
const char* FuzzImageReader(const std::uint8_t* data, std::size_t size);

}  // namespace VantrelFuzz
