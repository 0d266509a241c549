// Writes small .osgb paged tile trees into the folder given as the argument: the seed corpus of
// the tile inspection fuzzer. Each file is read alone, so its links lead to missing files or,
// through "tile.osgb" (the name the fuzzer gives its input), back to itself.
#include <cstdio>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Image>
#include <osg/MatrixTransform>
#include <osg/PagedLOD>
#include <osg/Texture2D>
#include <osgDB/Options>
#include <osgDB/WriteFile>
#include <string>

namespace {

osg::ref_ptr<osg::Geode> Triangle(float x, float y, float z)
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->push_back(osg::Vec3(x, y, z));
    vertices->push_back(osg::Vec3(x + 1.0f, y, z + 0.5f));
    vertices->push_back(osg::Vec3(x, y + 1.0f, z + 1.0f));
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices);
    osg::ref_ptr<osg::Vec2Array> texCoords = new osg::Vec2Array;
    texCoords->push_back(osg::Vec2(0.0f, 0.0f));
    texCoords->push_back(osg::Vec2(1.0f, 0.0f));
    texCoords->push_back(osg::Vec2(0.0f, 1.0f));
    geometry->setTexCoordArray(0, texCoords);
    geometry->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 0, 3));
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(geometry);
    return geode;
}

osg::ref_ptr<osg::PagedLOD> TwoRanges(const std::string& finer, float x, float y)
{
    osg::ref_ptr<osg::PagedLOD> lod = new osg::PagedLOD;
    lod->addChild(Triangle(x, y, 1.0f), 0.0f, 100.0f, "");
    lod->setFileName(1, finer);
    lod->setRange(1, 100.0f, 1e30f);
    return lod;
}

void Texture(osg::Geode& geode)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(2, 2, 1, GL_RGB, GL_UNSIGNED_BYTE);
    for (unsigned i = 0; i < 12; ++i) {
        image->data()[i] = static_cast<unsigned char>(40 * i);
    }
    image->setFileName("texture.png");
    geode.getOrCreateStateSet()->setTextureAttributeAndModes(0, new osg::Texture2D(image));
}

bool Write(const osg::Node& node, const std::string& folder, const char* name, const char* options = nullptr)
{
    osg::ref_ptr<osgDB::Options> writeOptions = new osgDB::Options(options ? options : "");
    const std::string path = folder + "/" + name;
    if (!osgDB::writeNodeFile(node, path, writeOptions.get())) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    bool ok = true;

    // A root whose finer level is missing: the fallback record.
    ok &= Write(*TwoRanges("missing_L1.osgb", 0.0f, 0.0f), folder, "missing-link.osgb");

    // A group of leaves named by single-range nodes, one with its own file, one without.
    osg::ref_ptr<osg::Group> group = new osg::Group;
    osg::ref_ptr<osg::PagedLOD> named = new osg::PagedLOD;
    named->addChild(Triangle(2.0f, 0.0f, 0.0f), 0.0f, 1e30f, "leaf.osgb");
    group->addChild(named);
    osg::ref_ptr<osg::PagedLOD> unnamed = new osg::PagedLOD;
    unnamed->addChild(Triangle(4.0f, 0.0f, 0.0f), 0.0f, 1e30f, "");
    group->addChild(unnamed);
    group->addChild(TwoRanges("missing_L2.osgb", 6.0f, 0.0f));
    ok &= Write(*group, folder, "leaf-group.osgb");

    // A link back to the inspected file itself, under a transform.
    osg::ref_ptr<osg::MatrixTransform> transform =
        new osg::MatrixTransform(osg::Matrix::translate(10.0, 0.0, 0.0));
    transform->addChild(TwoRanges("tile.osgb", 0.0f, 2.0f));
    transform->addChild(Triangle(0.0f, 4.0f, 0.0f));
    ok &= Write(*transform, folder, "self-link.osgb");

    // A textured leaf with its image inside the file, plain and zlib-compressed.
    osg::ref_ptr<osg::PagedLOD> textured = TwoRanges("textured_L1.osgb", 0.0f, 0.0f);
    Texture(*textured->getChild(0)->asGeode());
    ok &= Write(*textured, folder, "embedded-texture.osgb", "WriteImageHint=IncludeData");
    ok &= Write(*textured, folder, "compressed.osgb", "WriteImageHint=IncludeData Compressor=zlib");

    // A file that is a single Geode: read, but never reported.
    ok &= Write(*Triangle(0.0f, 0.0f, 0.0f), folder, "single-geode.osgb");
    return ok ? 0 : 1;
}
