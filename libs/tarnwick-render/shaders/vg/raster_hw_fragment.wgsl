// The hardware rasteriser: one draw instance of 384 vertices per cluster,
// pulled from the page pool.

#include "vg/raster_common.wgsl"
#include "vg/vis_write.wgsl"

struct ClusterVertex {
    @builtin(position) position: vec4f,
    @location(0) @interpolate(flat) id: u32,
}

// A dropped triangle collapses to a point the rasteriser discards.
fn cluster_vertex(visible_index: u32, vertex_index: u32) -> ClusterVertex {
    let corner = hardware_corner(visible[visible_index], vertex_index);
    if !corner.drawn {
        return ClusterVertex(vec4f(0.0), 0u);
    }
    return ClusterVertex(corner.position, (visible_index << 7u) | corner.triangle);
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
