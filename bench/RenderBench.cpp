// Render benchmark: the one-shot RenderToTexture (which rebuilds the viewer and its context on
// every call) against renders through one long-lived CRenderToTexture, at 256 and 2048 pixels
// square, on a pixel buffer and on a hidden window. Prints the median wall-clock time of several
// runs of each. Needs an X display whose screen holds 2048 x 2048 pixels (bench/run-render-bench
// starts one).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Group>
#include <osg/Notify>
#include <osg/Texture2D>
#include <vector>

#include "Platform/Platform.h"
#include "Render/RenderToTexture.h"
#include "Render/RendererTesting.h"

namespace {

// A tile-like scene: a 128 x 128 cell grid mesh with a 1024 x 1024 texture, over (0, 0)-(100, 100).
osg::ref_ptr<osg::Group> TileLikeScene()
{
    constexpr int kCells = 128;
    constexpr float kSide = 100.0f;
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    osg::ref_ptr<osg::Vec2Array> texCoords = new osg::Vec2Array;
    for (int j = 0; j <= kCells; ++j) {
        for (int i = 0; i <= kCells; ++i) {
            const float u = static_cast<float>(i) / kCells;
            const float v = static_cast<float>(j) / kCells;
            vertices->push_back({u * kSide, v * kSide, 5.0f * u * v});
            texCoords->push_back({u, v});
        }
    }
    osg::ref_ptr<osg::DrawElementsUInt> triangles = new osg::DrawElementsUInt(GL_TRIANGLES);
    for (int j = 0; j < kCells; ++j) {
        for (int i = 0; i < kCells; ++i) {
            const unsigned int corner = static_cast<unsigned int>(j * (kCells + 1) + i);
            const unsigned int above = corner + kCells + 1;
            for (unsigned int index : {corner, corner + 1, above + 1, corner, above + 1, above}) {
                triangles->push_back(index);
            }
        }
    }
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices.get());
    geometry->setTexCoordArray(0, texCoords.get());
    geometry->addPrimitiveSet(triangles.get());

    constexpr int kTexture = 1024;
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(kTexture, kTexture, 1, GL_RGB, GL_UNSIGNED_BYTE);
    for (int y = 0; y < kTexture; ++y) {
        for (int x = 0; x < kTexture; ++x) {
            unsigned char* texel = image->data(static_cast<unsigned int>(x), static_cast<unsigned int>(y));
            texel[0] = static_cast<unsigned char>(x / 4);
            texel[1] = static_cast<unsigned char>(y / 4);
            texel[2] = static_cast<unsigned char>((x ^ y) & 0xFF);
        }
    }
    geometry->getOrCreateStateSet()->setTextureAttributeAndModes(0, new osg::Texture2D(image.get()),
                                                                 osg::StateAttribute::ON);
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(geometry.get());
    osg::ref_ptr<osg::Group> scene = new osg::Group;
    scene->addChild(geode.get());
    return scene;
}

const osg::Vec3d kEye{50.0, 50.0, 200.0};
const osg::Vec3d kCenter{50.0, 50.0, 0.0};
const osg::Vec3d kUp{0.0, 1.0, 0.0};
const osg::Vec4f kClear{128.0f / 255.0f, 128.0f / 255.0f, 128.0f / 255.0f, 0.0f};

double MedianMilliseconds(int runs, const std::function<bool()>& render)
{
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const bool rendered = render();
        const auto end = std::chrono::steady_clock::now();
        if (!rendered) {
            std::fprintf(stderr, "render failed or came back at the wrong size (is the X screen large enough?)\n");
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

bool HasSize(const osg::ref_ptr<osg::Image>& image, int side)
{
    return image.valid() && image->s() == side && image->t() == side && image->data() != nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    // Mesa's recovered X errors (its shared-memory image path refused for the context's visual)
    // come at notice level; keep them out of the table.
    osg::setNotifyLevel(osg::WARN);
    osg::ref_ptr<osg::Group> scene = TileLikeScene();

    std::printf("render of a 128x128-cell mesh with a 1024x1024 texture; median of %d runs\n", runs);
    std::printf("%-14s %-10s %22s %26s\n", "context", "pixels", "RenderToTexture (ms)", "long-lived renderer (ms)");
    // Every context kind at hand, side by side: X's two when a display is named, EGL's always.
    std::vector<int> kinds;
    if (Platform::DisplayAvailable()) {
        kinds = {1, 2};
    }
    if (Platform::HeadlessRenderingAvailable()) {
        kinds.push_back(3);
    }
    for (int kind : kinds) {
        Vantrel::Testing::ForceContextKind(kind);
        const char* const context = kind == 1 ? "pixel buffer" : kind == 2 ? "hidden window" : "EGL";
        for (int side : {256, 2048}) {
            const unsigned int size = static_cast<unsigned int>(side);
            // A first call outside the timing loads the GL driver and compiles its shaders once.
            if (!HasSize(Vantrel::RenderToTexture(kEye, kCenter, kUp, {100.0f, 100.0f}, scene, true, size, size,
                                                  kClear),
                         side)) {
                std::fprintf(stderr, "no %d x %d render: is there an X display with a screen that large?\n", side,
                             side);
                return 1;
            }
            const double oneShot = MedianMilliseconds(runs, [&] {
                return HasSize(
                    Vantrel::RenderToTexture(kEye, kCenter, kUp, {100.0f, 100.0f}, scene, true, size, size, kClear),
                    side);
            });

            // The same work through one object: the configuration carries the scene every time,
            // as the one-shot function's does, so both pay for the deep copy of the scene.
            Vantrel::CRenderToTexture renderer;
            Vantrel::SRenderToTextureConfig config;
            config.width = side;
            config.height = side;
            config.eye = kEye;
            config.center = kCenter;
            config.up = kUp;
            config.clearColor = kClear;
            config.left = -50.0;
            config.right = 50.0;
            config.bottom = -50.0;
            config.top = 50.0;
            auto renderOnce = [&] {
                Vantrel::SRenderToTextureConfig request = config;
                request.node = scene;
                return HasSize(renderer.GetRenderResult(request), side);
            };
            if (!renderOnce()) {
                std::fprintf(stderr, "the long-lived renderer gave no %d x %d render\n", side, side);
                return 1;
            }
            const double longLived = MedianMilliseconds(runs, renderOnce);
            std::printf("%-14s %4d x %-4d %22.2f %26.2f\n", context, side, side, oneShot, longLived);
        }
    }
    return 0;
}
