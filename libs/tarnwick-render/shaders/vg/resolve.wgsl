// The visibility resolve: the main view's visibility buffer into the
// G-buffer. Each pixel places its triangle's three corners again exactly as
// the rasterisers placed them, solves the perspective-correct barycentrics of
// its centre (and of the pixels to the right and below, for exact
// derivatives with no 2 x 2 seams), samples its material, wets it, and
// stores albedo, normal, emissive, motion and depth.
// The host cuts the "depth" sections under the separate depth pass, the
// "glow" sections for a scene without emissive maps and the "layered"
// sections for a scene without textured ground of three kinds.

#include "common/math.wgsl"
#include "common/frame.wgsl"
#include "common/scene.wgsl"
#include "common/noise.wgsl"
#include "common/dispatch.wgsl"
#include "ocean/waterline_params.wgsl"
#include "common/wetness.wgsl"

// Parts a frame may do without: water on surfaces (the sea's and the
// rain's), and the debug views. Built without them where no frame needs
// them yet, the resolve compiles in about four fifths of the time on a CPU
// driver.
override WET_SURFACES: bool = true;
override DEBUG_VIEWS: bool = true;
#include "rain/params.wgsl"
#include "rain/surface.wgsl"

const BLEND_LEAST: f32 = 0.002;
const BLEND_RELIEF: f32 = 0.5;
const BLEND_DEPTH: f32 = 0.25;
const BLEND_BREAKUP: f32 = 0.6;
// Rotation of the second and the far-large copies that hide tiling.
const TILING_COS: f32 = 0.799;
const TILING_SIN: f32 = 0.602;
const SECOND_SCALE: f32 = 0.73;
const LARGE_SCALE_A: f32 = 0.083;
const LARGE_SCALE_B: f32 = 0.0137;
// The level that holds a texture's average colour (clamped to its smallest).
const AVERAGE_LEVEL: f32 = 16.0;
// Shading model numbers in the emissive target's alpha.
const SHADING_FOLIAGE: f32 = 2.0;

@group(0) @binding(0) var<uniform> frame: Frame;
@group(0) @binding(1) var<storage, read> vis_depth: array<u32>;
@group(0) @binding(2) var<storage, read> vis_id: array<u32>;
@group(0) @binding(3) var<storage, read> visible: array<VisibleCluster>;
@group(0) @binding(4) var<storage, read> instances: array<Instance>;
@group(0) @binding(5) var<storage, read> clusters: array<Cluster>;
@group(0) @binding(6) var<storage, read> vertices: array<u32>;
@group(0) @binding(7) var<storage, read> triangles: array<u32>;
@group(0) @binding(8) var<storage, read> materials: array<Material>;
@group(0) @binding(9) var bone_texture: texture_2d<f32>;
@group(0) @binding(10) var wind_field: texture_2d<f32>;

@group(1) @binding(0) var out_albedo: texture_storage_2d<rgba8unorm, write>;
@group(1) @binding(1) var out_normal: texture_storage_2d<rgba16float, write>;
@group(1) @binding(2) var out_emissive: texture_storage_2d<rgba16float, write>;
@group(1) @binding(3) var out_motion: texture_storage_2d<rg32float, write>;
// depth:begin
@group(1) @binding(4) var out_depth: texture_storage_2d<r32float, write>;
// depth:end
@group(1) @binding(5) var material_sampler: sampler;
@group(1) @binding(6) var base_color: texture_2d_array<f32>;
@group(1) @binding(7) var base_normal: texture_2d_array<f32>;
@group(1) @binding(8) var base_material: texture_2d_array<f32>;
@group(1) @binding(9) var middle_color: texture_2d_array<f32>;
@group(1) @binding(10) var middle_normal: texture_2d_array<f32>;
@group(1) @binding(11) var middle_material: texture_2d_array<f32>;
@group(1) @binding(12) var top_color: texture_2d_array<f32>;
@group(1) @binding(13) var top_normal: texture_2d_array<f32>;
@group(1) @binding(14) var top_material: texture_2d_array<f32>;
// glow:begin
@group(1) @binding(15) var glow_maps: texture_2d_array<f32>;
// glow:end

@group(2) @binding(0) var<uniform> waterline: WaterlineParams;
@group(2) @binding(1) var waterline_map: texture_2d<f32>;

fn vertex_word(word: u32) -> u32 {
    return vertices[word];
}

fn triangle_word(word: u32) -> u32 {
    return triangles[word];
}

#include "common/skin_vertex.wgsl"
#include "common/sway_vertex.wgsl"

// ---- Barycentrics ----

fn is_finite(v: f32) -> bool {
    // On the exponent bits, so that no compiler folds the test away.
    return (bitcast<u32>(v) & 0x7f800000u) != 0x7f800000u;
}

// Perspective-correct barycentrics of the point seen at `ndc`, from the
// corners in homogeneous clip space (no division by w, which fails for a
// triangle crossing the eye plane). Degenerate: (1, 0, 0).
fn barycentrics(c0: vec4f, c1: vec4f, c2: vec4f, ndc: vec2f) -> vec3f {
    let x = vec3f(c0.x - ndc.x * c0.w, c1.x - ndc.x * c1.w, c2.x - ndc.x * c2.w);
    let y = vec3f(c0.y - ndc.y * c0.w, c1.y - ndc.y * c1.w, c2.y - ndc.y * c2.w);
    let w = cross(x, y);
    let sum = w.x + w.y + w.z;
    if !(abs(sum) > 1.0e-30) {
        return vec3f(1.0, 0.0, 0.0);
    }
    let b = w / sum;
    if !(is_finite(b.x) && is_finite(b.y) && is_finite(b.z)) {
        return vec3f(1.0, 0.0, 0.0);
    }
    return b;
}

fn pixel_ndc(p: vec2f) -> vec2f {
    let u = p * frame.inv_viewport;
    return vec2f(2.0 * u.x - 1.0, 1.0 - 2.0 * u.y);
}

// ---- The corners ----

// A triangle's three corners as the rasterisers placed them, and what the
// resolve needs of them besides: last frame's mesh positions (posed by last
// frame's bones), the normals turned as the corners were, and the wind's
// offsets now and a frame ago, and the texture coordinates (read from the
// same pool words).
struct Corners {
    mesh: array<vec3f, 3>,
    world: array<vec3f, 3>,
    before: array<vec3f, 3>,
    normals: array<vec3f, 3>,
    sway_now: array<vec3f, 3>,
    sway_before: array<vec3f, 3>,
    uvs: array<vec2f, 3>,
}

// The pool words of a triangle's three corners.
fn load_corners(cluster: Cluster, corners: vec3u) -> array<PackedVertex, 3> {
    var packed: array<PackedVertex, 3>;
    for (var k = 0u; k < 3u; k++) {
        packed[k] = load_vertex(cluster, corners[k]);
    }
    return packed;
}

// A triangle's corners placed, their pool words read here.
fn place_corners(instance: Instance, cluster: Cluster, corners: vec3u) -> Corners {
    return place_read_corners(instance, cluster, corners, load_corners(cluster, corners));
}

// The same from the corners' pool words already read (`load_corners`).
fn place_read_corners(instance: Instance, cluster: Cluster, corners: vec3u, packed: array<PackedVertex, 3>) -> Corners {
    var out: Corners;
    for (var k = 0u; k < 3u; k++) {
        let local = corners[k];
        let v = packed[k];
        let p = decode_position(instance, v);
        var n = decode_normal(v);
        // The same steps as the rasterisers' place_world.
        let mesh = posed_position(instance, cluster, local, p);
        let rest = transform_point(instance, mesh);
        var world = rest;
        out.before[k] = p;
        if instance_skinned(instance) {
            let skin = load_skin(cluster, local);
            out.before[k] = skin_point(skin_rows(instance.bones, skin, true), p);
            n = normalize(skin_direction(skin_rows(instance.bones, skin, false), n));
        }
        var normal = transform_normal(instance, n);
        out.sway_now[k] = vec3f(0.0);
        out.sway_before[k] = vec3f(0.0);
        if instance_sways(instance) {
            let w = wind_params();
            if w.sway != 0.0 {
                world = swayed_position(instance, mesh, rest, frame.camera_position);
                let swayed = vertex_sway(w, instance, mesh, rest, frame.camera_position);
                out.sway_now[k] = world - rest;
                out.sway_before[k] = swayed.before;
                normal = normalize(bend_direction(swayed.bend, normal));
            }
        }
        out.mesh[k] = mesh;
        out.world[k] = world;
        out.normals[k] = normal;
        out.uvs[k] = decode_uv(instance, v);
    }
    return out;
}

// ---- Material sampling ----

struct LayerSample {
    color: vec4f,
    normal: vec2f,
    data: vec2f,
}

// The three maps of a material's layer, from the tier that holds it now.
fn sample_layer(material: Material, uv: vec2f, ddx: vec2f, ddy: vec2f) -> LayerSample {
    let slot = i32(material.texture_slot);
    if material.texture_tier == TIER_MIDDLE {
        return LayerSample(textureSampleGrad(middle_color, material_sampler, uv, slot, ddx, ddy),
                           textureSampleGrad(middle_normal, material_sampler, uv, slot, ddx, ddy).xy,
                           textureSampleGrad(middle_material, material_sampler, uv, slot, ddx, ddy).xy);
    }
    if material.texture_tier == TIER_TOP {
        return LayerSample(textureSampleGrad(top_color, material_sampler, uv, slot, ddx, ddy),
                           textureSampleGrad(top_normal, material_sampler, uv, slot, ddx, ddy).xy,
                           textureSampleGrad(top_material, material_sampler, uv, slot, ddx, ddy).xy);
    }
    return LayerSample(textureSampleGrad(base_color, material_sampler, uv, slot, ddx, ddy),
                       textureSampleGrad(base_normal, material_sampler, uv, slot, ddx, ddy).xy,
                       textureSampleGrad(base_material, material_sampler, uv, slot, ddx, ddy).xy);
}

fn sample_color(material: Material, uv: vec2f, ddx: vec2f, ddy: vec2f) -> vec4f {
    let slot = i32(material.texture_slot);
    if material.texture_tier == TIER_MIDDLE {
        return textureSampleGrad(middle_color, material_sampler, uv, slot, ddx, ddy);
    }
    if material.texture_tier == TIER_TOP {
        return textureSampleGrad(top_color, material_sampler, uv, slot, ddx, ddy);
    }
    return textureSampleGrad(base_color, material_sampler, uv, slot, ddx, ddy);
}

fn sample_color_level(material: Material, uv: vec2f, level: f32) -> vec4f {
    let slot = i32(material.texture_slot);
    if material.texture_tier == TIER_MIDDLE {
        return textureSampleLevel(middle_color, material_sampler, uv, slot, level);
    }
    if material.texture_tier == TIER_TOP {
        return textureSampleLevel(top_color, material_sampler, uv, slot, level);
    }
    return textureSampleLevel(base_color, material_sampler, uv, slot, level);
}

fn tiling_rotate(v: vec2f) -> vec2f {
    return vec2f(TILING_COS * v.x - TILING_SIN * v.y, TILING_SIN * v.x + TILING_COS * v.y);
}

// Breaks up a texture's repetition, for a material that asks for it: a
// rotated second copy mixed in, and two large copies that vary its
// brightness around its average. Otherwise the material's colour as it is.
fn hide_tiling(material: Material, first: vec3f, uv: vec2f, ddx: vec2f, ddy: vec2f) -> vec3f {
    let s = material.macro_variation;
    // One loop reads the three copies, with a count the compiler cannot see
    // (none without variation): written out, a CPU driver compiles their
    // sampling code three times.
    var second = vec3f(0.0);
    var a = vec3f(0.0);
    var b = vec3f(0.0);
    for (var i = 0u; i < select(0u, 3u, s > 0.0); i++) {
        var scale = SECOND_SCALE;
        var at = tiling_rotate(uv);
        var dx = tiling_rotate(ddx);
        var dy = tiling_rotate(ddy);
        if i == 1u {
            scale = LARGE_SCALE_A;
            at = uv;
            dx = ddx;
            dy = ddy;
        } else if i == 2u {
            scale = LARGE_SCALE_B;
        }
        let copy = sample_color(material, at * scale, dx * scale, dy * scale).rgb;
        if i == 0u {
            second = copy;
        } else if i == 1u {
            a = copy;
        } else {
            b = copy;
        }
    }
    if !(s > 0.0) {
        return material.base_color.rgb * first;
    }
    let mixed = mix(first, second, 0.5 * s);
    let average = max(luminance(sample_color_level(material, uv, AVERAGE_LEVEL).rgb), 0.01);
    let variation = clamp(luminance(a) * luminance(b) / (average * average), 0.6, 1.45);
    return material.base_color.rgb * mixed * mix(1.0, variation, s);
}

struct MaterialSurface {
    albedo: vec3f,
    cavity: f32,
    roughness: f32,
    metallic: f32,
    // Tangent-space tilt of the normal map.
    tilt: vec2f,
}

fn plain_surface(material: Material) -> MaterialSurface {
    return MaterialSurface(material.base_color.rgb, 1.0, material.roughness, material.metallic, vec2f(0.0));
}

// A textured material at uv with gradients already scaled for the mip level.
fn textured_surface(material: Material, uv: vec2f, ddx: vec2f, ddy: vec2f) -> MaterialSurface {
    let maps = sample_layer(material, uv, ddx, ddy);
    var s: MaterialSurface;
    s.albedo = hide_tiling(material, maps.color.rgb, uv, ddx, ddy);
    s.cavity = select(maps.color.a, 1.0, (material.flags & MATERIAL_MASKED) != 0u);
    s.roughness = clamp(material.roughness * maps.data.x * 2.0, 0.04, 1.0);
    s.metallic = material.metallic * maps.data.y;
    s.tilt = (maps.normal * 2.0 - 1.0) * material.normal_strength;
    return s;
}

// A textured surface: its own material at the mesh's texture coordinates,
// or ground of three kinds (this material and the two after it, by shares
// that the mesh's coordinates hold, each kind laid by the world's x and z).
// Every kind is sampled by one loop, whose count the compiler cannot see:
// written out, a CPU driver compiles the sampling code once for each kind.
fn layered_surface(blends: bool, index: u32, material: Material, raw: vec2f, uv: vec2f, duvx: vec2f,
                   duvy: vec2f, world: vec3f, dpdx: vec3f, dpdy: vec3f) -> MaterialSurface {
    var shares = vec3f(1.0, 0.0, 0.0);
    var breakup = vec3f(0.0);
    if blends {
        shares = vec3f(1.0 - raw.x - raw.y, raw.x, raw.y);
        if max(shares.x, max(shares.y, shares.z)) < 0.999 {
            let p = vec3f(world.x, 0.0, world.z);
            let sand = gradient_noise(0.45 * p, 811u).x + 0.5 * gradient_noise(1.3 * p, 812u).x;
            let dirt = gradient_noise(0.45 * p + 17.0, 813u).x + 0.5 * gradient_noise(1.3 * p + 17.0, 814u).x;
            breakup = vec3f(0.0, sand, dirt) * BLEND_BREAKUP * smoothstep(vec3f(BLEND_LEAST), vec3f(0.1), shares);
        }
    }
    // Each kind in a variable of its own: an array indexed in the loop would
    // cost the CPU driver a scattered write per lane.
    let none = MaterialSurface(vec3f(0.0), 0.0, 0.0, 0.0, vec2f(0.0));
    var first = none;
    var second = none;
    var third = none;
    var scores = vec3f(-1.0);
    for (var k = 0u; k < select(1u, 3u, blends); k++) {
        if shares[k] <= BLEND_LEAST {
            continue;
        }
        var m = material;
        var at = uv;
        var dx = duvx * frame.mip_scale;
        var dy = duvy * frame.mip_scale;
        if blends {
            m = materials[index + k];
            let scale = m.uv_scale * frame.mip_scale;
            at = world.xz * m.uv_scale;
            dx = dpdx.xz * scale;
            dy = dpdy.xz * scale;
        }
        var kind = plain_surface(m);
        if m.texture_layer >= 0 {
            kind = textured_surface(m, at, dx, dy);
        }
        scores[k] = shares[k] + breakup[k] + kind.cavity * BLEND_RELIEF;
        if k == 0u {
            first = kind;
        } else if k == 1u {
            second = kind;
        } else {
            third = kind;
        }
    }
    if !blends {
        return first;
    }
    let best = max(scores.x, max(scores.y, scores.z));
    var weights = max(scores - (best - BLEND_DEPTH), vec3f(0.0));
    weights = weights / max(weights.x + weights.y + weights.z, 1.0e-5);
    var s = none;
    for (var k = 0u; k < 3u; k++) {
        var kind = first;
        if k == 1u {
            kind = second;
        } else if k == 2u {
            kind = third;
        }
        s.albedo += kind.albedo * weights[k];
        s.cavity += kind.cavity * weights[k];
        s.roughness += kind.roughness * weights[k];
        s.metallic += kind.metallic * weights[k];
        s.tilt += kind.tilt * weights[k];
    }
    return s;
}

// Three plain materials: narrow steps turn the smooth shares into an edge
// that wanders across triangles.
fn blended_plain(index: u32, raw: vec2f) -> MaterialSurface {
    let third = smoothstep(0.42, 0.58, raw.y);
    let second = smoothstep(0.38, 0.62, raw.x) * (1.0 - third);
    let first = 1.0 - second - third;
    let a = materials[index];
    let b = materials[index + 1u];
    let c = materials[index + 2u];
    return MaterialSurface(a.base_color.rgb * first + b.base_color.rgb * second + c.base_color.rgb * third, 1.0,
                           a.roughness * first + b.roughness * second + c.roughness * third,
                           a.metallic * first + b.metallic * second + c.metallic * third, vec2f(0.0));
}

// The normal map's tilt applied without stored tangents: the tangent frame
// comes from the position and texture-coordinate derivatives.
fn apply_tilt(n: vec3f, tilt: vec2f, dpdx: vec3f, dpdy: vec3f, duvx: vec2f, duvy: vec2f) -> vec3f {
    let tz = sqrt(max(1.0 - dot(tilt, tilt), 0.0));
    let perp_y = cross(dpdy, n);
    let perp_x = cross(n, dpdx);
    // Pixel rows count downwards, which makes this negative on a surface
    // facing the camera; without it every bump would shade as a dent.
    let side = select(-1.0, 1.0, dot(cross(dpdx, dpdy), n) >= 0.0);
    let t = (perp_y * duvx.x + perp_x * duvy.x) * side;
    let b = (perp_y * duvx.y + perp_x * duvy.y) * side;
    let scale = max(dot(t, t), dot(b, b));
    if scale > 1.0e-20 {
        let inv = inverseSqrt(scale);
        return normalize(t * (tilt.x * inv) + b * (tilt.y * inv) + n * tz);
    }
    return n;
}

// ---- Debug views ----

fn hash_color(v: u32) -> vec3f {
    let h = pcg(v);
    return vec3f(f32(h & 255u), f32((h >> 8u) & 255u), f32((h >> 16u) & 255u)) / 255.0 * 0.8 + 0.2;
}

fn wind_color(world: vec3f) -> vec3f {
    if SWAYING && textureDimensions(wind_field).y > WIND_FIELD_TEXELS && wind_params().texel > 0.0 {
        let v = wind_sample(wind_params(), world.xz).xy;
        let hue = atan2(v.y, v.x) / TAU + 0.5;
        let k = fract(hue + vec3f(0.0, 2.0 / 3.0, 1.0 / 3.0)) * 6.0 - 3.0;
        let tint = mix(vec3f(1.0), clamp(abs(k) - 1.0, vec3f(0.0), vec3f(1.0)), 0.6);
        return tint * clamp(length(v) / 12.0, 0.0, 1.0);
    }
    return vec3f(0.02);
}

// ---- The pass ----

// What the pixel at a block's centre sees, read once for the whole block: most
// of a block's pixels see the same instance, cluster and material, and many
// the same triangle. Per-pixel storage reads cost the CPU driver a pass over
// every lane; a read at one place for all the lanes does not. A pixel that
// sees something else reads its own.
struct Lead {
    // The centre's visibility word; `found` is 0 for sky.
    vis: u32,
    found: u32,
    entry: VisibleCluster,
    corners: vec3u,
}

// A block's centre record with what it names.
struct Held {
    lead: Lead,
    instance: Instance,
    cluster: Cluster,
    material: Material,
    vertices: array<PackedVertex, 3>,
}

// A workgroup is a row of eight invocations that resolves BLOCKS blocks of
// 8 x 8 pixels, one above the other, each invocation walking its column.
// Twin of `BLOCKS_DOWN` in resolve.
const BLOCKS: u32 = 4u;

// The record of `block`. Every invocation reads it, at the same places: the
// driver reads it once for all of them, with no workgroup memory and no
// barrier, which would cost a CPU driver seconds of compiling.
fn read_lead(block: vec2u, size: vec2u) -> Held {
    var held: Held;
    let pixel = min(block * 8u + 4u, size - 1u);
    let index = pixel.y * size.x + pixel.x;
    held.lead.found = 0u;
    if bitcast<f32>(vis_depth[index]) <= 0.0 {
        return held;
    }
    let vis = vis_id[index];
    let entry = visible[vis >> 7u];
    held.instance = instances[entry.instance];
    held.cluster = clusters[entry.cluster];
    let corners = load_triangle(held.cluster, vis & 0x7fu);
    held.lead = Lead(vis, 1u, entry, corners);
    held.material = materials[instance_material(held.instance)];
    held.vertices = load_corners(held.cluster, corners);
    return held;
}

fn store_sky(pixel: vec2u) {
    textureStore(out_albedo, pixel, vec4f(0.0));
    textureStore(out_normal, pixel, vec4f(0.0));
    textureStore(out_emissive, pixel, vec4f(0.0));
    textureStore(out_motion, pixel, vec4f(0.0));
}

@compute @workgroup_size(8, 1)
fn main(@builtin(workgroup_id) group_id: vec3u, @builtin(num_workgroups) groups: vec3u,
        @builtin(local_invocation_index) lane: u32) {
    let size = vec2u(frame.viewport);
    // Dealt out over the screen: see common/dispatch.wgsl.
    let group = spread_workgroup(group_id, groups, SPREAD_RUNS);
    let first = vec2u(group.x, group.y * BLOCKS);
    for (var b = 0u; b < BLOCKS; b++) {
        let block = first + vec2u(0u, b);
        let held = read_lead(block, size);
        for (var row = 0u; row < 8u; row++) {
            let id = block * 8u + vec2u(lane, row);
            if id.x < size.x && id.y < size.y {
                resolve_pixel(id, size, held);
            }
        }
    }
}

// Resolves one pixel, given its block's centre record.
fn resolve_pixel(pixel: vec2u, size: vec2u, held: Held) {
    let index = pixel.y * size.x + pixel.x;

    // 1. Depth, and sky where nothing was drawn.
    let depth = bitcast<f32>(vis_depth[index]);
    // depth:begin
    textureStore(out_depth, pixel, vec4f(depth, 0.0, 0.0, 0.0));
    // depth:end
    if depth <= 0.0 {
        store_sky(pixel);
        return;
    }

    // 2. What was drawn here.
    let vis = vis_id[index];
    let visible_index = vis >> 7u;
    var entry = held.lead.entry;
    var instance = held.instance;
    var cluster = held.cluster;
    var material = held.material;
    var corners = held.lead.corners;
    var packed = held.vertices;
    let same_cluster = held.lead.found != 0u && visible_index == held.lead.vis >> 7u;
    if !same_cluster {
        entry = visible[visible_index];
        instance = instances[entry.instance];
        cluster = clusters[entry.cluster];
        material = materials[instance_material(instance)];
    }
    if !same_cluster || vis != held.lead.vis {
        corners = load_triangle(cluster, vis & 0x7fu);
        packed = load_corners(cluster, corners);
    }
    let material_index = instance_material(instance);

    // 3-6. The corners, placed as the rasterisers place them: this frame's
    // world positions and normals, and last frame's mesh positions and
    // sway.
    let placed = place_read_corners(instance, cluster, corners, packed);
    let mesh = placed.mesh;
    let world = placed.world;
    let before = placed.before;
    let normals = placed.normals;
    let sway_now = placed.sway_now;
    let sway_before = placed.sway_before;
    var uvs: array<vec2f, 3>;
    for (var k = 0u; k < 3u; k++) {
        uvs[k] = placed.uvs[k] * material.uv_scale;
    }

    // 7-8. Barycentrics at the centre and one pixel right and below.
    let c0 = frame.view_proj * vec4f(world[0], 1.0);
    let c1 = frame.view_proj * vec4f(world[1], 1.0);
    let c2 = frame.view_proj * vec4f(world[2], 1.0);
    let centre = vec2f(pixel) + 0.5;
    let b = barycentrics(c0, c1, c2, pixel_ndc(centre));
    let bx = barycentrics(c0, c1, c2, pixel_ndc(centre + vec2f(1.0, 0.0)));
    let by = barycentrics(c0, c1, c2, pixel_ndc(centre + vec2f(0.0, 1.0)));

    // 9. Position, texture coordinates and their derivatives.
    let p = b.x * world[0] + b.y * world[1] + b.z * world[2];
    let dpdx = bx.x * world[0] + bx.y * world[1] + bx.z * world[2] - p;
    let dpdy = by.x * world[0] + by.y * world[1] + by.z * world[2] - p;
    let uv = b.x * uvs[0] + b.y * uvs[1] + b.z * uvs[2];
    let duvx = bx.x * uvs[0] + bx.y * uvs[1] + bx.z * uvs[2] - uv;
    let duvy = by.x * uvs[0] + by.y * uvs[1] + by.z * uvs[2] - uv;

    // 10. The surface normal, towards the camera on a two-sided back face.
    var surface_normal = normalize(b.x * normals[0] + b.y * normals[1] + b.z * normals[2]);
    if (material.flags & MATERIAL_TWO_SIDED) != 0u {
        let face = cross(world[1] - world[0], world[2] - world[0]);
        if dot(face, frame.camera_position - world[0]) < 0.0 {
            surface_normal = -surface_normal;
        }
    }

    // 11. The surface from the material.
    let textured = material.texture_layer >= 0;
    var s = plain_surface(material);
    var tangent_dx = duvx;
    var tangent_dy = duvy;
    let blends = (material.flags & MATERIAL_BLENDS) != 0u;
    let raw = uv / max(material.uv_scale, 1.0e-6);
    if textured {
        var layered = false;
        // layered:begin
        layered = blends;
        // layered:end
        s = layered_surface(layered, material_index, material, raw, uv, duvx, duvy, p, dpdx, dpdy);
        if layered {
            tangent_dx = dpdx.xz;
            tangent_dy = dpdy.xz;
        }
    } else if blends {
        s = blended_plain(material_index, raw);
    }
    var normal = surface_normal;
    if textured {
        normal = apply_tilt(surface_normal, s.tilt, dpdx, dpdy, tangent_dx, tangent_dy);
    }

    // 12. Water on the surface: the sea's and the rain's.
    var wet = WetSurface(s.albedo, s.roughness, normal, 0.0);
    if WET_SURFACES {
        let sea = sea_wetness(s.roughness, s.metallic, s.cavity, p);
        let rained = rain_wetness(p, surface_normal);
        let drains = mix(1.0, RAIN_POROUS_WETNESS, porosity(s.roughness, s.metallic));
        let rain_wet = clamp(max(min(rained.wet, drains), rained.puddle) * (1.0 + (1.0 - s.cavity) * 0.25), 0.0,
                             1.0);
        wet = under_puddle(
            wet_material(s.albedo, s.roughness, s.metallic, normal, surface_normal, max(sea.x, rain_wet), sea.y),
            surface_normal, rained);
    }
    let albedo = wet.albedo;
    let roughness = wet.roughness;
    normal = wet.normal;

    // 13. Motion: where this surface point was last frame, both projections
    // unjittered. This frame's point goes through the same steps as last
    // frame's (the same mesh point through this frame's rows), so that a
    // still instance under a still camera moves by exactly 0.
    let local = b.x * before[0] + b.y * before[1] + b.z * before[2];
    let prev_world = transform_prev_point(instance, local) + b.x * sway_before[0] + b.y * sway_before[1]
        + b.z * sway_before[2];
    let now_local = b.x * mesh[0] + b.y * mesh[1] + b.z * mesh[2];
    let now_world = transform_point(instance, now_local) + b.x * sway_now[0] + b.y * sway_now[1]
        + b.z * sway_now[2];
    let prev_clip = frame.prev_view_proj * vec4f(prev_world, 1.0);
    let now_clip = frame.unjittered_view_proj * vec4f(now_world, 1.0);
    let motion = (prev_clip.xy / prev_clip.w - now_clip.xy / now_clip.w) * vec2f(0.5, -0.5);

    // 14. Emitted light.
    var emissive = material.emissive * abs(instance.glow);
    // glow:begin
    let glow_layer = material.flags >> MATERIAL_GLOW_SHIFT;
    if glow_layer != 0u {
        let glow = textureSampleGrad(glow_maps, material_sampler, uv, i32(glow_layer - 1u), duvx * frame.mip_scale,
                                     duvy * frame.mip_scale).rgb;
        emissive *= glow / MATERIAL_GLOW_AVERAGE;
    }
    // glow:end
    if instance.glow < 0.0 {
        // A lamp behind red glass.
        emissive = dot(emissive, vec3f(0.6)) * vec3f(1.0, 0.035, 0.012);
    }

    // 15. Debug views replace the emitted colour.
    let shade = max(dot(normal, frame.sun_direction) * 0.5 + 0.5, 0.1);
    if DEBUG_VIEWS {
        switch frame.debug_mode {
            case DEBUG_CLUSTERS: {
                emissive = hash_color(entry.cluster * 31u + entry.instance * 977u) * shade;
            }
            case DEBUG_TRIANGLES: {
                emissive = hash_color(vis) * shade;
            }
            case DEBUG_RASTER_MODE: {
                // The hardware ranges grow down from the ends of their lists.
                let len = arrayLength(&visible);
                let hardware = select(visible_index >= len / 2u, visible_index >= len / 10u * 9u,
                                      is_masked(instance));
                emissive = select(vec3f(0.1, 0.9, 0.2), vec3f(1.0, 0.15, 0.1), hardware) * shade;
            }
            case DEBUG_INSTANCES: {
                emissive = hash_color(entry.instance) * shade;
            }
            case DEBUG_ALBEDO: {
                emissive = albedo;
            }
            case DEBUG_NORMALS: {
                emissive = normal * 0.5 + 0.5;
            }
            case DEBUG_MOTION: {
                // A hundredth of the screen per frame is full colour.
                emissive = vec3f(clamp(vec2f(0.5) - vec2f(motion.x, -motion.y) * 50.0, vec2f(0.0), vec2f(1.0)),
                                 0.5);
            }
            case DEBUG_WIND: {
                emissive = wind_color(p) * shade;
            }
            case DEBUG_WETNESS: {
                emissive = mix(vec3f(0.12), vec3f(0.1, 0.45, 1.0), wet.wetness) * shade;
            }
            default: {}
        }
    }

    // 16. The four colour targets.
    let foliage = select(0.0, SHADING_FOLIAGE, (material.flags & MATERIAL_FOLIAGE) != 0u);
    textureStore(out_albedo, pixel, vec4f(albedo, s.cavity));
    textureStore(out_normal, pixel, vec4f(oct_encode(normal), roughness, s.metallic));
    textureStore(out_emissive, pixel, vec4f(emissive, foliage));
    textureStore(out_motion, pixel, vec4f(motion, 0.0, 0.0));
}
