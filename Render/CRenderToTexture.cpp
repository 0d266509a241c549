#include "Render/RenderToTexture.h"

#include <mutex>

#include <osg/Camera>
#include <osg/DisplaySettings>
#include <osg/GraphicsContext>
#include <osg/Group>
#include <osg/Program>
#include <osg/Shader>
#include <osg/StateSet>
#include <osg/Uniform>
#include <osgDB/DatabasePager>
#include <osgUtil/RenderStage>
#include <osgUtil/SceneView>
#include <osgViewer/Renderer>
#include <osgViewer/Viewer>

#include "Platform/Platform.h"
#include "Render/RendererTesting.h"

namespace Vantrel {
namespace {

// Context kinds of the shared renderer.
constexpr int kNotProbed = 0;
constexpr int kPixelBuffer = 1;
constexpr int kHiddenWindow = 2;

// Side of the probe's pixel buffer, and of the context when the desktop reports no usable size.
constexpr int kFallbackSide = 1024;
// A desktop side this small or smaller is taken as "unknown": no clamping on that side.
constexpr int kSmallestDesktopSide = 8;

// The process-wide renderer, shared by every CRenderToTexture.
int s_contextKind = kNotProbed;
bool s_initialized = false;
int s_desktopWidth = 0;
int s_desktopHeight = 0;
osg::ref_ptr<osgViewer::Viewer> s_viewer;
osg::ref_ptr<osg::GraphicsContext::Traits> s_traits;
osg::ref_ptr<osg::GraphicsContext> s_graphicsContext;
osg::ref_ptr<osg::Camera> s_camera;
osg::ref_ptr<osg::Image> s_image;
osg::ref_ptr<osg::Group> s_root;
std::mutex s_renderMutex;

// Test hooks: the kind the probe settles on without probing (0 probes for real), and
// rendering contexts that cannot be created.
int s_forcedContextKind = kNotProbed;
bool s_failContextCreation = false;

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

// 1 when the windowing system can create a pixel buffer, else 2. The probe context is
// released without being realized.
int ProbeContextKind(osg::DisplaySettings* settings)
{
    if (s_forcedContextKind != kNotProbed) {
        return s_forcedContextKind;
    }
    osg::ref_ptr<osg::GraphicsContext::Traits> traits = TraitsForRenderScreen(settings);
    traits->width = kFallbackSide;
    traits->height = kFallbackSide;
    traits->pbuffer = true;
    osg::ref_ptr<osg::GraphicsContext> probe = osg::GraphicsContext::createGraphicsContext(traits.get());
    return probe.valid() ? kPixelBuffer : kHiddenWindow;
}

osg::ref_ptr<osg::GraphicsContext> CreateRenderingContext(osg::GraphicsContext::Traits* traits)
{
    if (s_failContextCreation) {
        return {};
    }
    return osg::GraphicsContext::createGraphicsContext(traits);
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

}  // namespace

namespace Testing {

void ForceContextKind(int kind)
{
    s_forcedContextKind = kind;
}

void FailContextCreation(bool fail)
{
    s_failContextCreation = fail;
}

int ContextKind()
{
    return s_contextKind;
}

osg::GraphicsContext* RenderingContext()
{
    return s_graphicsContext.get();
}

}  // namespace Testing

CRenderToTexture::CRenderToTexture()
{
    s_contextKind = kNotProbed;
    s_initialized = false;
    s_desktopWidth = 0;
    s_desktopHeight = 0;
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

void CRenderToTexture::Init()
{
    if (s_initialized) {
        return;
    }
    osg::DisplaySettings* settings = osg::DisplaySettings::instance().get();
    if (settings == nullptr) {
        return;
    }
    // Without a display no context can be made; stop before the windowing system complains.
    if (!Platform::DisplayAvailable()) {
        return;
    }
    if (s_contextKind == kNotProbed) {
        s_contextKind = ProbeContextKind(settings);
    }

    s_viewer = new osgViewer::Viewer;
    s_viewer->setThreadingModel(osgViewer::ViewerBase::SingleThreaded);
    // Keys and close requests never reach a hidden context; nothing may end the viewer.
    s_viewer->setKeyEventSetsDone(0);
    s_viewer->setQuitEventSetsDone(false);
    // A render draws the node as it was handed over: finer levels named by its paged nodes are
    // never read behind the caller's back (such a read would also bypass the scene file check).
    if (osgDB::DatabasePager* pager = s_viewer->getDatabasePager()) {
        pager->setAcceptNewDatabaseRequests(false);
    }

    s_traits = TraitsForRenderScreen(settings);
    const Platform::ScreenSize desktop = Platform::DesktopSize();
    s_desktopWidth = desktop.width;
    s_desktopHeight = desktop.height;

    s_traits->x = 0;
    s_traits->y = 0;
    s_traits->width = s_desktopWidth > kSmallestDesktopSide ? s_desktopWidth : kFallbackSide;
    s_traits->height = s_desktopHeight > kSmallestDesktopSide ? s_desktopHeight : kFallbackSide;
    // The alpha channel is read back: cleared pixels keep the clear alpha, drawn ones the texture's.
    s_traits->alpha = 8;
    s_traits->pbuffer = s_contextKind == kPixelBuffer;
    s_traits->windowDecoration = false;
    s_traits->doubleBuffer = s_contextKind == kHiddenWindow;
    s_traits->sharedContext = nullptr;

    s_graphicsContext = CreateRenderingContext(s_traits.get());
    if (!s_graphicsContext.valid()) {
        return;
    }

    s_camera = s_viewer->getCamera();
    if (!s_camera.valid()) {
        return;
    }
    s_camera->setGraphicsContext(s_graphicsContext.get());
    s_camera->setViewport(0, 0, s_desktopWidth, s_desktopHeight);
    const GLenum buffer = s_graphicsContext->getTraits()->doubleBuffer ? GL_BACK : GL_FRONT;
    s_camera->setDrawBuffer(buffer);
    s_camera->setReadBuffer(buffer);
    s_camera->setClearMask(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    // A hidden X window has no pixels of its own to read back; draw into an offscreen buffer.
    if (s_contextKind == kHiddenWindow) {
        s_camera->setRenderTargetImplementation(osg::Camera::FRAME_BUFFER_OBJECT);
    }

    s_image = new osg::Image;
    ResetImage(*s_image, m_config.width, m_config.height, m_config.internalFormat, m_config.pixelFormat);
    s_camera->attach(osg::Camera::COLOR_BUFFER, s_image.get());

    s_root = new osg::Group;
    s_root->setStateSet(CreateRootState().get());

    s_viewer->setSceneData(s_root.get());
    s_viewer->realize();

    if (s_contextKind == kHiddenWindow) {
        if (Platform::IsPlatformWindow(s_graphicsContext.get())) {
            Platform::HideWindow(s_graphicsContext.get());
            s_initialized = true;
        }
    } else if (s_contextKind == kPixelBuffer) {
        s_initialized = true;
    }
}

void CRenderToTexture::ReInit()
{
    if (s_contextKind != kHiddenWindow || !Platform::IsPlatformWindow(s_graphicsContext.get()) ||
        Platform::WindowExists(s_graphicsContext.get())) {
        return;
    }
    s_graphicsContext = CreateRenderingContext(s_traits.get());
    // A viewer realized without a context makes a window of its own across the whole screen;
    // the renderer counts as not initialised instead, and the next render builds it afresh.
    if (!s_graphicsContext.valid()) {
        s_initialized = false;
        return;
    }
    s_camera->setGraphicsContext(s_graphicsContext.get());
    s_viewer->realize();
    if (Platform::IsPlatformWindow(s_graphicsContext.get())) {
        Platform::HideWindow(s_graphicsContext.get());
    }
}

bool CRenderToTexture::Valid()
{
    // After Destruct the flag may still be set while the viewer is gone: rebuild instead of
    // drawing through the released viewer.
    if (s_initialized && !s_viewer.valid()) {
        s_initialized = false;
    }
    if (s_initialized) {
        ReInit();
        return s_initialized;
    }
    Init();
    return s_initialized;
}

void CRenderToTexture::Frame()
{
    if (Valid()) {
        s_viewer->frame();
    }
}

void CRenderToTexture::SetRenderConfig(const SRenderToTextureConfig& config)
{
    if (!Valid()) {
        return;
    }
    m_config = config;
    s_camera->setClearColor(config.clearColor);

    // The view volume stays as configured, so a clamped image shows the same region.
    if (m_config.width > s_desktopWidth && s_desktopWidth > kSmallestDesktopSide) {
        m_config.width = s_desktopWidth;
    }
    if (m_config.height > s_desktopHeight && s_desktopHeight > kSmallestDesktopSide) {
        m_config.height = s_desktopHeight;
    }
    // A negative size (an unsigned request beyond the int range lands here) draws nothing.
    const int width = m_config.width > 0 ? m_config.width : 0;
    const int height = m_config.height > 0 ? m_config.height : 0;
    s_camera->setViewport(0, 0, width, height);
    ResetImage(*s_image, width, height, m_config.internalFormat, m_config.pixelFormat);
    RequireCameraSetUp(*s_camera);

    s_camera->setViewMatrixAsLookAt(m_config.eye, m_config.center, m_config.up);
    if (m_config.projection == 0) {
        s_camera->setProjectionMatrixAsOrtho(m_config.left, m_config.right, m_config.bottom, m_config.top,
                                             m_config.zNear, m_config.zFar);
    } else if (m_config.projection == 1) {
        s_camera->setProjectionMatrixAsPerspective(m_config.fovy, m_config.aspectRatio, m_config.zNear,
                                                   m_config.zFar);
    }

    if (config.node.valid()) {
        s_root->removeChildren(0, s_root->getNumChildren());
        osg::ref_ptr<osg::Object> copy = config.node->clone(osg::CopyOp::DEEP_COPY_ALL);
        m_config.node = AsSceneGroup(copy.get());
        if (m_config.node.valid()) {
            s_root->addChild(m_config.node.get());
        }
    }
}

osg::ref_ptr<osg::Image> CRenderToTexture::GetRenderResult(SRenderToTextureConfig& config)
{
    std::lock_guard<std::mutex> lock(s_renderMutex);
    SetRenderConfig(config);
    config = m_config;
    // An empty viewport has nothing to draw (and an offscreen buffer of no size cannot be made).
    if (m_config.width > 0 && m_config.height > 0) {
        Frame();
    }
    if (!s_initialized || !HasPixels(s_image.get())) {
        return {};
    }
    osg::ref_ptr<osg::Object> copy = s_image->clone(osg::CopyOp::DEEP_COPY_ALL);
    return dynamic_cast<osg::Image*>(copy.get());
}

void CRenderToTexture::Destruct()
{
    if (!s_viewer.valid()) {
        return;
    }
    s_viewer->stopThreading();
    osg::GraphicsContext* context = s_viewer->getCamera()->getGraphicsContext();
    if (context != nullptr) {
        context->close(true);
    }
    s_viewer = nullptr;
}

}  // namespace Vantrel
