/*
 * Tests how the SRS and SRSOrigin texts are read from a metadata.xml file. A table of small
 * documents is written to a temporary folder one at a time, and each case checks the return value
 * and both output strings, which start with known old texts. This shows how far a failed read got:
 * the SRS is stored before the origin is looked for, so a failure can leave a new SRS beside the
 * old origin. Two further tests cover paths that are no regular file: nothing at all, a folder, a
 * FIFO and a link to one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <ostream>
#include <string>

#include "DataCompiler/Dataset/MetadataReader.h"
#include "support/TestSupport.h"

namespace {

// Starting values of the two outputs. Finding one of them afterwards shows that the output was not
// written; an empty start could not be told from an empty text that was read.
const char* const kOldSrs = "previous srs";
const char* const kOldOrigin = "previous origin";

struct MetadataCase {
    const char* name;
    const char* xml;
    // Expected return value. False does not mean that both texts are unchanged.
    bool result;
    const char* srs;     // expected srs afterwards
    const char* origin;  // expected srsOrigin afterwards
};

// GoogleTest finds this through the namespace of its argument and prints the case name on a
// failure instead of the bytes of the struct.
void PrintTo(const MetadataCase& c, std::ostream* os) { *os << c.name; }

class ReadModelMetadataCases : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(ReadModelMetadataCases, ReturnsTextsInTheOrderTheyAreWritten)
{
    const MetadataCase& c = GetParam();
    TestSupport::TempDir dir;
    const std::string file = dir.Prefix() + "metadata.xml";
    TestSupport::WriteFile(file, c.xml);
    std::string srs = kOldSrs;
    std::string origin = kOldOrigin;
    EXPECT_EQ(DataCompiler::ReadModelMetadata(srs, origin, file), c.result);
    EXPECT_EQ(srs, c.srs);
    EXPECT_EQ(origin, c.origin);
}

// The cases fall into three kinds of failure. Without a ModelMetadata root or an SRS element in
// it, both texts stay old. An SRS that is empty, or that starts with a comment or an element, is
// stored as an empty text and ends the read, so the origin stays old. Without an SRSOrigin element
// the new SRS is already stored when the read fails. An empty origin, by contrast, is accepted:
// `<SRSOrigin/>` gives true and "". Names match by exact case, and white space in the texts is not
// trimmed.
INSTANTIATE_TEST_SUITE_P(
    Documents, ReadModelMetadataCases,
    ::testing::Values(
        MetadataCase{
            "Complete",
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- dataset -->\n<ModelMetadata version=\"1\">"
            "<SRS>EPSG:4547</SRS><SRSOrigin>500000,3000000,0</SRSOrigin></ModelMetadata>",
            true, "EPSG:4547", "500000,3000000,0"},
        MetadataCase{
            "WhiteSpaceKept",
            "<ModelMetadata><SRS>  EPSG:4547\n</SRS><SRSOrigin>\n 1,2,3 </SRSOrigin></ModelMetadata>", true,
            "  EPSG:4547\n", "\n 1,2,3 "},
        MetadataCase{"ReferencesResolved",
                     "<ModelMetadata><SRS>A&amp;B&#67;</SRS><SRSOrigin>&lt;0&gt;</SRSOrigin></ModelMetadata>",
                     true, "A&BC", "<0>"},
        MetadataCase{
            "CdataCountsAsText",
            "<ModelMetadata><SRS><![CDATA[ENU:30,120]]></SRS><SRSOrigin>0,0,0</SRSOrigin></ModelMetadata>",
            true, "ENU:30,120", "0,0,0"},
        MetadataCase{"EitherOrderAmongOthers",
                     "<ModelMetadata><Other/><SRSOrigin>7,8,9</SRSOrigin><x>1</x><SRS>EPSG:32650</SRS></"
                     "ModelMetadata>",
                     true, "EPSG:32650", "7,8,9"},
        MetadataCase{
            "FirstOfTwoSrs",
            "<ModelMetadata><SRS>first</SRS><SRS>second</SRS><SRSOrigin>o</SRSOrigin></ModelMetadata>", true,
            "first", "o"},
        MetadataCase{"EmptyOriginSelfClosed",
                     "<ModelMetadata><SRS>EPSG:4326</SRS><SRSOrigin/></ModelMetadata>", true, "EPSG:4326",
                     ""},
        MetadataCase{"EmptyOriginWithClosingTag",
                     "<ModelMetadata><SRS>EPSG:4326</SRS><SRSOrigin></SRSOrigin></ModelMetadata>", true,
                     "EPSG:4326", ""},
        MetadataCase{"EmptySrsSelfClosed", "<ModelMetadata><SRS/><SRSOrigin>1</SRSOrigin></ModelMetadata>",
                     false, "", kOldOrigin},
        MetadataCase{"EmptySrsWithClosingTag",
                     "<ModelMetadata><SRS></SRS><SRSOrigin>1</SRSOrigin></ModelMetadata>", false, "",
                     kOldOrigin},
        MetadataCase{"SrsStartingWithComment",
                     "<ModelMetadata><SRS><!-- c -->EPSG:1</SRS><SRSOrigin>1</SRSOrigin></ModelMetadata>",
                     false, "", kOldOrigin},
        MetadataCase{"SrsStartingWithElement",
                     "<ModelMetadata><SRS><code>1</code></SRS><SRSOrigin>1</SRSOrigin></ModelMetadata>",
                     false, "", kOldOrigin},
        MetadataCase{"NoOriginElement", "<ModelMetadata><SRS>EPSG:4326</SRS></ModelMetadata>", false,
                     "EPSG:4326", kOldOrigin},
        MetadataCase{"LowerCaseSrs",
                     "<ModelMetadata><srs>EPSG:4326</srs><SRSOrigin>1</SRSOrigin></ModelMetadata>", false,
                     kOldSrs, kOldOrigin},
        MetadataCase{
            "WrappedRoot",
            "<Root><ModelMetadata><SRS>EPSG:4326</SRS><SRSOrigin>1</SRSOrigin></ModelMetadata></Root>", false,
            kOldSrs, kOldOrigin},
        MetadataCase{"OtherRoot", "<Metadata><SRS>EPSG:4326</SRS></Metadata>", false, kOldSrs, kOldOrigin},
        MetadataCase{"NotXml", "SRS=EPSG:4326\n", false, kOldSrs, kOldOrigin},
        MetadataCase{"EmptyFile", "", false, kOldSrs, kOldOrigin}));

TEST(ReadModelMetadata, MissingFileLeavesBothTexts)
{
    TestSupport::TempDir dir;
    std::string srs = kOldSrs;
    std::string origin = kOldOrigin;
    // Both calls work on the same two strings, so a write by either of them would show in the
    // checks at the end.
    EXPECT_FALSE(DataCompiler::ReadModelMetadata(srs, origin, dir.Prefix() + "metadata.xml"));
    // a folder exists but is no file to parse
    EXPECT_FALSE(DataCompiler::ReadModelMetadata(srs, origin, dir.Prefix()));
    EXPECT_EQ(srs, kOldSrs);
    EXPECT_EQ(origin, kOldOrigin);
}

// A FIFO (or a link to one) is no file to read: opening it for reading would wait for a writer.
TEST(ReadModelMetadata, FifoIsRefusedAtOnce)
{
    TestSupport::TempDir dir;
    const std::string fifo = dir.Prefix() + "metadata.xml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir.Prefix() + "linked.xml";
    std::filesystem::create_symlink(fifo, link);
    // The link is tried as well because its own type is not FIFO: the reader has to judge what the
    // link leads to.
    for (const std::string& path : {fifo, link}) {
        SCOPED_TRACE(path);
        std::string srs = kOldSrs;
        std::string origin = kOldOrigin;
        // Reads on a thread of its own, so that this one can stop waiting. The lambda refers to
        // `srs`, `origin` and `path`, so the read has to end before this pass of the loop does.
        auto read = std::async(std::launch::async,
                               [&] { return DataCompiler::ReadModelMetadata(srs, origin, path); });
        // The 60 seconds are only an upper bound: a read that is refused makes the future ready at
        // once, and the wait ends with it.
        if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Hand the blocked reader a writer and an end of file, so the test ends either way.
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
            // A future from std::async also waits in its destructor, so leaving here with the
            // reader still blocked would hang the test instead of failing it.
            read.wait();
            FAIL() << "the read waited for a writer";
        }
        // get() returns after the other thread is done with the strings, so they can be compared
        // from here on.
        EXPECT_FALSE(read.get());
        EXPECT_EQ(srs, kOldSrs);
        EXPECT_EQ(origin, kOldOrigin);
    }
}

}  // namespace
