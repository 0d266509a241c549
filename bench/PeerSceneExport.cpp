// The leaves of a dataset as one textured OBJ mesh, for timing an external OBJ rasteriser on the
// same triangles and textures as `vantrel ortho` draws.
//
//   vantrel_bench_PeerSceneExport DATASET/ OUTDIR
//
// The leaves are those the tile pass renders (the leaf collection of DATASET/Data/), read with
// their transforms applied, in the dataset's local frame (the frame the SRS origin is added to).
// OUTDIR receives scene.obj, scene.mtl and textures/leafN[_k].png: one material per leaf (per
// distinct unit-0 texture of a leaf), its image saved losslessly. Coordinates are written with
// nine significant digits, so the 32-bit floats the renderer draws read back bit for bit.
// stdout: the reference system as a PROJ string (or WKT), the SRS origin's x and y (the offsets
// the rasteriser adds), and the counts written.
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <osg/Geometry>
#include <osg/NodeVisitor>
#include <osg/Texture2D>
#include <osg/TriangleIndexFunctor>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoordinateSystem/CoordinateSystem.h"
#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/Dataset/LeafCollection.h"
#include "DataCompiler/Dataset/MetadataReader.h"
#include "DataCompiler/Outputs/Georeference.h"

namespace {

struct ExportCounts {
    std::size_t leaves = 0;
    std::size_t triangles = 0;
    std::size_t vertices = 0;
    std::size_t materials = 0;
};

struct TriangleIndices {
    std::vector<unsigned> indices;
    void operator()(unsigned a, unsigned b, unsigned c) { indices.insert(indices.end(), {a, b, c}); }
};

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

FilePtr OpenForWriting(const std::filesystem::path& path)
{
    FilePtr file(std::fopen(path.c_str(), "w"), &std::fclose);
    if (!file) {
        throw std::runtime_error("cannot write " + path.string());
    }
    return file;
}

// The unit-0 texture image nearest the geometry on its path: its own state set first.
const osg::Image* TextureImageOf(const osg::NodePath& path)
{
    for (auto node = path.rbegin(); node != path.rend(); ++node) {
        const osg::StateSet* state = (*node)->getStateSet();
        if (state == nullptr) {
            continue;
        }
        const auto* texture =
            dynamic_cast<const osg::Texture2D*>(state->getTextureAttribute(0, osg::StateAttribute::TEXTURE));
        if (texture != nullptr && texture->getImage() != nullptr) {
            return texture->getImage();
        }
    }
    return nullptr;
}

osg::Vec3f VertexAt(const osg::Array& vertices, unsigned i)
{
    if (const auto* single = dynamic_cast<const osg::Vec3Array*>(&vertices)) {
        return (*single)[i];
    }
    if (const auto* twice = dynamic_cast<const osg::Vec3dArray*>(&vertices)) {
        return osg::Vec3f((*twice)[i]);
    }
    throw std::runtime_error("vertex array of an unsupported type");
}

class LeafWriter : public osg::NodeVisitor {
public:
    LeafWriter(std::FILE* obj, std::FILE* mtl, std::filesystem::path folder, ExportCounts& counts)
        : osg::NodeVisitor(TRAVERSE_ALL_CHILDREN),
          m_obj(obj),
          m_mtl(mtl),
          m_folder(std::move(folder)),
          m_counts(counts)
    {
    }

    void StartLeaf(const std::string& path)
    {
        m_leafPath = path;
        m_materials.clear();
        ++m_counts.leaves;
    }

    void apply(osg::Geometry& geometry) override
    {
        const osg::Array* vertices = geometry.getVertexArray();
        const auto* texCoords = dynamic_cast<const osg::Vec2Array*>(geometry.getTexCoordArray(0));
        if (vertices == nullptr || vertices->getNumElements() == 0) {
            return;
        }
        if (texCoords == nullptr || texCoords->size() != vertices->getNumElements()) {
            throw std::runtime_error(m_leafPath + ": geometry without one 2D texture coordinate per vertex");
        }
        const std::string material = MaterialFor(TextureImageOf(getNodePath()));
        // The renderer draws the vertices through the leaf's transforms; applied here in double
        // and rounded to the 32-bit float a vertex array would hold.
        const osg::Matrixd toLeaf = osg::computeLocalToWorld(getNodePath());
        const unsigned count = vertices->getNumElements();
        for (unsigned i = 0; i < count; ++i) {
            const osg::Vec3f p(osg::Vec3d(VertexAt(*vertices, i)) * toLeaf);
            std::fprintf(m_obj, "v %.9g %.9g %.9g\n", p.x(), p.y(), p.z());
        }
        for (const osg::Vec2f& uv : *texCoords) {
            std::fprintf(m_obj, "vt %.9g %.9g\n", uv.x(), uv.y());
        }
        osg::TriangleIndexFunctor<TriangleIndices> triangles;
        geometry.accept(triangles);
        std::fprintf(m_obj, "usemtl %s\n", material.c_str());
        // OBJ indices count from 1 over the whole file.
        const std::size_t base = m_counts.vertices + 1;
        const std::vector<unsigned>& at = triangles.indices;
        for (std::size_t k = 0; k + 2 < at.size(); k += 3) {
            const std::size_t a = base + at[k], b = base + at[k + 1], c = base + at[k + 2];
            std::fprintf(m_obj, "f %zu/%zu %zu/%zu %zu/%zu\n", a, a, b, b, c, c);
        }
        m_counts.triangles += at.size() / 3;
        m_counts.vertices += count;
    }

private:
    std::string MaterialFor(const osg::Image* image)
    {
        if (image == nullptr) {
            throw std::runtime_error(m_leafPath + ": geometry without a unit-0 texture image");
        }
        // Image pointers stay unique only while their leaf is held, hence one map per leaf.
        const auto known = m_materials.find(image);
        if (known != m_materials.end()) {
            return known->second;
        }
        std::string name = "leaf" + std::to_string(m_counts.leaves - 1);
        if (!m_materials.empty()) {
            name += "_" + std::to_string(m_materials.size());
        }
        const std::string file = "textures/" + name + ".png";
        if (!osgDB::writeImageFile(*image, (m_folder / file).string())) {
            throw std::runtime_error(m_leafPath + ": cannot save its texture as " + file);
        }
        std::fprintf(m_mtl, "newmtl %s\nKa 1 1 1\nKd 1 1 1\nmap_Kd %s\n\n", name.c_str(), file.c_str());
        ++m_counts.materials;
        return m_materials.emplace(image, name).first->second;
    }

    std::FILE* m_obj;
    std::FILE* m_mtl;
    std::filesystem::path m_folder;
    ExportCounts& m_counts;
    std::string m_leafPath;
    std::map<const osg::Image*, std::string> m_materials;
};

ExportCounts WriteScene(const std::string& dataset, const std::filesystem::path& folder)
{
    DataCompiler::LeafGroups groups;
    DataCompiler::CollectLeafGroups(groups, dataset + DataCompiler::OutputNames::kTilesFolder);
    std::filesystem::create_directories(folder / "textures");
    const FilePtr obj = OpenForWriting(folder / "scene.obj");
    const FilePtr mtl = OpenForWriting(folder / "scene.mtl");
    std::fprintf(obj.get(), "mtllib scene.mtl\n");
    ExportCounts counts;
    LeafWriter writer(obj.get(), mtl.get(), folder, counts);
    for (const std::vector<std::string>& group : groups) {
        for (const std::string& leaf : group) {
            const osg::ref_ptr<osg::Node> node = osgDB::readRefNodeFile(leaf);
            if (!node) {
                throw std::runtime_error("cannot read leaf " + leaf);
            }
            writer.StartLeaf(leaf);
            node->accept(writer);
        }
    }
    if (std::ferror(obj.get()) || std::ferror(mtl.get())) {
        throw std::runtime_error("writing " + folder.string() + " failed");
    }
    return counts;
}

// The reference system as the rasteriser's -a_srs takes it: the PROJ string of an EPSG code the
// library knows, else the WKT the library's outputs carry.
std::string SrsArgument(const std::string& srs)
{
    CoordinateSystem::CEpsgCoordinateSystemsWorldwide table;
    std::string definition = table.Get(srs);
    if (definition.empty()) {
        definition = DataCompiler::SrsToWkt(srs);
    }
    while (!definition.empty() && definition.back() == ' ') {
        definition.pop_back();
    }
    return definition;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DATASET/ OUTDIR\n", argv[0]);
        return 2;
    }
    std::string dataset = argv[1];
    if (dataset.back() != '/') {
        dataset += '/';
    }
    try {
        std::string srs;
        std::string originText;
        if (!DataCompiler::ReadModelMetadata(srs, originText, dataset + "metadata.xml")) {
            throw std::runtime_error("cannot read " + dataset + "metadata.xml");
        }
        const std::optional<DataCompiler::SrsOrigin> origin = DataCompiler::ParseSrsOrigin(originText);
        if (!origin) {
            throw std::runtime_error("unreadable SRSOrigin '" + originText + "'");
        }
        const ExportCounts counts = WriteScene(dataset, argv[2]);
        if (counts.triangles == 0) {
            throw std::runtime_error("no leaf triangles in " + dataset);
        }
        std::printf("srs %s\neast_offset %.17g\nnorth_offset %.17g\n", SrsArgument(srs).c_str(), origin->x,
                    origin->y);
        std::printf("leaves %zu\ntriangles %zu\nvertices %zu\nmaterials %zu\n", counts.leaves,
                    counts.triangles, counts.vertices, counts.materials);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
