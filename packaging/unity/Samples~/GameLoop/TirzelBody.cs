using Tirzel;
using UnityEngine;

public class TirzelBody : MonoBehaviour {
    public int bodyId = 1;
    Tirzel.Client client;
    FrameHandler apply;                                                  // kept: no allocation per Update

    void Start() {
        client = new Tirzel.Client("127.0.0.1", "127.0.0.1") { QueueCapacity = 1 };
        apply = Apply;
    }

    void Update() { client.DrainFrames(apply); }                        // on the main thread

    void Apply(Frame frame) {
        foreach (RigidBody body in frame.RigidBodies) {
            if (body.Id != bodyId) continue;
            Vec3 p = Handedness.ToLeftHanded(body.Position);            // (-x, y, z)
            Quat q = Handedness.ToLeftHanded(body.Orientation);         // (x, -y, -z, w)
            transform.SetPositionAndRotation(new Vector3(p.X, p.Y, p.Z), new Quaternion(q.X, q.Y, q.Z, q.W));
        }
    }

    void OnDestroy() { if (client != null) client.Dispose(); }
}
