/*
 * Checks reading and writing of scene and image files, in two ways. Some tests register a writer
 * for a made-up extension, which records the options a write receives in static members and puts
 * nothing on disk. The others write real files into a temporary directory and read them back to
 * compare structure, names and pixel bytes. The recording tests share osgDB's global registry, so
 * what they change there is put back before they end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Group>
#include <osg/Texture2D>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>
#include <string>

#include "Scene/SceneIO.h"
#include "support/TestSupport.h"

namespace {

// The vertex count of three is what the round trip test looks for after reading the geometry back.
osg::ref_ptr<osg::Geometry> Triangle()
{
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->push_back({0, 0, 0});
    vertices->push_back({1, 0, 0});
    vertices->push_back({0, 1, 0});
    geometry->setVertexArray(vertices.get());
    geometry->addPrimitiveSet(new osg::DrawArrays(osg::PrimitiveSet::TRIANGLES, 0, 3));
    return geometry;
}

// The name is stored with the node in the file, which lets the ReadNodeFiles test tell which file
// a loaded child came from.
osg::ref_ptr<osg::Geode> NamedGeode(const std::string& name)
{
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->setName(name);
    geode->addDrawable(Triangle().get());
    return geode;
}

// A 2x2 RGBA image whose bytes are 0, 1, ..., 15; it names a file that never exists.
osg::ref_ptr<osg::Image> CountingImage()
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    // A row is 2 pixels of 4 bytes, 8 bytes in all, and rows are packed without padding, so the
    // image holds 2 * 8 = 16 bytes and the loop fills it exactly.
    image->allocateImage(2, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    for (unsigned i = 0; i < 16; ++i) {
        image->data()[i] = static_cast<unsigned char>(i);
    }
    image->setFileName("texture-never-written.png");
    return image;
}

// Records the options a scene write receives, for a made-up extension.
class CapturingWriter : public osgDB::ReaderWriter {
public:
    // osgDB picks a plugin by file extension, so a write to a name ending in .vantrelcapture ends
    // up in this class.
    CapturingWriter() { supportsExtension("vantrelcapture", "captures write options"); }
    const char* className() const override { return "CapturingWriter"; }
    // Keeps what it saw in static members, so a test can read it through the class name without
    // holding the writer. Each call overwrites the previous record, and FILE_SAVED makes the
    // caller see a successful write although no file is created.
    WriteResult writeNode(const osg::Node& node, const std::string&, const Options* options) const override
    {
        s_rootClass = node.className();
        s_rootDrawables = node.asGeode() ? node.asGeode()->getNumDrawables() : 0;
        s_strings.clear();
        // The marker keeps a write without options apart from one whose option string is empty.
        s_optionString = options ? options->getOptionString() : "<none>";
        if (options) {
            // A key that was not set yields an empty string and stays out of the map, so tests can
            // compare the whole map with what they expect. A test that cares about another key has
            // to add it to this list.
            for (const char* key : {"WriteImageHint", "Other"}) {
                if (!options->getPluginStringData(key).empty()) {
                    s_strings[key] = options->getPluginStringData(key);
                }
            }
        }
        return WriteResult::FILE_SAVED;
    }
    static inline std::string s_rootClass;
    static inline unsigned s_rootDrawables = 0;
    static inline std::string s_optionString;
    static inline std::map<std::string, std::string> s_strings;
};

// Ties the registration to a scope. The destructor also runs when a failed ASSERT leaves the test
// early, so the writer does not stay in the global registry for later tests.
class CaptureRegistration {
public:
    CaptureRegistration() : m_writer(new CapturingWriter)
    {
        osgDB::Registry::instance()->addReaderWriter(m_writer.get());
    }
    ~CaptureRegistration() { osgDB::Registry::instance()->removeReaderWriter(m_writer.get()); }

private:
    osg::ref_ptr<CapturingWriter> m_writer;
};

TEST(WriteNodeFile, ImageHintIsForcedAfterTheCallbackAndOtherSettingsStay)
{
    CaptureRegistration registration;
    osg::ref_ptr<osg::Geode> geode = NamedGeode("g");
    // An ASSERT inside the lambda returns from the lambda alone, which is why it has to return
    // void. If the cast failed, the settings below would be missing and the comparisons after the
    // write would fail too.
    ASSERT_TRUE(Vantrel::WriteNodeFile(*geode, "out.vantrelcapture", [](osg::Object* object) {
        auto* options = dynamic_cast<osgDB::Options*>(object);
        ASSERT_NE(options, nullptr);
        // The callback asks for UseExternal but the recorded value has to be IncludeData, which
        // shows that the hint is set after the callback has run. "Other" and the option string
        // pass through unchanged.
        options->setPluginStringData("WriteImageHint", "UseExternal");
        options->setPluginStringData("Other", "kept");
        options->setOptionString("Compressor=zlib");
    }));
    const std::map<std::string, std::string> expected = {{"WriteImageHint", "IncludeData"},
                                                         {"Other", "kept"}};
    EXPECT_EQ(CapturingWriter::s_strings, expected);
    EXPECT_EQ(CapturingWriter::s_optionString, "Compressor=zlib");
}

TEST(WriteNodeFile, EmptyCallbackLeavesOnlyTheImageHint)
{
    CaptureRegistration registration;
    // a setting of the registry's options must not reach the write
    osg::ref_ptr<osgDB::Options> saved = osgDB::Registry::instance()->getOptions();
    // Works on a clone, so the registry's own options object is not altered and can simply be put
    // back afterwards.
    osg::ref_ptr<osgDB::Options> registryOptions = saved ? saved->cloneOptions() : new osgDB::Options;
    registryOptions->setPluginStringData("Other", "from the registry");
    osgDB::Registry::instance()->setOptions(registryOptions.get());
    osg::ref_ptr<osg::Geode> geode = NamedGeode("g");
    const bool written = Vantrel::WriteNodeFile(*geode, "out.vantrelcapture", nullptr);
    // Restored before the first ASSERT, because a failure there would return with the changed
    // options still in the registry.
    osgDB::Registry::instance()->setOptions(saved.get());
    ASSERT_TRUE(written);
    const std::map<std::string, std::string> expected = {{"WriteImageHint", "IncludeData"}};
    EXPECT_EQ(CapturingWriter::s_strings, expected);
    EXPECT_EQ(CapturingWriter::s_optionString, "");
    EXPECT_EQ(CapturingWriter::s_rootClass, "Geode");
}

TEST(WriteNodeFile, GeometryIsWrittenInsideAGeodeAndReadsBackAsOne)
{
    TestSupport::TempDir dir;
    const std::string file = dir.Prefix() + "triangle.osgb";
    osg::ref_ptr<osg::Geometry> geometry = Triangle();
    ASSERT_TRUE(Vantrel::WriteNodeFile(*geometry, file, nullptr));

    osg::ref_ptr<osg::Node> node = Vantrel::ReadNodeFile(file);
    ASSERT_TRUE(node.valid());
    // A bare Geometry read back as the root would give null from asGeode, so this is the check
    // that a Geode was put around it.
    osg::Geode* geode = node->asGeode();
    ASSERT_NE(geode, nullptr) << node->className();
    ASSERT_EQ(geode->getNumDrawables(), 1u);
    const osg::Geometry* readBack = geode->getDrawable(0)->asGeometry();
    ASSERT_NE(readBack, nullptr);
    EXPECT_EQ(readBack->getVertexArray()->getNumElements(), 3u);
}

TEST(WriteNodeFile, EmbedsImageDataWhateverTheCallbackAsks)
{
    TestSupport::TempDir dir;
    const std::string file = dir.Prefix() + "textured.osgb";
    osg::ref_ptr<osg::Geode> geode = NamedGeode("textured");
    geode->getOrCreateStateSet()->setTextureAttributeAndModes(0, new osg::Texture2D(CountingImage().get()));
    ASSERT_TRUE(Vantrel::WriteNodeFile(*geode, file, [](osg::Object* object) {
        static_cast<osgDB::Options*>(object)->setPluginStringData("WriteImageHint", "UseExternal");
    }));
    // only the scene file exists: the image can come back from nowhere else
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);

    osg::ref_ptr<osg::Node> node = Vantrel::ReadNodeFile(file);
    ASSERT_TRUE(node.valid());
    ASSERT_NE(node->getStateSet(), nullptr);
    // Gives null both when unit 0 has no texture and when the attribute there is of another type.
    const auto* texture = dynamic_cast<const osg::Texture2D*>(
        node->getStateSet()->getTextureAttribute(0, osg::StateAttribute::TEXTURE));
    ASSERT_NE(texture, nullptr);
    const osg::Image* image = texture->getImage();
    ASSERT_NE(image, nullptr);
    ASSERT_NE(image->data(), nullptr);
    ASSERT_EQ(image->getTotalSizeInBytes(), 16u);
    for (unsigned i = 0; i < 16; ++i) {
        EXPECT_EQ(image->data()[i], i);
    }
}

TEST(ReadNodeFiles, GroupsOnlyWhenMoreThanOneFileLoads)
{
    TestSupport::TempDir dir;
    for (const char* name : {"a", "c"}) {
        ASSERT_TRUE(Vantrel::WriteNodeFile(*NamedGeode(name), dir.Prefix() + name + ".osgb", nullptr));
    }
    // An empty list gives null, not an empty group.
    EXPECT_EQ(Vantrel::ReadNodeFiles({}), nullptr);

    osg::ref_ptr<osg::Node> single = Vantrel::ReadNodeFiles({dir.Prefix() + "a.osgb"});
    ASSERT_TRUE(single.valid());
    // asGeode is the telling check here: Geode derives from Group, so asGroup would succeed for
    // the file's own root as well as for a group wrapped around it.
    EXPECT_NE(single->asGeode(), nullptr);
    EXPECT_EQ(single->getName(), "a");

    // The children have to follow the order of the list, c before a, and the missing file between
    // them leaves no gap: two children at indices 0 and 1.
    osg::ref_ptr<osg::Node> both = Vantrel::ReadNodeFiles(
        {dir.Prefix() + "c.osgb", dir.Prefix() + "missing.osgb", dir.Prefix() + "a.osgb"});
    ASSERT_TRUE(both.valid());
    osg::Group* group = both->asGroup();
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->getNumChildren(), 2u);
    EXPECT_EQ(group->getChild(0)->getName(), "c");
    EXPECT_EQ(group->getChild(1)->getName(), "a");

    // A list in which nothing loads ends like an empty one.
    EXPECT_EQ(Vantrel::ReadNodeFiles({dir.Prefix() + "missing.osgb"}), nullptr);
}

TEST(ImageFiles, WriteAndReadBackAPng)
{
    TestSupport::TempDir dir;
    const std::string file = dir.Prefix() + "counting.png";
    ASSERT_TRUE(Vantrel::WriteImageFile(*CountingImage(), file));
    osg::ref_ptr<osg::Image> image = Vantrel::ReadImageFile(file);
    ASSERT_TRUE(image.valid());
    // Size and format come first because the loop below reads 2 * 2 * 4 = 16 bytes. All the bytes
    // differ, so swapped rows or channels would show up as wrong values.
    ASSERT_EQ(image->s(), 2);
    ASSERT_EQ(image->t(), 2);
    ASSERT_EQ(image->getPixelFormat(), static_cast<GLenum>(GL_RGBA));
    for (unsigned i = 0; i < 16; ++i) {
        EXPECT_EQ(image->data()[i], i);
    }
}

TEST(SceneIO, UnknownExtensionOrMissingFileFails)
{
    TestSupport::TempDir dir;
    const std::string unknown = dir.Prefix() + "file.vantrelnoformat";
    EXPECT_FALSE(Vantrel::WriteNodeFile(*NamedGeode("g"), unknown, nullptr));
    EXPECT_FALSE(Vantrel::WriteImageFile(*CountingImage(), unknown));
    // The two writes above have to fail for want of a plugin. Now the file is created by other
    // means, so the reads that follow fail because of its extension and not because it is absent.
    TestSupport::WriteFile(unknown, "not a scene");
    EXPECT_EQ(Vantrel::ReadNodeFile(unknown), nullptr);
    EXPECT_EQ(Vantrel::ReadImageFile(unknown), nullptr);
    EXPECT_EQ(Vantrel::ReadNodeFile(dir.Prefix() + "missing.osgb"), nullptr);
    EXPECT_EQ(Vantrel::ReadImageFile(dir.Prefix() + "missing.png"), nullptr);
}

}  // namespace
