// Lists, for every 16 x 16-pixel tile of the main view, the point lights
// whose range reaches the surfaces seen in it: one workgroup per tile, one
// thread per column of it. The tile's depth range bounds the lights along
// the view axis and its four side planes across it. Each thread takes its
// column's range in registers before the shared atomics: on a CPU driver
// those run lane by lane, and two a pixel were most of this pass's cost.

#include "common/environment.wgsl"
#include "common/scene.wgsl"
#include "lighting/light_tiles_common.wgsl"

@group(0) @binding(0) var depth_texture: texture_2d<f32>;
@group(0) @binding(1) var<storage, read> lights: array<Light>;
@group(0) @binding(2) var<storage, read_write> tiles: array<u32>;

// Reversed-Z depth bits: positive floats order as their bits.
var<workgroup> nearest_bits: atomic<u32>;
var<workgroup> farthest_bits: atomic<u32>;
var<workgroup> found: atomic<u32>;
var<workgroup> listed: array<u32, TILE_MAX_LIGHTS>;

const WORKGROUP_THREADS: u32 = TILE_SIZE;
// Where the tile's corner rays are taken: far out, but not at infinity.
const CORNER_DEPTH: f32 = 1.0e-5;

// The world position at a screen position (in pixels, not a pixel's centre).
fn world_at(position: vec2f, depth: f32) -> vec3f {
    let h = frame.inv_view_proj * vec4f(pixel_to_ndc(position), depth, 1.0);
    return h.xyz / h.w;
}

// The plane through the camera and two corner rays, facing the tile's middle.
fn side_plane(a: vec3f, b: vec3f, middle: vec3f) -> vec4f {
    let camera = frame.camera_position;
    var normal = normalize(cross(a - camera, b - camera));
    if (dot(normal, middle - camera) < 0.0) {
        normal = -normal;
    }
    return vec4f(normal, -dot(normal, camera));
}

@compute @workgroup_size(TILE_SIZE)
fn main(@builtin(workgroup_id) tile: vec3u, @builtin(local_invocation_index) lane: u32) {
    if (lane == 0u) {
        atomicStore(&nearest_bits, 0u);
        atomicStore(&farthest_bits, 0xffffffffu);
        atomicStore(&found, 0u);
    }
    workgroupBarrier();

    let viewport = vec2u(frame.viewport);
    var near = 0u;
    var far = 0xffffffffu;
    for (var row = 0u; row < TILE_SIZE; row++) {
        let pixel = tile.xy * TILE_SIZE + vec2u(lane, row);
        if (all(pixel < viewport)) {
            let depth = textureLoad(depth_texture, pixel, 0).x;
            if (depth > 0.0) {
                near = max(near, bitcast<u32>(depth));
                far = min(far, bitcast<u32>(depth));
            }
        }
    }
    atomicMax(&nearest_bits, near);
    atomicMin(&farthest_bits, far);
    workgroupBarrier();

    let nearest = bitcast<f32>(atomicLoad(&nearest_bits));
    let farthest = bitcast<f32>(atomicLoad(&farthest_bits));
    // Only sky, or wholly outside the viewport: no light reaches the tile.
    if (nearest > 0.0) {
        let corner = vec2f(tile.xy * TILE_SIZE);
        let size = f32(TILE_SIZE);
        let c00 = world_at(corner, CORNER_DEPTH);
        let c10 = world_at(corner + vec2f(size, 0.0), CORNER_DEPTH);
        let c11 = world_at(corner + vec2f(size, size), CORNER_DEPTH);
        let c01 = world_at(corner + vec2f(0.0, size), CORNER_DEPTH);
        let middle = (c00 + c11) * 0.5;
        let planes = array<vec4f, 4>(side_plane(c00, c10, middle), side_plane(c10, c11, middle),
                                     side_plane(c11, c01, middle), side_plane(c01, c00, middle));
        let camera = frame.camera_position;
        // The view looks along -z.
        let forward = -vec3f(frame.view[0].z, frame.view[1].z, frame.view[2].z);
        let centre = tile.xy * TILE_SIZE + vec2u(TILE_SIZE / 2u);
        let near_along = dot(reconstruct_world(centre, nearest) - camera, forward);
        let far_along = dot(reconstruct_world(centre, farthest) - camera, forward);

        let count = min(frame.light_count, arrayLength(&lights));
        for (var i = lane; i < count; i += WORKGROUP_THREADS) {
            let light = lights[i];
            let along = dot(light.position - camera, forward);
            var reaches = along + light.range >= near_along && along - light.range <= far_along;
            for (var k = 0u; k < 4u && reaches; k++) {
                reaches = dot(planes[k].xyz, light.position) + planes[k].w >= -light.range;
            }
            if (reaches) {
                let slot = atomicAdd(&found, 1u);
                if (slot < TILE_MAX_LIGHTS) {
                    listed[slot] = i;
                }
            }
        }
    }
    workgroupBarrier();

    let listed_count = min(atomicLoad(&found), TILE_MAX_LIGHTS);
    let base = light_tile_base(tile.xy, viewport);
    if (lane == 0u) {
        tiles[base] = listed_count;
    }
    for (var i = lane; i < listed_count; i += WORKGROUP_THREADS) {
        tiles[base + 1u + i] = listed[i];
    }
}
