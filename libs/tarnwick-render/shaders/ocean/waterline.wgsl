// The water line's update: for every spot of the 512 x 512 window round
// the camera, where the water stands now and the highest it has reached
// lately, which falls back towards the present as the spot dries. A spot's
// reach is the highest water over it and its four side neighbours, so a
// rock face or a sea wall is wetted as high as the waves beside it stand.

#include "common/math.wgsl"
#include "ocean/surface_params.wgsl"
#include "ocean/seabed.wgsl"
#include "ocean/waterline_params.wgsl"

@group(0) @binding(0) var<uniform> surface: SurfaceParams;
@group(0) @binding(1) var<uniform> waterline: WaterlineParams;
@group(0) @binding(2) var displacement: texture_2d_array<f32>;
@group(0) @binding(3) var wave_sampler: sampler;
@group(0) @binding(4) var seabed_map: texture_depth_2d;
@group(0) @binding(5) var previous: texture_2d<f32>;
@group(0) @binding(6) var current: texture_storage_2d<rg32float, write>;

// This workgroup's 8 x 8 heights and the ring round them.
var<workgroup> tile: array<f32, 100>;

// The waves of the three cascades at the map's scale, squeezed over the seabed.
fn displaced(calm: vec2f) -> vec3f {
    var sum = vec3f(0.0);
    for (var c = 0; c < 3; c++) {
        let t = surface.sizes[c];
        let level = max(log2(waterline.grid.x / (t / surface.grid.x)), 0.0);
        sum += textureSampleLevel(displacement, wave_sampler, calm / t, c, level).xyz;
    }
    return shoal(sum, water_depth_at(calm));
}

// The drawn surface carries each calm point sideways by the sway: the water
// over xz came from about xz less that sway (one step is enough at 0.25 m).
fn water_height(xz: vec2f) -> f32 {
    let first = displaced(xz);
    let source = xz - surface.grid.y * first.xz;
    return surface.sizes.w + displaced(source).y;
}

// The world texel that map texel `index` holds this frame (indices wrap).
fn world_texel(index: vec2f) -> vec2f {
    let first = waterline.window.xy;
    let d = index - first;
    return first + (d - floor(d / waterline.grid.y) * waterline.grid.y);
}

const SIDES = array<vec2i, 4>(vec2i(1, 0), vec2i(-1, 0), vec2i(0, 1), vec2i(0, -1));

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3u, @builtin(local_invocation_index) li: u32,
        @builtin(workgroup_id) group: vec3u) {
    let corner = vec2f(group.xy * 8u) - 1.0;
    for (var i = li; i < 100u; i += 64u) {
        let cell = corner + vec2f(f32(i % 10u), f32(i / 10u));
        tile[i] = water_height((world_texel(cell) + 0.5) * waterline.grid.x);
    }
    workgroupBarrier();
    let size = u32(waterline.grid.y);
    if id.x >= size || id.y >= size {
        return;
    }
    let index = vec2f(id.xy);
    let texel = world_texel(index);
    let local = vec2i(id.xy - group.xy * 8u) + 1;
    let now = tile[local.x + local.y * 10];
    var reaches = now;
    for (var s = 0; s < 4; s++) {
        let side = SIDES[s];
        let beside = texel + vec2f(side);
        // Across the map's wrap seam the tile holds the far side's spot.
        if all(world_texel(index + vec2f(side)) == beside) {
            let at = local + side;
            reaches = max(reaches, tile[at.x + at.y * 10]);
        } else {
            reaches = max(reaches, water_height((beside + 0.5) * waterline.grid.x));
        }
    }
    var high = reaches;
    if waterline.grid.w > 0.5 && in_waterline_window(texel, waterline.window.zw) {
        let remembered = textureLoad(previous, vec2i(id.xy), 0).r;
        high = max(reaches, reaches + (remembered - reaches) * waterline.grid.z);
    }
    textureStore(current, vec2i(id.xy), vec4f(high, now, 0.0, 0.0));
}
