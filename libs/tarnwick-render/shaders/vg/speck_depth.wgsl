// A depth map's specks: clusters under a few texels across that the cull
// placed as one small rectangle of texels at the depth of their far side,
// raised into the drawing's depth words.

#include "vg/pass_view.wgsl"
#include "vg/cull_state.wgsl"
#include "vg/depth_words.wgsl"

const SPECK_GROUP_SIZE: u32 = 64u;

// place: first texel x in bits 0-12, y in bits 13-25, how many more texels
// in x in bits 26-27 and in y in bits 28-29; depth: the reversed depth of the
// far side in 24 bits.
struct Speck {
    place: u32,
    depth: u32,
}

@group(0) @binding(0) var<uniform> view: PassView;
@group(0) @binding(1) var<storage, read> specks: array<Speck>;
@group(0) @binding(2) var<storage, read> cull_state: CullStateRead;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3u, @builtin(num_workgroups) groups: vec3u) {
    let count = min(cull_state.speck_count, arrayLength(&specks));
    let size = vec2u(view.viewport);
    for (var item = id.x; item < count; item += groups.x * SPECK_GROUP_SIZE) {
        let speck = specks[item];
        let first = vec2u(speck.place & 0x1fffu, (speck.place >> 13u) & 0x1fffu);
        let more = vec2u((speck.place >> 26u) & 3u, (speck.place >> 28u) & 3u);
        // The cull keeps the rectangle inside the map; the test only guards.
        let last = min(first + more, size - 1u);
        let word = (view.stamp << DEPTH_STAMP_SHIFT) | (speck.depth & 0xffffffu);
        for (var y = first.y; y <= last.y; y++) {
            for (var x = first.x; x <= last.x; x++) {
                raise_depth_word(y * size.x + x, word);
            }
        }
    }
}
