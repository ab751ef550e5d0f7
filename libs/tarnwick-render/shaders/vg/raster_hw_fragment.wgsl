// The hardware rasteriser: one draw instance of 384 vertices per cluster,
// pulled from the page pool. Facing is decided here, in homogeneous
// coordinates, so that triangles crossing behind the camera keep the right
// sign; dropped triangles collapse to a point the rasteriser discards.

#include "vg/raster_common.wgsl"
#include "vg/vis_write.wgsl"

struct ClusterVertex {
    @builtin(position) position: vec4f,
    @location(0) @interpolate(flat) id: u32,
}

fn cluster_vertex(visible_index: u32, vertex_index: u32) -> ClusterVertex {
    let dropped = ClusterVertex(vec4f(0.0), 0u);
    let entry = visible[visible_index];
    let cluster = clusters[entry.cluster];
    let instance = instances[entry.instance];
    let triangle = vertex_index / 3u;
    if triangle >= cluster_triangle_count(cluster) {
        return dropped;
    }
    let t = load_triangle(cluster, triangle);
    let c0 = place_vertex(instance, cluster, t.x);
    let c1 = place_vertex(instance, cluster, t.y);
    let c2 = place_vertex(instance, cluster, t.z);
    let facing = determinant(mat3x3f(c0.xyw, c1.xyw, c2.xyw));
    if facing <= 0.0 && !is_two_sided(instance) {
        return dropped;
    }
    let corner = vertex_index % 3u;
    let position = select(select(c2, c1, corner == 1u), c0, corner == 0u);
    return ClusterVertex(position, (visible_index << 7u) | triangle);
}

@vertex
fn vs_visibility(@builtin(vertex_index) vertex_index: u32, @builtin(instance_index) instance_index: u32) -> ClusterVertex {
    return cluster_vertex(cull_state.opaque_end - 1u - (cull_state.hw_base + instance_index), vertex_index);
}

@vertex
fn vs_depth(@builtin(vertex_index) vertex_index: u32, @builtin(instance_index) instance_index: u32) -> @builtin(position) vec4f {
    return cluster_vertex(cull_state.opaque_end - 1u - (cull_state.hw_base + instance_index), vertex_index).position;
}

@fragment
fn fs_visibility(v: ClusterVertex) {
    let pixel = vec2u(floor(v.position.xy));
    write_visibility(pixel.y * u32(view.viewport.x) + pixel.x, v.position.z, v.id);
}
