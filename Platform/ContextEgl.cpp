#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <osg/GL>
#include <osg/GraphicsContext>
#include <osg/State>
#include <string>

#include "Platform/Platform.h"

namespace Platform {
namespace {

// GL limits asked of a fresh context (from glext.h, which osg/GL need not include).
constexpr GLenum kMaxRenderbufferSize = 0x84E8;
constexpr GLenum kMaxViewportDims = 0x0D3A;

bool HasExtension(const char* extensions, const char* name)
{
    if (extensions == nullptr) {
        return false;
    }
    const std::size_t length = std::strlen(name);
    for (const char* at = std::strstr(extensions, name); at != nullptr; at = std::strstr(at + length, name)) {
        const bool startsWord = at == extensions || at[-1] == ' ';
        const bool endsWord = at[length] == ' ' || at[length] == '\0';
        if (startsWord && endsWord) {
            return true;
        }
    }
    return false;
}

// The process's one EGL display, opened at the first need and kept to the end: contexts of
// every renderer and thread come from it, and terminating it would pull them from under those.
struct HeadlessDisplay {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;  // EGL_NO_CONFIG_KHR where the display takes contexts without one
    std::string problem;         // why there is no display, when there is none
    ScreenSize limit;
};

// Mesa's surfaceless platform needs no GPU device node nor window system; the device
// platform is the next best where a driver offers devices instead.
EGLDisplay OpenPlatformDisplay(const char* clientExtensions, EGLDisplay other)
{
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay == nullptr) {
        return EGL_NO_DISPLAY;
    }
    if (HasExtension(clientExtensions, "EGL_MESA_platform_surfaceless")) {
        EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display != EGL_NO_DISPLAY && display != other &&
            eglInitialize(display, nullptr, nullptr) == EGL_TRUE) {
            return display;
        }
    }
    auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    if (!HasExtension(clientExtensions, "EGL_EXT_platform_device") || queryDevices == nullptr) {
        return EGL_NO_DISPLAY;
    }
    EGLDeviceEXT devices[8];
    EGLint count = 0;
    if (queryDevices(8, devices, &count) != EGL_TRUE) {
        return EGL_NO_DISPLAY;
    }
    for (EGLint i = 0; i < count; ++i) {
        EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr);
        if (display != EGL_NO_DISPLAY && display != other &&
            eglInitialize(display, nullptr, nullptr) == EGL_TRUE) {
            return display;
        }
    }
    return EGL_NO_DISPLAY;
}

bool ChooseConfig(HeadlessDisplay& headless)
{
    if (HasExtension(eglQueryString(headless.display, EGL_EXTENSIONS), "EGL_KHR_no_config_context")) {
        headless.config = EGL_NO_CONFIG_KHR;
        return true;
    }
    const EGLint attributes[] = {EGL_SURFACE_TYPE,
                                 EGL_PBUFFER_BIT,
                                 EGL_RENDERABLE_TYPE,
                                 EGL_OPENGL_BIT,
                                 EGL_RED_SIZE,
                                 8,
                                 EGL_GREEN_SIZE,
                                 8,
                                 EGL_BLUE_SIZE,
                                 8,
                                 EGL_ALPHA_SIZE,
                                 8,
                                 EGL_NONE};
    EGLint count = 0;
    return eglChooseConfig(headless.display, attributes, &headless.config, 1, &count) == EGL_TRUE &&
           count > 0;
}

// The API is per thread: every thread that creates, binds or releases a context names it first.
EGLContext CreateContext(const HeadlessDisplay& headless)
{
    if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
        return EGL_NO_CONTEXT;
    }
    return eglCreateContext(headless.display, headless.config, EGL_NO_CONTEXT, nullptr);
}

bool MakeCurrent(EGLDisplay display, EGLContext context)
{
    return eglBindAPI(EGL_OPENGL_API) == EGL_TRUE &&
           eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_TRUE;
}

// Asked of a throw-away context; the thread's current context, if any, is current again after.
ScreenSize MeasureLimit(const HeadlessDisplay& headless)
{
    EGLContext context = CreateContext(headless);
    if (context == EGL_NO_CONTEXT) {
        return {};
    }
    const EGLDisplay previousDisplay = eglGetCurrentDisplay();
    const EGLContext previousContext = eglGetCurrentContext();
    const EGLSurface previousDraw = eglGetCurrentSurface(EGL_DRAW);
    const EGLSurface previousRead = eglGetCurrentSurface(EGL_READ);
    ScreenSize limit;
    if (MakeCurrent(headless.display, context)) {
        GLint texture = 0;
        GLint renderbuffer = 0;
        GLint viewport[2] = {0, 0};
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
        glGetIntegerv(kMaxRenderbufferSize, &renderbuffer);
        glGetIntegerv(kMaxViewportDims, viewport);
        const int side = std::min(texture, renderbuffer);
        limit = {std::min(side, static_cast<int>(viewport[0])),
                 std::min(side, static_cast<int>(viewport[1]))};
        MakeCurrent(headless.display, EGL_NO_CONTEXT);
    }
    eglDestroyContext(headless.display, context);
    if (previousContext != EGL_NO_CONTEXT) {
        eglMakeCurrent(previousDisplay, previousDraw, previousRead, previousContext);
    }
    return limit;
}

// `other`: a display already open, which this one must not be.
HeadlessDisplay OpenHeadlessDisplay(EGLDisplay other = EGL_NO_DISPLAY)
{
    HeadlessDisplay headless;
    const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (clientExtensions == nullptr) {
        headless.problem = "EGL has no driver (no vendor library answers)";
        return headless;
    }
    headless.display = OpenPlatformDisplay(clientExtensions, other);
    if (headless.display == EGL_NO_DISPLAY) {
        headless.problem = "EGL offers neither a surfaceless nor a device display";
        return headless;
    }
    if (!HasExtension(eglQueryString(headless.display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context") ||
        !ChooseConfig(headless)) {
        headless.problem = "the EGL display cannot render without a surface";
        headless.display = EGL_NO_DISPLAY;
        return headless;
    }
    headless.limit = MeasureLimit(headless);
    if (headless.limit.width <= 0 || headless.limit.height <= 0) {
        headless.problem = "the EGL display gives no desktop OpenGL context";
        headless.display = EGL_NO_DISPLAY;
    }
    return headless;
}

const HeadlessDisplay& TheHeadlessDisplay()
{
    static const HeadlessDisplay headless = OpenHeadlessDisplay();
    return headless;
}

// Mesa's software renderer rasterises every context of one display through one set of
// rasteriser threads, one frame at a time; a second display (the other platform: the device one
// beside the surfaceless one) has a rasteriser of its own. Its limits must match the first's, so
// pieces sized by the first fit both. Opened at the first need, like the first.
const HeadlessDisplay& TheSecondHeadlessDisplay()
{
    static const HeadlessDisplay headless = [] {
        const HeadlessDisplay& first = TheHeadlessDisplay();
        if (first.display == EGL_NO_DISPLAY) {
            return HeadlessDisplay{};
        }
        HeadlessDisplay second = OpenHeadlessDisplay(first.display);
        if (second.display != EGL_NO_DISPLAY &&
            (second.limit.width != first.limit.width || second.limit.height != first.limit.height)) {
            second.display = EGL_NO_DISPLAY;
        }
        return second;
    }();
    return headless;
}

const HeadlessDisplay& HeadlessDisplayFor(unsigned int rasteriser)
{
    if (rasteriser % 2 == 1 && TheSecondHeadlessDisplay().display != EGL_NO_DISPLAY) {
        return TheSecondHeadlessDisplay();
    }
    return TheHeadlessDisplay();
}

// A context with no surface: OpenSceneGraph draws into frame buffer objects, which it binds
// itself, so the default frame buffer is never touched.
class HeadlessContext : public osg::GraphicsContext {
public:
    HeadlessContext(EGLDisplay display, EGLContext context, ScreenSize size)
        : m_display(display), m_context(context)
    {
        _traits = new Traits;
        _traits->x = 0;
        _traits->y = 0;
        _traits->width = size.width;
        _traits->height = size.height;
        _traits->alpha = 8;
        _traits->pbuffer = false;
        _traits->doubleBuffer = false;
        _traits->windowDecoration = false;
        setState(new osg::State);
        getState()->setGraphicsContext(this);
        getState()->setContextID(createNewContextID());
    }

    ~HeadlessContext() override { close(true); }

    bool isSameKindAs(const osg::Object* object) const override
    {
        return dynamic_cast<const HeadlessContext*>(object) != nullptr;
    }
    const char* libraryName() const override { return "Vantrel"; }
    const char* className() const override { return "HeadlessContext"; }

    bool valid() const override { return m_context != EGL_NO_CONTEXT; }
    bool realizeImplementation() override
    {
        m_realized = valid();
        return m_realized;
    }
    bool isRealizedImplementation() const override { return m_realized; }
    void closeImplementation() override
    {
        if (m_context == EGL_NO_CONTEXT) {
            return;
        }
        if (eglGetCurrentContext() == m_context) {
            MakeCurrent(m_display, EGL_NO_CONTEXT);
        }
        eglDestroyContext(m_display, m_context);
        m_context = EGL_NO_CONTEXT;
        m_realized = false;
    }
    bool makeCurrentImplementation() override { return valid() && MakeCurrent(m_display, m_context); }
    bool makeContextCurrentImplementation(osg::GraphicsContext*) override
    {
        return makeCurrentImplementation();
    }
    bool releaseContextImplementation() override { return MakeCurrent(m_display, EGL_NO_CONTEXT); }
    void bindPBufferToTextureImplementation(GLenum) override {}
    void swapBuffersImplementation() override {}

private:
    EGLDisplay m_display;
    EGLContext m_context;
    bool m_realized = false;
};

}  // namespace

ERenderPlatformRequest RequestedRenderPlatform()
{
    const char* request = std::getenv("VANTREL_GL");
    if (request == nullptr || *request == '\0') {
        return ERenderPlatformRequest::Any;
    }
    if (std::strcmp(request, "egl") == 0) {
        return ERenderPlatformRequest::Headless;
    }
    if (std::strcmp(request, "x11") == 0) {
        return ERenderPlatformRequest::Display;
    }
    return ERenderPlatformRequest::Unknown;
}

ERenderPlatform ChosenRenderPlatform()
{
    switch (RequestedRenderPlatform()) {
        case ERenderPlatformRequest::Headless:
            return ERenderPlatform::Headless;
        case ERenderPlatformRequest::Display:
            return ERenderPlatform::Display;
        case ERenderPlatformRequest::Any:
        case ERenderPlatformRequest::Unknown:
            break;
    }
    // A named display is used even when it does not answer: the tool then says which one failed.
    const char* display = std::getenv("DISPLAY");
    return display == nullptr || *display == '\0' ? ERenderPlatform::Headless : ERenderPlatform::Display;
}

bool HeadlessRenderingAvailable(std::string* problem)
{
    const HeadlessDisplay& headless = TheHeadlessDisplay();
    if (problem != nullptr) {
        *problem = headless.problem;
    }
    return headless.display != EGL_NO_DISPLAY;
}

unsigned int HeadlessRasteriserCount()
{
    if (TheHeadlessDisplay().display == EGL_NO_DISPLAY) {
        return 0;
    }
    return TheSecondHeadlessDisplay().display != EGL_NO_DISPLAY ? 2 : 1;
}

osg::GraphicsContext* CreateHeadlessContext(unsigned int rasteriser)
{
    const HeadlessDisplay& headless = HeadlessDisplayFor(rasteriser);
    if (headless.display == EGL_NO_DISPLAY) {
        return nullptr;
    }
    EGLContext context = CreateContext(headless);
    if (context == EGL_NO_CONTEXT) {
        return nullptr;
    }
    return new HeadlessContext(headless.display, context, headless.limit);
}

ScreenSize HeadlessRenderLimit() { return TheHeadlessDisplay().limit; }

}  // namespace Platform
