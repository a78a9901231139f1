// Turning a stream's Y-up coordinates into the Z-up ones that robotics and
// many creative tools use: a quarter turn about X, so (x, y, z) becomes
// (x, -z, y), and a rotation's axis turns with it: (qx, qy, qz, qw) becomes
// (qx, -qz, qy, qw).
#pragma once

namespace tools {

struct Vec3 {
    double x, y, z;
};

inline Vec3 ToZUp(const Vec3& v) { return {v.x, -v.z, v.y}; }

}  // namespace tools
