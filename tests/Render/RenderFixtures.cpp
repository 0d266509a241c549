/*
 * Builds small scenes with known colours, reads and compares the pixels of rendered images, and
 * controls which kind of context the renderer uses during a test run. Two file-level constants
 * register a global environment and an event listener with GoogleTest during static
 * initialisation, so no test has to call anything for them. The environment runs once before the
 * first test, and the listener calls ResetRendererHooks before each test. The helpers at the end
 * talk to the X server directly, to destroy a window or count the visible ones.
 */
#include "RenderFixtures.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <osg/Geometry>
#include <osg/Texture2D>
#include <osgViewer/api/X11/GraphicsWindowX11>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/Platform.h"
#include "Render/RendererTesting.h"

// Last: Xlib's macros clash with names in other headers.
#include <GL/glx.h>
#include <X11/Xlib.h>

namespace RenderFixtures {
namespace {

// Mesa loads its driver with the first GLX connection and unloads it when the process ends,
// before the leak checker runs; the checker then finds the driver's process-lifetime
// allocations in a module that is gone and cannot match them to the driver's suppression.
// Loading the driver once up front and marking every loaded library as never to be unloaded
// keeps them all mapped until the check.
int KeepLoaded(dl_phdr_info* info, std::size_t, void*)
{
    // The main program is listed with an empty name and is never unloaded, so it is passed over.
    if (info->dlpi_name != nullptr && *info->dlpi_name != '\0') {
        // RTLD_NOLOAD loads nothing new: it only finds a library already in the process, and
        // RTLD_NODELETE then marks that one to stay. The handle is not needed, as the mark
        // outlives it.
        dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
    // Any other value would end the walk at this library.
    return 0;
}

class KeepGraphicsDriverLoaded : public ::testing::Environment {
public:
    void SetUp() override
    {
        Display* display = XOpenDisplay(nullptr);
        // Without an X server there is no GLX driver to load here, and the tests go on without
        // this step.
        if (display == nullptr) {
            return;
        }
        // Listing the frame-buffer configurations makes GLX pick and load the screen's driver.
        int count = 0;
        GLXFBConfig* configs = glXGetFBConfigs(display, DefaultScreen(display), &count);
        if (configs != nullptr) {
            XFree(configs);
        }
        // This comes before the display is closed, because RTLD_NOLOAD can mark only what is still
        // loaded at this moment.
        dl_iterate_phdr(KeepLoaded, nullptr);
        XCloseDisplay(display);
    }
};

// GoogleTest takes ownership of the environment and deletes it; the constant exists so that the
// registration runs before main.
const ::testing::Environment* const s_keepDriver =
    ::testing::AddGlobalTestEnvironment(new KeepGraphicsDriverLoaded);

// Every test starts with the renderer's hooks as the run has them, whatever the test before set.
class StartWithRunsRendererHooks : public ::testing::EmptyTestEventListener {
public:
    // GoogleTest announces a test before it constructs the fixture, so hooks set in a fixture's
    // constructor, SetUp or body are applied after this reset and stay in force for that test.
    void OnTestStart(const ::testing::TestInfo&) override { ResetRendererHooks(); }
};

// The lambda's value is unused; initialising the constant is what appends the listener, which the
// listener list then owns.
const bool s_startWithRunsHooks = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new StartWithRunsRendererHooks);
    return true;
}();

}  // namespace

int ContextKindUnderTest()
{
    const char* kind = std::getenv("VANTREL_TEST_CONTEXT_KIND");
    if (kind == nullptr) {
        return 0;
    }
    const std::string name(kind);
    // Only the exact texts count: "4", "01" or an empty value gives 0, the same as an unset
    // variable.
    return name == "1" ? 1 : name == "2" ? 2 : name == "3" ? 3 : 0;
}

std::vector<int> ContextKindsAtHand()
{
    // Empty when neither EGL nor a display is at hand, so a loop over the result then runs no
    // turns.
    std::vector<int> kinds;
    if (Platform::HeadlessRenderingAvailable()) {
        kinds.push_back(3);
    }
    if (Platform::DisplayAvailable()) {
        kinds.push_back(1);
        kinds.push_back(2);
    }
    return kinds;
}

std::string ContextKindName(int kind)
{
    // Meant for kinds 1 to 3: every value other than 1 and 2 gives "headless".
    return kind == 1 ? "pixel buffer" : kind == 2 ? "hidden window" : "headless";
}

void ResetRendererHooks()
{
    // The environment variable is read again on each reset rather than remembered from the start
    // of the run.
    Vantrel::Testing::ForceContextKind(ContextKindUnderTest());
    Vantrel::Testing::FailContextCreation(false);
}

std::ostream& operator<<(std::ostream& out, const Rgba& colour)
{
    return out << '(' << colour.r << ", " << colour.g << ", " << colour.b << ", " << colour.a << ')';
}

osg::ref_ptr<osg::Geode> TexturedRectangle(float minX, float minY, float maxX, float maxY, float z,
                                           const Rgba& colour)
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->push_back({minX, minY, z});
    vertices->push_back({maxX, minY, z});
    vertices->push_back({maxX, maxY, z});
    vertices->push_back({minX, maxY, z});
    osg::ref_ptr<osg::Vec2Array> texCoords = new osg::Vec2Array;
    texCoords->push_back({0.0f, 0.0f});
    texCoords->push_back({1.0f, 0.0f});
    texCoords->push_back({1.0f, 1.0f});
    texCoords->push_back({0.0f, 1.0f});

    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices.get());
    geometry->setTexCoordArray(0, texCoords.get());
    geometry->addPrimitiveSet(new osg::DrawArrays(GL_QUADS, 0, 4));

    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    unsigned char* texel = image->data();
    // The channels are expected within 0..255; the cast keeps only the low eight bits, so 300
    // would be stored as 44.
    texel[0] = static_cast<unsigned char>(colour.r);
    texel[1] = static_cast<unsigned char>(colour.g);
    texel[2] = static_cast<unsigned char>(colour.b);
    texel[3] = static_cast<unsigned char>(colour.a);
    osg::ref_ptr<osg::Texture2D> texture = new osg::Texture2D(image.get());
    // A nearest minifying filter also keeps mipmaps out of the lookup, which OSG's default filter
    // would use.
    texture->setFilter(osg::Texture::MIN_FILTER, osg::Texture::NEAREST);
    texture->setFilter(osg::Texture::MAG_FILTER, osg::Texture::NEAREST);
    // Clamping to the edge keeps the texture's border colour out of the samples at coordinates 0
    // and 1.
    texture->setWrap(osg::Texture::WRAP_S, osg::Texture::CLAMP_TO_EDGE);
    texture->setWrap(osg::Texture::WRAP_T, osg::Texture::CLAMP_TO_EDGE);
    geometry->getOrCreateStateSet()->setTextureAttributeAndModes(0, texture.get(), osg::StateAttribute::ON);

    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(geometry.get());
    return geode;
}

Rgba PixelAt(const osg::Image& image, int x, int y)
{
    // The column and row are not checked here, so they must lie inside the image, and the data
    // must be unsigned bytes with at least three channels.
    const unsigned char* pixel = image.data(static_cast<unsigned int>(x), static_cast<unsigned int>(y));
    const bool hasAlpha = image.getPixelFormat() == GL_RGBA;
    // The fourth byte is read only for RGBA; in a three-channel image it would belong to the next
    // pixel, or lie past the end after the last one.
    return {pixel[0], pixel[1], pixel[2], hasAlpha ? pixel[3] : 255};
}

Rgba ToBytes(const osg::Vec4f& colour)
{
    // What the GL stores for a normalised channel: round to nearest.
    auto byte = [](float channel) { return static_cast<int>(std::lround(channel * 255.0f)); };
    return {byte(colour.r()), byte(colour.g()), byte(colour.b()), byte(colour.a())};
}

int CountMismatches(const osg::Image& image, int x0, int y0, int x1, int y1, const Rgba& inside,
                    const Rgba& outside)
{
    // An image without pixels also gives 0, so callers need to check the size before they trust
    // the count.
    int mismatches = 0;
    for (int y = 0; y < image.t(); ++y) {
        for (int x = 0; x < image.s(); ++x) {
            const bool covered = x >= x0 && x <= x1 && y >= y0 && y <= y1;
            if (!(PixelAt(image, x, y) == (covered ? inside : outside))) {
                ++mismatches;
            }
        }
    }
    return mismatches;
}

Vantrel::SRenderToTextureConfig UnitSquareConfig(osg::ref_ptr<osg::Node> scene, bool rgba,
                                                 const osg::Vec4f& clearColor)
{
    Vantrel::SRenderToTextureConfig config;
    config.width = 100;
    config.height = 100;
    config.eye = {0.0, 0.0, 10.0};
    config.center = {0.0, 0.0, 0.0};
    config.up = {0.0, 1.0, 0.0};
    // 2 units over 100 pixels make 0.02 per pixel, so a unit square centred on the axis covers
    // pixels 25 to 74 both ways.
    config.left = -1.0;
    config.right = 1.0;
    config.bottom = -1.0;
    config.top = 1.0;
    config.clearColor = clearColor;
    config.internalFormat = rgba ? GL_RGBA : GL_RGB;
    config.pixelFormat = rgba ? GL_RGBA : GL_RGB;
    config.node = scene;
    return config;
}

bool DestroyNativeWindow(osg::GraphicsContext* context)
{
    // A null context fails the cast too and gives false, as does a window that has no display
    // connection yet.
    auto* window = dynamic_cast<osgViewer::GraphicsWindowX11*>(context);
    if (window == nullptr || window->getDisplay() == nullptr) {
        return false;
    }
    XDestroyWindow(window->getDisplay(), window->getWindow());
    // XDestroyWindow only queues the request; the sync waits until the server has carried it out,
    // so the window is really gone on return. False leaves pending events in the queue.
    XSync(window->getDisplay(), False);
    return true;
}

int ViewableWindows(const std::string& displayName)
{
    // A connection of its own, so the count does not depend on any context the renderer holds.
    Display* display = XOpenDisplay(displayName.c_str());
    if (display == nullptr) {
        return -1;
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    int viewable = 0;
    // Asks for the root window's direct children only, which is what makes the count one of
    // top-level windows. If the query fails, the result is 0, not -1.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
                attributes.map_state == IsViewable) {
                ++viewable;
            }
        }
        XFree(children);
    }
    XCloseDisplay(display);
    return viewable;
}

}  // namespace RenderFixtures
