// The software rasteriser of a depth map's small opaque clusters: the
// entries from sw_base on, written as stamped depth words.

#include "vg/raster_common.wgsl"
#include "vg/depth_words.wgsl"
#include "vg/raster_sw_depth_hooks.wgsl"
#include "vg/raster_sw_body.wgsl"

fn sw_list_start() -> u32 {
    return cull_state.sw_base;
}

fn sw_list_count() -> u32 {
    return cull_state.sw_count - cull_state.sw_base;
}

fn hook_vertex(local: u32, instance: Instance, cluster: Cluster, clip: vec4f) {
}

fn hook_triangle(instance: Instance, corners: vec3u, a: vec3f, b: vec3f, c: vec3f) {
}

fn hook_depth_bias(a: vec3f, b: vec3f, c: vec3f) -> f32 {
    return depth_map_bias(a, b, c);
}

fn hook_covered(instance: Instance, weights: vec3f) -> bool {
    return true;
}

fn hook_write(pixel: u32, depth: f32, id: u32) {
    depth_map_write(pixel, depth);
}

@compute @workgroup_size(128)
fn main(@builtin(workgroup_id) group: vec3u, @builtin(num_workgroups) groups: vec3u,
        @builtin(local_invocation_index) thread: u32) {
    raster_software(group.x, groups.x, thread);
}
