/*
 * Exercises TransformCoordinate, which takes system keys, and TransformCoordinateEpsgProj, which
 * takes definition strings; both change the caller's arrays in place. Geographic points go in and
 * come out as radians, longitude in x and latitude in y, while projected ones are in metres.
 * Expected figures come from formulas worked out here, or from a second call that must agree with
 * or differ from the first. Beyond plain projections the tests cover strides, datum shifts,
 * rejected systems, failing points and missing arrays.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "CoordinateSystem/CoordinateSystem.h"

using CoordinateSystem::CEpsgCoordinateSystemsWorldwide;
using CoordinateSystem::TransformCoordinate;
using CoordinateSystem::TransformCoordinateEpsgProj;

namespace {

constexpr double kPi = 3.14159265358979323846;

double Radians(double degrees) { return degrees * kPi / 180.0; }

// Semi-major and semi-minor axes in metres.
struct Ellipsoid {
    double a;
    double b;
};
// GRS80 and WGS 84 share the major axis and differ by only about 0.1 mm in the minor one, far
// below the tolerances used here.
constexpr Ellipsoid kGrs80{6378137.0, 6356752.314140356};
constexpr Ellipsoid kWgs84{6378137.0, 6356752.314245179};
constexpr Ellipsoid kXian80{6378140.0, 6356755.288157528};

// Meridian arc length from the equator to latitude phi (series to e^6, well under a centimetre).
double MeridianArc(const Ellipsoid& ellipsoid, double phi)
{
    // Squared first eccentricity, about 0.00669 for GRS80.
    const double e2 = 1.0 - (ellipsoid.b * ellipsoid.b) / (ellipsoid.a * ellipsoid.a);
    const double e4 = e2 * e2;
    const double e6 = e4 * e2;
    // At 30 degrees on GRS80 this comes to about 3,320,113 m. The sum is odd in phi, so a southern
    // latitude gives a negative arc.
    return ellipsoid.a *
           ((1 - e2 / 4 - 3 * e4 / 64 - 5 * e6 / 256) * phi -
            (3 * e2 / 8 + 3 * e4 / 32 + 45 * e6 / 1024) * std::sin(2 * phi) +
            (15 * e4 / 256 + 45 * e6 / 1024) * std::sin(4 * phi) - (35 * e6 / 3072) * std::sin(6 * phi));
}

// Compares representations, not values: 0.0 and -0.0 differ, and a NaN equals an identical NaN.
// The sizes are tested first so that memcmp never reads past the shorter array.
bool SameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// One geographic point (radians in) to a projected system; results compared with figures
// worked out independently of PROJ.
struct ProjectionCase {
    const char* target;
    double lonDegrees;
    double latDegrees;
    double easting;
    double northing;
    // Largest accepted error in metres, used for easting and northing alike.
    double tolerance;
};

class ProjectionTest : public ::testing::TestWithParam<ProjectionCase> {};

TEST_P(ProjectionTest, GeographicRadiansGiveExpectedEastingAndNorthing)
{
    const ProjectionCase& c = GetParam();
    double x = Radians(c.lonDegrees);
    double y = Radians(c.latDegrees);
    // The point has no height, so the z array is null.
    ASSERT_TRUE(TransformCoordinate("EPSG:4326", c.target, 1, 1, &x, &y, nullptr));
    EXPECT_NEAR(x, c.easting, c.tolerance);
    EXPECT_NEAR(y, c.northing, c.tolerance);
}

// Systems with a zone number put it in front of the usual 500000: meridian 111 is zone 111 / 3 =
// 37, hence 37500000. The case at latitude -10 expects a negative northing, as there is no false
// northing to lift it. For web Mercator, longitude 114 gives x of about 12,690,422 m.
INSTANTIATE_TEST_SUITE_P(
    Systems, ProjectionTest,
    ::testing::Values(
        // On the central meridian the easting is the false easting, the northing the meridian arc.
        ProjectionCase{"EPSG:4547", 114, 30, 500000, MeridianArc(kGrs80, Radians(30)), 0.01},
        ProjectionCase{"EPSG:4525", 111, 30, 37500000, MeridianArc(kGrs80, Radians(30)), 0.01},
        ProjectionCase{"EPSG:4513", 75, 45, 25500000, MeridianArc(kGrs80, Radians(45)), 0.01},
        ProjectionCase{"EPSG:2349", 75, 30, 25500000, MeridianArc(kXian80, Radians(30)), 0.01},
        ProjectionCase{"EPSG:2390", 135, -10, 500000, MeridianArc(kXian80, Radians(-10)), 0.01},
        // UTM zone 50: central meridian 117, scale 0.9996.
        ProjectionCase{"EPSG:32650", 117, 30, 500000, 0.9996 * MeridianArc(kWgs84, Radians(30)), 0.01},
        // Spherical web Mercator: x = a * lon, y = a * ln(tan(pi/4 + lat/2)).
        ProjectionCase{"EPSG:3857", 114, 30, 6378137 * Radians(114),
                       6378137 * std::log(std::tan(kPi / 4 + Radians(30) / 2)), 0.001}));

// The return value is left unchecked, because only the resulting point matters: 114 and 30 taken
// as radians must not land where 114 and 30 degrees would.
TEST(TransformTest, DegreesPassedAsRadiansDoNotGiveTheProjectedPoint)
{
    double x = 114;
    double y = 30;
    TransformCoordinate("EPSG:4326", "EPSG:4547", 1, 1, &x, &y, nullptr);
    // 3.32e6 is the rounded meridian arc to 30 degrees. Comparisons with NaN or infinity are
    // false, so a point that failed to transform passes too.
    EXPECT_FALSE(std::fabs(x - 500000) < 1000 && std::fabs(y - 3.32e6) < 1000) << x << " " << y;
}

// Runs the central meridian case backwards. The tolerance of 1e-10 rad is about 0.6 mm on the
// ground, and a result in degrees would miss it by far.
TEST(TransformTest, ProjectedToGeographicReturnsRadians)
{
    double x = 500000;
    double y = MeridianArc(kGrs80, Radians(30));
    ASSERT_TRUE(TransformCoordinate("EPSG:4547", "EPSG:4326", 1, 1, &x, &y, nullptr));
    EXPECT_NEAR(x, Radians(114), 1e-10);
    EXPECT_NEAR(y, Radians(30), 1e-10);
}

TEST(TransformTest, RoundTripsReturnTheStartingRadians)
{
    const char* systems[] = {"EPSG:4547", "EPSG:2408", "EPSG:2436", "EPSG:2360", "EPSG:3857", "EPSG:32650"};
    // The longitudes spread far beyond one zone: 118.9 lies almost 23 degrees from the central
    // meridian 96 of EPSG:2408, so the inverse is tested well away from its easy region.
    const std::vector<double> lon = {Radians(96.5), Radians(113.2), Radians(114), Radians(118.9)};
    const std::vector<double> lat = {Radians(22.1), Radians(30), Radians(39.9), Radians(45.3)};
    for (const char* system : systems) {
        std::vector<double> x = lon;
        std::vector<double> y = lat;
        std::vector<double> z(lon.size(), 50.0);
        ASSERT_TRUE(TransformCoordinate("EPSG:4326", system, 4, 1, x.data(), y.data(), z.data()));
        ASSERT_TRUE(TransformCoordinate(system, "EPSG:4326", 4, 1, x.data(), y.data(), z.data()));
        for (std::size_t i = 0; i < lon.size(); ++i) {
            // 1e-9 rad is a few millimetres: the inverse datum shift is iterative.
            EXPECT_NEAR(x[i], lon[i], 1e-9) << system << " point " << i;
            EXPECT_NEAR(y[i], lat[i], 1e-9) << system << " point " << i;
            // Heights must return to 50 m within a millimetre, for systems with a datum shift as
            // well.
            EXPECT_NEAR(z[i], 50.0, 1e-3) << system << " point " << i;
        }
    }
}

TEST(TransformTest, EnuBehavesAsWgs84Geographic)
{
    double xEnu = Radians(113.5), yEnu = Radians(31.25);
    double xWgs = xEnu, yWgs = yEnu;
    ASSERT_TRUE(TransformCoordinate("ENU", "EPSG:2436", 1, 1, &xEnu, &yEnu, nullptr));
    ASSERT_TRUE(TransformCoordinate("EPSG:4326", "EPSG:2436", 1, 1, &xWgs, &yWgs, nullptr));
    // Exact equality is right here: both keys stand for the same definition text, so the two calls
    // compute the same thing.
    EXPECT_EQ(xEnu, xWgs);
    EXPECT_EQ(yEnu, yWgs);
}

TEST(TransformTest, InterleavedTriplesTransformInPlaceWithPointOffset)
{
    const double points[3][3] = {{114, 30, 10}, {113.5, 31, 20}, {114.8, 29.2, 30}};
    std::vector<double> interleaved;
    for (const auto& point : points) {
        interleaved.insert(interleaved.end(), {Radians(point[0]), Radians(point[1]), point[2]});
    }
    // The offset counts doubles, not bytes. With x, y and z starting at elements 0, 1 and 2, point
    // i sits at 3 * i from each start, and the last height is element 8 of 9.
    ASSERT_TRUE(TransformCoordinate("EPSG:4326", "EPSG:4547", 3, 3, &interleaved[0], &interleaved[1],
                                    &interleaved[2]));
    for (int i = 0; i < 3; ++i) {
        double x = Radians(points[i][0]);
        double y = Radians(points[i][1]);
        double z = points[i][2];
        // With a single point no step is ever taken, so an offset of 0 is accepted.
        ASSERT_TRUE(TransformCoordinate("EPSG:4326", "EPSG:4547", 1, 0, &x, &y, &z));
        EXPECT_EQ(interleaved[3 * i], x) << i;
        EXPECT_EQ(interleaved[3 * i + 1], y) << i;
        EXPECT_EQ(interleaved[3 * i + 2], z) << i;
    }
    // Agreement between the two ways of calling would not reveal an error common to both, so one
    // easting is also held against its known value.
    EXPECT_NEAR(interleaved[0], 500000, 0.001);
}

TEST(TransformTest, NegativePointOffsetWalksBackwards)
{
    std::vector<double> x = {Radians(113), Radians(114)};
    std::vector<double> y = {Radians(31), Radians(30)};
    // The pointers name the first point to transform, not the lowest address: with offset -1 the
    // first point is element 1 and the second is element 0.
    ASSERT_TRUE(TransformCoordinate("EPSG:4326", "EPSG:4547", 2, -1, &x[1], &y[1], nullptr));
    EXPECT_NEAR(x[1], 500000, 0.001);
    EXPECT_NEAR(y[1], MeridianArc(kGrs80, Radians(30)), 0.01);
    // Element 0 must equal, to the last bit, what a plain single call gives for the same point.
    double x0 = Radians(113), y0 = Radians(31);
    ASSERT_TRUE(TransformCoordinate("EPSG:4326", "EPSG:4547", 1, 1, &x0, &y0, nullptr));
    EXPECT_EQ(x[0], x0);
    EXPECT_EQ(y[0], y0);
}

// Beijing 1954 definitions carry a three-parameter shift to WGS 84: dropping it must move
// the result by tens of metres, in both directions.
TEST(TransformTest, BeijingDatumShiftIsApplied)
{
    CEpsgCoordinateSystemsWorldwide table;
    const std::string beijing = table.Get("EPSG:2436");
    std::string unshifted = beijing;
    const std::string shift = " +towgs84=15.8,-154.4,-82.3,0,0,0,0";
    // The text is cut with its leading blank, leaving a well-formed definition. It must match the
    // table exactly: if find returned npos, erase would throw.
    unshifted.erase(unshifted.find(shift), shift.size());
    const std::string wgs84 = table.Get("EPSG:4326");

    double xs = Radians(114), ys = Radians(30), xu = xs, yu = ys;
    ASSERT_TRUE(TransformCoordinateEpsgProj(wgs84, beijing, 1, 1, &xs, &ys, nullptr));
    ASSERT_TRUE(TransformCoordinateEpsgProj(wgs84, unshifted, 1, 1, &xu, &yu, nullptr));
    // The shift vector is about 176 m long, the root of 15.8² + 154.4² + 82.3². At this place most
    // of it is vertical, which leaves tens of metres in the plane.
    const double forward = std::hypot(xs - xu, ys - yu);
    EXPECT_GT(forward, 20.0);
    EXPECT_LT(forward, 200.0);

    double lonS = 500000, latS = 3320000, lonU = lonS, latU = latS;
    ASSERT_TRUE(TransformCoordinateEpsgProj(beijing, wgs84, 1, 1, &lonS, &latS, nullptr));
    ASSERT_TRUE(TransformCoordinateEpsgProj(unshifted, wgs84, 1, 1, &lonU, &latU, nullptr));
    const double metresPerRadian = 6378137.0;
    // Turns angles into metres on a sphere. The longitude difference is scaled by the cosine of
    // the latitude, about 0.87 here, because meridians draw together towards the poles.
    const double backward = metresPerRadian * std::hypot((lonS - lonU) * std::cos(latS), latS - latU);
    EXPECT_GT(backward, 20.0);
    EXPECT_LT(backward, 200.0);

    // A geographic system with the shift still takes and gives radians.
    double lon = Radians(114), lat = Radians(30);
    ASSERT_TRUE(
        TransformCoordinateEpsgProj(wgs84, "+proj=longlat +ellps=krass" + shift, 1, 1, &lon, &lat, nullptr));
    // 1e-4 rad is about 640 m: wide enough to let the shift through, yet far too narrow for a
    // result in degrees. The last check then proves that the shift took place.
    EXPECT_NEAR(lon, Radians(114), 1e-4);
    EXPECT_NEAR(lat, Radians(30), 1e-4);
    EXPECT_GT(metresPerRadian * std::hypot(lon - Radians(114), lat - Radians(30)), 20.0);
}

TEST(TransformTest, UnknownKeysAndRejectedDefinitionsLeaveArraysUntouched)
{
    CEpsgCoordinateSystemsWorldwide table;
    const std::string good = table.Get("EPSG:4547");
    struct Case {
        const char* what;
        // Chooses the function under test: true passes the two strings as keys to
        // TransformCoordinate, false as definitions to TransformCoordinateEpsgProj.
        bool byKey;
        std::string source;
        std::string target;
    };
    // Each case spoils one side and keeps the other valid, so a refusal can be put down to the
    // spoiled one. Authority names and WKT are refused as definitions, although PROJ itself can
    // read both.
    const Case cases[] = {
        {"unknown source key", true, "EPSG:9999", "EPSG:4547"},
        {"unknown target key", true, "EPSG:4326", "epsg:4547"},
        {"target key with a blank", true, "EPSG:4326", " EPSG:4547"},
        {"empty target definition", false, good, ""},
        {"malformed target definition", false, good, "+proj=nosuch +ellps=GRS80"},
        {"malformed source definition", false, "+proj=tmerc +ellps=nosuch", good},
        {"definition without a projection", false, "+ellps=GRS80", good},
        {"authority name as definition", false, "EPSG:4326", good},
        {"WKT as definition", false,
         "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
         "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]",
         good},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Heights are passed as well, so that all three arrays are checked for stray writes.
        std::vector<double> x = {1.9, 2.0}, y = {0.5, 0.6}, z = {10, 20};
        const std::vector<double> x0 = x, y0 = y, z0 = z;
        const bool done =
            c.byKey ? TransformCoordinate(c.source, c.target, 2, 1, x.data(), y.data(), z.data())
                    : TransformCoordinateEpsgProj(c.source, c.target, 2, 1, x.data(), y.data(), z.data());
        EXPECT_FALSE(done);
        EXPECT_TRUE(SameBits(x, x0) && SameBits(y, y0) && SameBits(z, z0));
    }
}

// Success means that the two systems could be used, not that every point was transformed. Callers
// have to test the coordinates themselves, as a failed point shows by a value that is not finite.
TEST(TransformTest, SomePointsFailingStillReportsSuccess)
{
    // The second latitude, 2 rad, lies beyond the pole.
    std::vector<double> x = {Radians(114), Radians(114)};
    std::vector<double> y = {Radians(30), 2.0};
    ASSERT_TRUE(TransformCoordinate("EPSG:4326", "EPSG:4547", 2, 1, x.data(), y.data(), nullptr));
    EXPECT_NEAR(x[0], 500000, 0.001);
    EXPECT_FALSE(std::isfinite(x[1]) && std::isfinite(y[1])) << x[1] << " " << y[1];
}

TEST(TransformTest, DegenerateArraysAreHandledSafely)
{
    // No points: nothing to touch, and the systems are still valid.
    double x = 1.0, y = 2.0;
    EXPECT_TRUE(TransformCoordinate("EPSG:4326", "EPSG:4547", 0, 1, &x, &y, nullptr));
    // A negative count is treated like zero: success, with nothing read or written.
    EXPECT_TRUE(TransformCoordinate("EPSG:4326", "EPSG:4547", -3, 1, &x, &y, nullptr));
    EXPECT_EQ(x, 1.0);
    EXPECT_EQ(y, 2.0);
    // Missing arrays for points that are asked for cannot be transformed.
    EXPECT_FALSE(TransformCoordinate("EPSG:4326", "EPSG:4547", 1, 1, nullptr, &y, nullptr));
    EXPECT_FALSE(TransformCoordinate("EPSG:4326", "EPSG:4547", 1, 1, &x, nullptr, nullptr));
    // The call without x was still given y, which must come back unchanged.
    EXPECT_EQ(y, 2.0);
}

TEST(TransformTest, ParameterDefinitionsInEveryClassicFormAreAccepted)
{
    double reference[2] = {Radians(114), Radians(30)};
    ASSERT_TRUE(TransformCoordinate("EPSG:4326", "EPSG:4547", 1, 1, &reference[0], &reference[1], nullptr));
    CEpsgCoordinateSystemsWorldwide table;
    const std::string target = table.Get("EPSG:4547");
    // The spellings vary in leading blanks, the latlong synonym and missing plus signs. The last
    // one is accepted because it is written as a parameter, whereas a bare EPSG:4326 is refused as
    // a definition.
    for (const char* source : {"+proj=longlat +datum=WGS84", "  +proj=latlong +datum=WGS84 +no_defs",
                               "proj=longlat datum=WGS84", "+init=epsg:4326"}) {
        double x = Radians(114), y = Radians(30);
        ASSERT_TRUE(TransformCoordinateEpsgProj(source, target, 1, 1, &x, &y, nullptr)) << source;
        // The reference is in metres, so each spelling must reach the same point within a
        // micrometre.
        EXPECT_NEAR(x, reference[0], 1e-6) << source;
        EXPECT_NEAR(y, reference[1], 1e-6) << source;
    }
}

}  // namespace
