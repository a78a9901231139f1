// Poses from a right-handed, Y-up system (as capture systems commonly
// send them) into a left-handed, Y-up one such as a game engine's.
namespace Tirzel
{
    /// <summary>Converts poses from right-handed Y-up to left-handed Y-up.</summary>
    public static class Handedness
    {
        /// <summary>Mirrors a right-handed Y-up position into left-handed Y-up: x changes sign.</summary>
        public static Vec3 ToLeftHanded(Vec3 position)
        {
            return new Vec3(-position.X, position.Y, position.Z);
        }

        /// <summary>
        /// The same rotation seen in the mirrored system: mirroring x turns
        /// every rotation's sense, so the axis parts on the other two axes
        /// change sign.
        /// </summary>
        public static Quat ToLeftHanded(Quat orientation)
        {
            return new Quat(orientation.X, -orientation.Y, -orientation.Z, orientation.W);
        }
    }
}
