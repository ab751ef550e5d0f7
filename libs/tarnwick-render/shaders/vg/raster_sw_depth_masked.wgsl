// The software rasteriser of a depth map's small cut-out clusters: the
// entries from opaque_end + masked_sw_base on, each sample written as a
// stamped depth word only where the colour map is solid.

#include "vg/raster_common.wgsl"
#include "vg/depth_words.wgsl"
#include "vg/raster_sw_depth_hooks.wgsl"
#include "vg/raster_masked.wgsl"
#include "vg/raster_sw_body.wgsl"
#include "vg/raster_sw_masked_hooks.wgsl"

fn hook_depth_bias(a: vec3f, b: vec3f, c: vec3f) -> f32 {
    return depth_map_bias(a, b, c);
}

fn hook_write(pixel: u32, depth: f32, id: u32) {
    depth_map_write(pixel, depth);
}

@compute @workgroup_size(128)
fn main(@builtin(workgroup_id) group: vec3u, @builtin(num_workgroups) groups: vec3u,
        @builtin(local_invocation_index) thread: u32) {
    raster_software(group.x, groups.x, thread);
}
