#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <osg/Camera>
#include <osg/DisplaySettings>
#include <osg/GraphicsContext>
#include <osg/Group>
#include <osg/Program>
#include <osg/Shader>
#include <osg/StateSet>
#include <osg/Texture2D>
#include <osg/Uniform>
#include <osgDB/DatabasePager>
#include <osgUtil/RenderStage>
#include <osgUtil/SceneView>
#include <osgViewer/Renderer>
#include <osgViewer/Viewer>

#include "Platform/Platform.h"
#include "Render/ContextRenderer.h"
#include "Render/RenderToTexture.h"
#include "Render/RendererTesting.h"

namespace Vantrel {
namespace {

// Context kinds of the shared renderer.
constexpr int kNotProbed = 0;
constexpr int kPixelBuffer = 1;
constexpr int kHiddenWindow = 2;
// A context of the headless platform (no window system), drawing into a frame buffer object.
constexpr int kHeadless = 3;

// Side of the probe's pixel buffer, and of the context when the desktop reports no usable size.
constexpr int kFallbackSide = 1024;
// The colour a viewer's camera clears to until told otherwise (osgViewer::View's default).
const osg::Vec4f kViewerClearColour(0.2f, 0.2f, 0.4f, 1.0f);

// A desktop side this small or smaller is taken as "unknown": no clamping on that side.
constexpr int kSmallestDesktopSide = 8;

// What one piece of a tile may cost a renderer: the frame buffer's colour and depth, the read-back
// and the caller's copy of it, 4 bytes a pixel each; 32 MiB, about a full-HD screen's worth.
constexpr double kPieceBytes = 32.0 * 1024 * 1024;
constexpr double kRenderBytesPerPixel = 16.0;

}  // namespace

// One viewer drawing into one rendering context, with the image its frames are read back into.
struct RenderMachinery {
    int contextKind = kNotProbed;
    bool initialized = false;
    // Whether the current context has drawn its first frame (see DrawAndReadBack).
    bool framed = false;
    int desktopWidth = 0;
    int desktopHeight = 0;
    // Which of the graphics driver's rasterisers a headless context draws through.
    unsigned int rasteriser = 0;
    osg::ref_ptr<osgViewer::Viewer> viewer;
    osg::ref_ptr<osg::GraphicsContext::Traits> traits;
    osg::ref_ptr<osg::GraphicsContext> graphicsContext;
    osg::ref_ptr<osg::Camera> camera;
    osg::ref_ptr<osg::Image> image;
    // Receives the second colour buffer of renders that draw two.
    osg::ref_ptr<osg::Image> secondImage;
    // Colour buffers the camera draws into and reads back now: 1 or 2.
    int colourBuffers = 1;
    // What the camera's offscreen buffer was last set up for. A render that fits in it draws into
    // its corner through a smaller viewport (the same pixels as a buffer of its own size) instead
    // of having the driver free the buffer and make a new one for every piece of a tile: that
    // churn of large blocks left most of the freed memory stranded in the allocator's arenas.
    struct SetUp {
        int width = -1;
        int height = -1;
        int internalFormat = 0;
        unsigned int pixelFormat = 0;
        int colourBuffers = 0;
        bool Holds(const SetUp& other) const
        {
            return width >= other.width && height >= other.height && internalFormat == other.internalFormat &&
                   pixelFormat == other.pixelFormat && colourBuffers == other.colourBuffers;
        }
    } setUp;
    osg::ref_ptr<osg::Group> root;
};

namespace {

// The process-wide renderer, shared by every CRenderToTexture, serialised by its lock.
RenderMachinery s_shared;
std::mutex s_renderMutex;

// Rendering contexts are created one at a time, whichever renderer asks.
std::mutex s_contextCreationMutex;

// Test hooks: the kind the probe settles on without probing (0 probes for real), and
// rendering contexts that cannot be created.
int s_forcedContextKind = kNotProbed;
bool s_failContextCreation = false;
// Renders left that clear to the viewer's default colour instead of the configured one.
std::atomic<int> s_rendersWithDefaultClear{0};

// Draws the scene unlit in the colours (alpha included) of its unit-0 textures.
const char* const kTextureVertexShader = R"(
varying vec2 uv;
void main()
{
    gl_Position = ftransform();
    uv = gl_MultiTexCoord0.xy;
}
)";

const char* const kTextureFragmentShader = R"(
uniform sampler2D texture;
varying vec2 uv;
void main()
{
    gl_FragColor = texture2D(texture, uv);
}
)";

// Traits taken from the display settings, pointing at the screen named by DISPLAY
// (the traits' own default is display :0, whatever DISPLAY says).
osg::ref_ptr<osg::GraphicsContext::Traits> TraitsForRenderScreen(osg::DisplaySettings* settings)
{
    osg::ref_ptr<osg::GraphicsContext::Traits> traits = new osg::GraphicsContext::Traits(settings);
    traits->readDISPLAY();
    traits->setUndefinedScreenDetailsToDefaultScreen();
    return traits;
}

// The kind a build settles on without probing the display: the forced one, or the headless
// kind when that platform is chosen; kNotProbed when the display must be probed.
int UnprobedContextKind()
{
    if (s_forcedContextKind != kNotProbed) {
        return s_forcedContextKind;
    }
    return Platform::ChosenRenderPlatform() == Platform::ERenderPlatform::Headless ? kHeadless : kNotProbed;
}

// Whether contexts of `kind` can be had at all; asked before any is created, so that a missing
// display or driver fails quietly instead of through the windowing system's complaints.
bool ContextKindAvailable(int kind)
{
    return kind == kHeadless ? Platform::HeadlessRenderingAvailable() : Platform::DisplayAvailable();
}

// 1 when the windowing system can create a pixel buffer, else 2. The probe context is
// released without being realized.
int ProbeContextKind(osg::DisplaySettings* settings)
{
    osg::ref_ptr<osg::GraphicsContext::Traits> traits = TraitsForRenderScreen(settings);
    traits->width = kFallbackSide;
    traits->height = kFallbackSide;
    traits->pbuffer = true;
    osg::ref_ptr<osg::GraphicsContext> probe = osg::GraphicsContext::createGraphicsContext(traits.get());
    return probe.valid() ? kPixelBuffer : kHiddenWindow;
}

osg::ref_ptr<osg::GraphicsContext> CreateRenderingContext(int kind, osg::GraphicsContext::Traits* traits,
                                                          unsigned int rasteriser)
{
    if (s_failContextCreation) {
        return {};
    }
    if (kind == kHeadless) {
        return Platform::CreateHeadlessContext(rasteriser);
    }
    return osg::GraphicsContext::createGraphicsContext(traits);
}

// The largest image one render gives: the desktop's size for contexts of the display (its pixel
// buffer is that large, and a hidden window draws no more), the context's limits for headless ones.
Platform::ScreenSize RenderSurfaceSize(int kind)
{
    return kind == kHeadless ? Platform::HeadlessRenderLimit() : Platform::DesktopSize();
}

osg::ref_ptr<osg::Texture2D> AbsentTexture()
{
    osg::ref_ptr<osg::Image> black = new osg::Image;
    black->allocateImage(1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    const unsigned char opaqueBlack[4] = {0, 0, 0, 255};
    std::memcpy(black->data(), opaqueBlack, sizeof opaqueBlack);
    osg::ref_ptr<osg::Texture2D> texture = new osg::Texture2D(black.get());
    texture->setFilter(osg::Texture::MIN_FILTER, osg::Texture::NEAREST);
    texture->setFilter(osg::Texture::MAG_FILTER, osg::Texture::NEAREST);
    return texture;
}

osg::ref_ptr<osg::StateSet> CreateRootState()
{
    osg::ref_ptr<osg::StateSet> state = new osg::StateSet;
    state->setMode(GL_BLEND, osg::StateAttribute::OFF | osg::StateAttribute::OVERRIDE);
    state->setMode(GL_LIGHTING, osg::StateAttribute::OFF | osg::StateAttribute::OVERRIDE);

    osg::ref_ptr<osg::Program> program = new osg::Program;
    program->addShader(new osg::Shader(osg::Shader::VERTEX, kTextureVertexShader));
    program->addShader(new osg::Shader(osg::Shader::FRAGMENT, kTextureFragmentShader));
    state->setAttributeAndModes(program.get(), osg::StateAttribute::ON);
    state->addUniform(new osg::Uniform("texture", 0), osg::StateAttribute::ON);
    // Geometry without a texture of its own samples this one, opaque black as an absent texture
    // reads in GL, instead of whatever texture an earlier drawable or frame left bound to unit 0.
    state->setTextureAttributeAndModes(0, AbsentTexture().get(), osg::StateAttribute::ON);
    return state;
}

// Sizes the read-back image without pixels; the next frame's read-back fills it.
void ResetImage(osg::Image& image, int width, int height, int internalFormat, unsigned int pixelFormat)
{
    image.setImage(width, height, 1, internalFormat, pixelFormat, GL_UNSIGNED_BYTE, nullptr,
                   osg::Image::USE_NEW_DELETE, 1, 0);
}

// The scene slot takes groups of nodes. A Geode holds drawables, not nodes, and counts as a
// leaf here although OpenSceneGraph derives it from Group.
osg::Group* AsSceneGroup(osg::Object* object)
{
    osg::Node* node = object != nullptr ? object->asNode() : nullptr;
    if (node == nullptr || node->asGeode() != nullptr) {
        return nullptr;
    }
    return node->asGroup();
}

// The offscreen buffer's size and the read-back format are fixed when the camera's render
// stage is set up; re-attaching the image does not redo that for a viewer's main camera.
void RequireCameraSetUp(osg::Camera& camera)
{
    auto* renderer = dynamic_cast<osgViewer::Renderer*>(camera.getRenderer());
    if (renderer == nullptr) {
        return;
    }
    for (unsigned int i = 0; i < 2; ++i) {
        osgUtil::SceneView* sceneView = renderer->getSceneView(i);
        if (sceneView != nullptr && sceneView->getRenderStage() != nullptr) {
            sceneView->getRenderStage()->setCameraRequiresSetUp(true);
        }
    }
}

bool HasPixels(const osg::Image* image)
{
    return image != nullptr && image->s() != 0 && image->t() != 0 && image->r() != 0 &&
           image->data() != nullptr && image->getDataType() != 0;
}

// Puts the scene of `config` into the root: a deep copy when `copyScene` (the caller may change
// its node afterwards), else the node itself. Returns the node now shown, null when the
// configuration's node is not a group.
osg::ref_ptr<osg::Node> ShowScene(RenderMachinery& m, const SRenderToTextureConfig& config, bool copyScene)
{
    m.root->removeChildren(0, m.root->getNumChildren());
    osg::ref_ptr<osg::Object> scene = copyScene ? config.node->clone(osg::CopyOp::DEEP_COPY_ALL)
                                                : static_cast<osg::Object*>(config.node.get());
    osg::ref_ptr<osg::Node> shown = AsSceneGroup(scene.get());
    if (shown.valid()) {
        m.root->addChild(shown.get());
    }
    return shown;
}

// Attaches the read-back images for `colourBuffers` colour buffers, as numbered attachments
// when there are two so that the fragment outputs 0 and 1 land in them.
void AttachColourBuffers(RenderMachinery& m, int colourBuffers)
{
    if (colourBuffers == m.colourBuffers) {
        return;
    }
    if (colourBuffers > 1) {
        if (!m.secondImage.valid()) {
            m.secondImage = new osg::Image;
        }
        m.camera->detach(osg::Camera::COLOR_BUFFER);
        m.camera->attach(osg::Camera::COLOR_BUFFER0, m.image.get());
        m.camera->attach(osg::Camera::COLOR_BUFFER1, m.secondImage.get());
    } else {
        m.camera->detach(osg::Camera::COLOR_BUFFER0);
        m.camera->detach(osg::Camera::COLOR_BUFFER1);
        m.camera->attach(osg::Camera::COLOR_BUFFER, m.image.get());
    }
    m.colourBuffers = colourBuffers;
}

void InitMachinery(RenderMachinery& m, const SRenderToTextureConfig& current)
{
    if (m.initialized) {
        return;
    }
    osg::DisplaySettings* settings = osg::DisplaySettings::instance().get();
    if (settings == nullptr) {
        return;
    }
    const int settled = m.contextKind != kNotProbed ? m.contextKind : UnprobedContextKind();
    if (!ContextKindAvailable(settled)) {
        return;
    }
    std::lock_guard<std::mutex> creating(s_contextCreationMutex);
    if (m.contextKind == kNotProbed) {
        m.contextKind = settled != kNotProbed ? settled : ProbeContextKind(settings);
    }

    m.viewer = new osgViewer::Viewer;
    m.viewer->setThreadingModel(osgViewer::ViewerBase::SingleThreaded);
    // Keys and close requests never reach a hidden context; nothing may end the viewer.
    m.viewer->setKeyEventSetsDone(0);
    m.viewer->setQuitEventSetsDone(false);
    // A render draws the node as it was handed over, one frame of a scene already loaded: finer
    // levels named by its paged nodes are never read behind the caller's back (such a read would
    // also bypass the scene file check, and run on pager threads that outlive the viewer).
    m.viewer->setDatabasePager(nullptr);

    m.traits = TraitsForRenderScreen(settings);
    const Platform::ScreenSize desktop = RenderSurfaceSize(m.contextKind);
    m.desktopWidth = desktop.width;
    m.desktopHeight = desktop.height;

    m.traits->x = 0;
    m.traits->y = 0;
    m.traits->width = m.desktopWidth > kSmallestDesktopSide ? m.desktopWidth : kFallbackSide;
    m.traits->height = m.desktopHeight > kSmallestDesktopSide ? m.desktopHeight : kFallbackSide;
    // The alpha channel is read back: cleared pixels keep the clear alpha, drawn ones the texture's.
    m.traits->alpha = 8;
    m.traits->pbuffer = m.contextKind == kPixelBuffer;
    m.traits->windowDecoration = false;
    m.traits->doubleBuffer = m.contextKind == kHiddenWindow;
    m.traits->sharedContext = nullptr;

    m.graphicsContext = CreateRenderingContext(m.contextKind, m.traits.get(), m.rasteriser);
    if (!m.graphicsContext.valid()) {
        return;
    }

    m.camera = m.viewer->getCamera();
    if (!m.camera.valid()) {
        return;
    }
    m.camera->setGraphicsContext(m.graphicsContext.get());
    m.camera->setViewport(0, 0, m.desktopWidth, m.desktopHeight);
    const GLenum buffer = m.graphicsContext->getTraits()->doubleBuffer ? GL_BACK : GL_FRONT;
    m.camera->setDrawBuffer(buffer);
    m.camera->setReadBuffer(buffer);
    m.camera->setClearMask(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    // Every context kind draws into an offscreen buffer: a hidden X window has no pixels of its own
    // to read back, a headless context has no frame buffer at all, and a pixel buffer's own frame
    // buffer is stored upside down, which Mesa draws with a flipped viewport that rounds a few
    // texels and heights differently. So X and EGL give the same pixels, and two colour
    // attachments are there whenever they are asked for.
    m.camera->setRenderTargetImplementation(osg::Camera::FRAME_BUFFER_OBJECT);

    m.image = new osg::Image;
    ResetImage(*m.image, current.width, current.height, current.internalFormat, current.pixelFormat);
    m.camera->attach(osg::Camera::COLOR_BUFFER, m.image.get());
    m.secondImage = nullptr;
    m.colourBuffers = 1;
    m.setUp = {};

    m.root = new osg::Group;
    m.root->setStateSet(CreateRootState().get());

    m.viewer->setSceneData(m.root.get());
    m.viewer->realize();
    m.framed = false;
    if (m.contextKind != kHeadless) {
        Platform::QuietenRecoveredDisplayErrors();
    }

    if (m.contextKind == kHiddenWindow) {
        if (Platform::IsPlatformWindow(m.graphicsContext.get())) {
            Platform::HideWindow(m.graphicsContext.get());
            m.initialized = true;
        }
    } else if (m.contextKind == kPixelBuffer || m.contextKind == kHeadless) {
        m.initialized = true;
    }
}

void ReInitMachinery(RenderMachinery& m)
{
    if (m.contextKind != kHiddenWindow || !Platform::IsPlatformWindow(m.graphicsContext.get()) ||
        Platform::WindowExists(m.graphicsContext.get())) {
        return;
    }
    std::lock_guard<std::mutex> creating(s_contextCreationMutex);
    m.graphicsContext = CreateRenderingContext(m.contextKind, m.traits.get(), m.rasteriser);
    // A viewer realized without a context makes a window of its own across the whole screen;
    // the renderer counts as not initialised instead, and the next render builds it afresh.
    if (!m.graphicsContext.valid()) {
        m.initialized = false;
        return;
    }
    m.camera->setGraphicsContext(m.graphicsContext.get());
    m.setUp = {};
    m.viewer->realize();
    m.framed = false;
    Platform::QuietenRecoveredDisplayErrors();
    if (Platform::IsPlatformWindow(m.graphicsContext.get())) {
        Platform::HideWindow(m.graphicsContext.get());
    }
}

bool MachineryValid(RenderMachinery& m, const SRenderToTextureConfig& current)
{
    // After Destruct the flag may still be set while the viewer is gone: rebuild instead of
    // drawing through the released viewer.
    if (m.initialized && !m.viewer.valid()) {
        m.initialized = false;
    }
    if (m.initialized) {
        ReInitMachinery(m);
        return m.initialized;
    }
    InitMachinery(m, current);
    return m.initialized;
}

// Applies `config` to the camera, image and root for `colourBuffers` colour buffers; `applied`
// receives the configuration as applied (sizes clamped to the desktop, the node shown).
void ApplyConfig(RenderMachinery& m, const SRenderToTextureConfig& config, SRenderToTextureConfig& applied,
                 bool copyScene, int colourBuffers = 1)
{
    if (!MachineryValid(m, applied)) {
        return;
    }
    applied = config;
    const bool loseClearColour =
        s_rendersWithDefaultClear.load() > 0 && s_rendersWithDefaultClear.fetch_sub(1) > 0;
    m.camera->setClearColor(loseClearColour ? kViewerClearColour : config.clearColor);

    // The view volume stays as configured, so a clamped image shows the same region.
    if (applied.width > m.desktopWidth && m.desktopWidth > kSmallestDesktopSide) {
        applied.width = m.desktopWidth;
    }
    if (applied.height > m.desktopHeight && m.desktopHeight > kSmallestDesktopSide) {
        applied.height = m.desktopHeight;
    }
    // A negative size (an unsigned request beyond the int range lands here) draws nothing.
    const int width = applied.width > 0 ? applied.width : 0;
    const int height = applied.height > 0 ? applied.height : 0;
    m.camera->setViewport(0, 0, width, height);
    AttachColourBuffers(m, colourBuffers);
    ResetImage(*m.image, width, height, applied.internalFormat, applied.pixelFormat);
    if (colourBuffers > 1) {
        ResetImage(*m.secondImage, width, height, applied.internalFormat, applied.pixelFormat);
    }
    const RenderMachinery::SetUp wanted{width, height, applied.internalFormat, applied.pixelFormat,
                                        colourBuffers};
    if (!m.setUp.Holds(wanted)) {
        RequireCameraSetUp(*m.camera);
        m.setUp = wanted;
    }

    m.camera->setViewMatrixAsLookAt(applied.eye, applied.center, applied.up);
    if (applied.projection == 0) {
        m.camera->setProjectionMatrixAsOrtho(applied.left, applied.right, applied.bottom, applied.top,
                                             applied.zNear, applied.zFar);
    } else if (applied.projection == 1) {
        m.camera->setProjectionMatrixAsPerspective(applied.fovy, applied.aspectRatio, applied.zNear,
                                                   applied.zFar);
    }

    if (config.node.valid()) {
        applied.node = ShowScene(m, config, copyScene);
    }
}

// Draws one frame of `applied`, read back into the attached images.
void DrawFrame(RenderMachinery& m, const SRenderToTextureConfig& applied)
{
    // An empty viewport has nothing to draw (and an offscreen buffer of no size cannot be made).
    if (applied.width > 0 && applied.height > 0 && MachineryValid(m, applied)) {
        if (m.framed) {
            m.viewer->frame();
        } else {
            // A context's first frame fills OpenSceneGraph's process-wide tables of GL extensions
            // and compiles its programs; with renderers side by side, that runs one at a time
            // like the creation of their contexts.
            std::lock_guard<std::mutex> first(s_contextCreationMutex);
            m.viewer->frame();
            m.framed = true;
        }
    }
}

// The pixels of a read-back image handed over to an image of their own, or null when the renderer
// or the read-back failed. The read-back image is left without pixels, so the next frame reads
// into a buffer of its own: nothing is copied, and no frame's pixels outlive their holder.
osg::ref_ptr<osg::Image> TakeReadBack(const RenderMachinery& m, osg::Image* image)
{
    if (!m.initialized || !HasPixels(image)) {
        return {};
    }
    if (image->getAllocationMode() != osg::Image::USE_NEW_DELETE) {
        osg::ref_ptr<osg::Object> copy = image->clone(osg::CopyOp::DEEP_COPY_ALL);
        return dynamic_cast<osg::Image*>(copy.get());
    }
    osg::ref_ptr<osg::Image> taken = new osg::Image;
    taken->setImage(image->s(), image->t(), image->r(), image->getInternalTextureFormat(),
                    image->getPixelFormat(), image->getDataType(), image->data(), osg::Image::USE_NEW_DELETE,
                    image->getPacking(), image->getRowLength());
    taken->setOrigin(image->getOrigin());
    taken->setPixelAspectRatio(image->getPixelAspectRatio());
    // The taken image owns the pixels now: the read-back image lets go of them without freeing.
    image->setAllocationMode(osg::Image::NO_DELETE);
    ResetImage(*image, image->s(), image->t(), image->getInternalTextureFormat(), image->getPixelFormat());
    return taken;
}

// Draws one frame of `applied` and returns what was read back, or null.
osg::ref_ptr<osg::Image> DrawAndReadBack(RenderMachinery& m, const SRenderToTextureConfig& applied)
{
    DrawFrame(m, applied);
    return TakeReadBack(m, m.image.get());
}

void CloseMachinery(RenderMachinery& m)
{
    if (!m.viewer.valid()) {
        return;
    }
    m.viewer->stopThreading();
    osg::GraphicsContext* context = m.viewer->getCamera()->getGraphicsContext();
    if (context != nullptr) {
        context->close(true);
    }
    m.viewer = nullptr;
}

}  // namespace

namespace Testing {

void ForceContextKind(int kind) { s_forcedContextKind = kind; }

void FailContextCreation(bool fail) { s_failContextCreation = fail; }

void ClearWithViewerDefault(int renders) { s_rendersWithDefaultClear = renders; }

int ContextKind() { return s_shared.contextKind; }

osg::GraphicsContext* RenderingContext() { return s_shared.graphicsContext.get(); }

}  // namespace Testing

CRenderToTexture::CRenderToTexture()
{
    s_shared.contextKind = kNotProbed;
    s_shared.initialized = false;
    s_shared.desktopWidth = 0;
    s_shared.desktopHeight = 0;
}

CRenderToTexture::CRenderToTexture(const CRenderToTexture& other) : m_config(other.m_config) {}

// Moving copies: the other object keeps its configuration.
CRenderToTexture::CRenderToTexture(CRenderToTexture&& other) : m_config(other.m_config) {}

CRenderToTexture::~CRenderToTexture() = default;

CRenderToTexture& CRenderToTexture::operator=(const CRenderToTexture& other)
{
    m_config = other.m_config;
    return *this;
}

CRenderToTexture& CRenderToTexture::operator=(CRenderToTexture&& other)
{
    m_config = other.m_config;
    return *this;
}

// Every entry that may make the context current or draw keeps the caller's processors: the driver
// may pin the thread to one processor as it makes a context current or draws.
void CRenderToTexture::Init()
{
    const Platform::CKeepThreadProcessors processors;
    InitMachinery(s_shared, m_config);
}

void CRenderToTexture::ReInit()
{
    const Platform::CKeepThreadProcessors processors;
    ReInitMachinery(s_shared);
}

bool CRenderToTexture::Valid()
{
    const Platform::CKeepThreadProcessors processors;
    return MachineryValid(s_shared, m_config);
}

void CRenderToTexture::Frame()
{
    const Platform::CKeepThreadProcessors processors;
    if (Valid()) {
        s_shared.viewer->frame();
    }
}

void CRenderToTexture::SetRenderConfig(const SRenderToTextureConfig& config)
{
    const Platform::CKeepThreadProcessors processors;
    // The renderer shows a deep copy: the caller keeps its node to itself.
    ApplyConfig(s_shared, config, m_config, true);
}

osg::ref_ptr<osg::Image> CRenderToTexture::GetRenderResult(SRenderToTextureConfig& config)
{
    const Platform::CKeepThreadProcessors processors;
    std::lock_guard<std::mutex> lock(s_renderMutex);
    SetRenderConfig(config);
    config = m_config;
    return DrawAndReadBack(s_shared, m_config);
}

void CRenderToTexture::Destruct() { CloseMachinery(s_shared); }

Platform::ScreenSize RenderPieceLimit()
{
    const int kind = UnprobedContextKind();
    if (kind != kHeadless) {
        return Platform::DesktopSize();
    }
    const Platform::ScreenSize limit = Platform::HeadlessRenderLimit();
    const int budgetSide = static_cast<int>(std::sqrt(kPieceBytes / kRenderBytesPerPixel));
    return {std::min(limit.width, budgetSide), std::min(limit.height, budgetSide)};
}

ContextRenderer::ContextRenderer(unsigned int rasteriser) : m_machinery(std::make_unique<RenderMachinery>())
{
    m_machinery->rasteriser = rasteriser;
}

ContextRenderer::~ContextRenderer()
{
    m_applied.node = nullptr;
    if (m_machinery->root.valid()) {
        m_machinery->root->removeChildren(0, m_machinery->root->getNumChildren());
    }
    // Closing a context releases its GL objects and its windowing-system connection: one at a
    // time with the other renderers' creations and first frames.
    std::lock_guard<std::mutex> closing(s_contextCreationMutex);
    CloseMachinery(*m_machinery);
}

osg::ref_ptr<osg::Image> ContextRenderer::GetRenderResult(SRenderToTextureConfig& config)
{
    const Platform::CKeepThreadProcessors processors;
    ApplyConfig(*m_machinery, config, m_applied, false);
    config = m_applied;
    return DrawAndReadBack(*m_machinery, m_applied);
}

SRenderedOutputs ContextRenderer::GetRenderResults(SRenderToTextureConfig& config)
{
    const Platform::CKeepThreadProcessors processors;
    if (!MachineryValid(*m_machinery, m_applied)) {
        config = m_applied;
        return {};
    }
    ApplyConfig(*m_machinery, config, m_applied, false, 2);
    config = m_applied;
    SRenderedOutputs outputs;
    // A renderer that did not come up applied nothing: no frame, and no second buffer to read.
    if (m_machinery->colourBuffers < 2) {
        return outputs;
    }
    DrawFrame(*m_machinery, m_applied);
    outputs.first = TakeReadBack(*m_machinery, m_machinery->image.get());
    outputs.second = TakeReadBack(*m_machinery, m_machinery->secondImage.get());
    if (!outputs.first.valid() || !outputs.second.valid()) {
        return {};
    }
    return outputs;
}

}  // namespace Vantrel
