// Where a cluster's vertex lies in its mesh once posed: every pass that
// places a vertex goes through this, so a shared vertex lands on the same
// bits in both rasterisers, the resolve and the depth maps.
// Include-only, after "common/scene.wgsl"; the includer declares
// `bone_texture` and the page-pool reads that "common/pool.wgsl" asks for.

#include "common/skin.wgsl"
#include "common/pool.wgsl"

// `p`: the vertex's decoded position; the result is still in the mesh's
// own space, before the instance's transform.
fn posed_position(instance: Instance, cluster: Cluster, local: u32, p: vec3f) -> vec3f {
    if !instance_skinned(instance) {
        return p;
    }
    return skin_point(skin_rows(instance.bones, load_skin(cluster, local), false), p);
}
