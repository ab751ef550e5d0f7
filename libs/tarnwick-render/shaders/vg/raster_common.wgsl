// What every cluster rasteriser shares: the "raster" bindings (group 0), and
// the placing of a cluster's vertex from the page pool into clip space, which
// every pass that places a vertex goes through, so that a shared vertex lands
// on the same bits in every rasteriser.

#include "common/scene.wgsl"
#include "vg/pass_view.wgsl"
#include "vg/cull_state.wgsl"

@group(0) @binding(0) var<uniform> view: PassView;
@group(0) @binding(1) var<storage, read> instances: array<Instance>;
@group(0) @binding(2) var<storage, read> clusters: array<Cluster>;
@group(0) @binding(3) var<storage, read> pool: array<u32>;
@group(0) @binding(4) var<storage, read> visible: array<VisibleCluster>;
@group(0) @binding(5) var<storage, read> cull_state: CullStateRead;
@group(0) @binding(6) var bone_texture: texture_2d<f32>;
@group(0) @binding(7) var wind_field: texture_2d<f32>;

fn vertex_word(word: u32) -> u32 {
    return pool[word];
}

fn triangle_word(word: u32) -> u32 {
    return pool[word];
}

#include "common/skin_vertex.wgsl"
#include "common/sway_vertex.wgsl"

// The world position of a cluster's vertex `local`: posed, placed by the
// instance, and swayed in views through a camera (the depth maps last from
// frame to frame, so they keep swaying things at rest). The resolve places
// the corners it reads through the same steps.
fn place_world(instance: Instance, cluster: Cluster, local: u32) -> vec3f {
    let mesh = posed_position(instance, cluster, local, decode_position(instance, load_vertex(cluster, local)));
    let rest = transform_point(instance, mesh);
    if view.is_ortho != 0u {
        return rest;
    }
    return swayed_position(instance, mesh, rest, view.camera_position);
}

fn place_vertex(instance: Instance, cluster: Cluster, local: u32) -> vec4f {
    return view.raster_view_proj * vec4f(place_world(instance, cluster, local), 1.0);
}

// One corner of a hardware draw instance of 384 vertices: triangle
// vertex_index / 3 of the entry's cluster, facing decided in homogeneous
// coordinates so that triangles crossing behind the camera keep the right
// sign. Not `drawn` past the cluster's triangles or for a one-sided back face.
struct HardwareCorner {
    drawn: bool,
    position: vec4f,
    triangle: u32,
    local: u32,
}

fn hardware_corner(entry: VisibleCluster, vertex_index: u32) -> HardwareCorner {
    let dropped = HardwareCorner(false, vec4f(0.0), 0u, 0u);
    let cluster = clusters[entry.cluster];
    let instance = instances[entry.instance];
    let triangle = vertex_index / 3u;
    if triangle >= cluster_triangle_count(cluster) {
        return dropped;
    }
    let t = load_triangle(cluster, triangle);
    let corner = vertex_index % 3u;
    let local = select(select(t.z, t.y, corner == 1u), t.x, corner == 0u);
    if is_two_sided(instance) {
        // Drawn whichever way it faces: only this corner need be placed.
        return HardwareCorner(true, place_vertex(instance, cluster, local), triangle, local);
    }
    let c0 = place_vertex(instance, cluster, t.x);
    let c1 = place_vertex(instance, cluster, t.y);
    let c2 = place_vertex(instance, cluster, t.z);
    let facing = determinant(mat3x3f(c0.xyw, c1.xyw, c2.xyw));
    if facing <= 0.0 {
        return dropped;
    }
    let position = select(select(c2, c1, corner == 1u), c0, corner == 0u);
    return HardwareCorner(true, position, triangle, local);
}
