// Just enough of the game engine's API for the game-loop sample
// (packaging/unity/Samples~/GameLoop/TirzelBody.cs) to compile and run
// outside the engine: a behaviour with its transform, and the two value
// types the sample sets it with.  The transform counts its updates, so a
// test sees whether an Update moved it.
namespace UnityEngine
{
    public struct Vector3
    {
        public float x, y, z;
        public Vector3(float x, float y, float z) { this.x = x; this.y = y; this.z = z; }
    }

    public struct Quaternion
    {
        public float x, y, z, w;
        public Quaternion(float x, float y, float z, float w) { this.x = x; this.y = y; this.z = z; this.w = w; }
    }

    public sealed class Transform
    {
        public Vector3 position;
        public Quaternion rotation;
        public int Moves;

        public void SetPositionAndRotation(Vector3 position, Quaternion rotation)
        {
            this.position = position;
            this.rotation = rotation;
            ++Moves;
        }
    }

    public class MonoBehaviour
    {
        private readonly Transform own = new Transform();
        public Transform transform { get { return own; } }
    }
}
