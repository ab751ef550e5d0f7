// Temporal anti-aliasing and upscaling: a jitter-aware resample of the
// current frame, blended with the reprojected history after clipping the
// history to the neighbourhood's colour box.

#include "common/frame.wgsl"
#include "common/math.wgsl"

@group(0) @binding(0) var<uniform> frame: Frame;
@group(0) @binding(1) var scene: texture_2d<f32>;
@group(0) @binding(2) var depth: texture_2d<f32>;
@group(0) @binding(3) var motion: texture_2d<f32>;
@group(0) @binding(4) var history: texture_2d<f32>;
@group(0) @binding(5) var linear_sampler: sampler;
@group(0) @binding(6) var output: texture_storage_2d<rgba16float, write>;
@group(0) @binding(7) var reactive: texture_2d<f32>;

const HALF_MAX: f32 = 65504.0;

fn finite3(c: vec3f) -> bool {
    // Not a number fails every comparison; infinity fails the bound.
    return all(abs(c) <= vec3f(3.4e38));
}

fn compress(c: vec3f) -> vec3f {
    let p = max(c, vec3f(0.0));
    return p / (1.0 + luminance(p));
}

fn decompress(c: vec3f) -> vec3f {
    return c / max(1.0 - luminance(c), 1.0e-4);
}

fn to_ycocg(c: vec3f) -> vec3f {
    return vec3f(0.25 * c.r + 0.5 * c.g + 0.25 * c.b, 0.5 * c.r - 0.5 * c.b, -0.25 * c.r + 0.5 * c.g - 0.25 * c.b);
}

fn from_ycocg(c: vec3f) -> vec3f {
    return vec3f(c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z);
}

// The history at `uv` through a five-tap Catmull-Rom filter; w = 0 when too
// little of it could be read.
fn sample_history(uv: vec2f) -> vec4f {
    let size = vec2f(textureDimensions(history));
    let sample_pos = uv * size;
    let p1 = floor(sample_pos - 0.5) + 0.5;
    let f = sample_pos - p1;
    let w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
    let w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
    let w2 = f * (0.5 + f * (2.0 - 1.5 * f));
    let w3 = f * f * (-0.5 + 0.5 * f);
    let w12 = w1 + w2;
    let p0 = (p1 - 1.0) / size;
    let p3 = (p1 + 2.0) / size;
    let p12 = (p1 + w2 / w12) / size;
    let positions = array<vec2f, 5>(vec2f(p12.x, p0.y), vec2f(p0.x, p12.y), p12, vec2f(p3.x, p12.y),
                                    vec2f(p12.x, p3.y));
    let weights = array<f32, 5>(w12.x * w0.y, w0.x * w12.y, w12.x * w12.y, w3.x * w12.y, w12.x * w3.y);
    var sum = vec3f(0.0);
    var kept = 0.0;
    for (var i = 0; i < 5; i++) {
        let c = textureSampleLevel(history, linear_sampler, positions[i], 0.0).rgb;
        if (finite3(c)) {
            sum += c * weights[i];
            kept += weights[i];
        }
    }
    if (kept <= 1.0e-4 || !finite3(sum)) {
        return vec4f(0.0);
    }
    return vec4f(max(sum / kept, vec3f(0.0)), 1.0);
}

// What the 3 x 3 neighbourhood of a pixel gives: the nearest surface, the
// colour box's moments and the jitter-aware resample.
struct Neighbourhood {
    nearest: vec2i,
    nearest_depth: f32,
    mean: vec3f,
    moment: vec3f,
    count: f32,
    resampled: vec3f,
    weight_sum: f32,
}

// The scene's colour as the neighbourhood reads it: compressed, with w = 1
// when it is a finite value and 0 when it is left out.
fn compressed_tap(raw: vec3f) -> vec4f {
    return select(vec4f(0.0), vec4f(compress(raw), 1.0), finite3(raw));
}

// The Gaussian weights of a pixel's three columns (or rows) of texels
// around `centre` along one axis, whose exponent splits into one of x and
// one of y: six exponentials a pixel rather than nine, and a column walk
// shares its columns' three.
fn axis_weights(centre: i32, last: i32, jitter: f32, scene: f32) -> vec3f {
    var w: vec3f;
    for (var k = 0; k < 3; k++) {
        let o = f32(clamp(centre + k - 1, 0, last)) + 0.5 + jitter - scene;
        w[k] = exp(-2.3 * o * o);
    }
    return w;
}

// Adds the texel at `p` (depth `d`, colour `tap`, resampling weight `w`) to
// the neighbourhood.
fn add_tap(n: ptr<function, Neighbourhood>, p: vec2i, d: f32, tap: vec4f, w: f32) {
    if (d > (*n).nearest_depth) {
        (*n).nearest_depth = d;
        (*n).nearest = p;
    }
    if (tap.w == 0.0) {
        return;
    }
    let c = tap.rgb;
    let ycocg = to_ycocg(c);
    (*n).mean += ycocg;
    (*n).moment += ycocg * ycocg;
    (*n).count += 1.0;
    (*n).resampled += c * w;
    (*n).weight_sum += w;
}

fn empty_neighbourhood(centre: vec2i) -> Neighbourhood {
    return Neighbourhood(centre, -1.0, vec3f(0.0), vec3f(0.0), 0.0, vec3f(0.0), 0.0);
}

fn jitter_pixels(render_size: vec2f) -> vec2f {
    return frame.jitter_ndc * 0.5 * render_size * vec2f(1.0, -1.0);
}

// The blend of the neighbourhood's resample with the clipped history, stored.
fn finish(id: vec2u, out_size: vec2u, uv: vec2f, render_size: vec2f, n: Neighbourhood) {
    let current = n.resampled / max(n.weight_sum, 1.0e-4);
    let nearest = n.nearest;

    var prev_uv: vec2f;
    if (n.nearest_depth > 0.0) {
        prev_uv = uv + textureLoad(motion, nearest, 0).rg;
    } else {
        let ndc = vec2f(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0);
        let world = frame.inv_view_proj * vec4f(ndc, 1.0e-6, 1.0);
        let prev_clip = frame.prev_view_proj * vec4f(world.xyz / world.w, 1.0);
        let prev_ndc = prev_clip.xy / prev_clip.w;
        prev_uv = vec2f(prev_ndc.x * 0.5 + 0.5, 0.5 - prev_ndc.y * 0.5);
    }

    let inside = all(prev_uv > vec2f(0.0)) && all(prev_uv < vec2f(1.0));
    if (!inside || frame.frame_index == 0u || frame.temporal_accumulation == 0u) {
        textureStore(output, vec2i(id), vec4f(min(max(decompress(current), vec3f(0.0)), vec3f(HALF_MAX)), 1.0));
        return;
    }

    let tapped = sample_history(prev_uv);
    let history_color = select(decompress(current), tapped.rgb, tapped.w > 0.0);
    if (n.count == 0.0) {
        textureStore(output, vec2i(id), vec4f(min(history_color, vec3f(HALF_MAX)), 1.0));
        return;
    }

    let mean = n.mean / n.count;
    let moment = n.moment / n.count;
    let deviation = sqrt(max(moment - mean * mean, vec3f(0.0)));
    let extent = max(1.25 * deviation, vec3f(1.0e-4));
    var h = to_ycocg(compress(history_color));
    let v = h - mean;
    let ratio = max(max(abs(v.x) / extent.x, abs(v.y) / extent.y), abs(v.z) / extent.z);
    if (ratio > 1.0) {
        h = mean + v / ratio;
    }

    let moved = length((prev_uv - uv) * render_size);
    let coverage = textureLoad(reactive, nearest, 0).r;
    let blend = max(clamp(0.06 * (render_size.x / f32(out_size.x)) + 0.012 * moved, 0.04, 0.3), coverage * 0.6);
    let result = mix(from_ycocg(h), current, blend);
    textureStore(output, vec2i(id), vec4f(min(max(decompress(result), vec3f(0.0)), vec3f(HALF_MAX)), 1.0));
}

// Any scene size: every pixel reads its own nine texels.
@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3u) {
    let out_size = textureDimensions(output);
    if (id.x >= out_size.x || id.y >= out_size.y) {
        return;
    }
    let render_size = vec2f(textureDimensions(scene));
    let last = vec2i(textureDimensions(scene)) - 1;
    let uv = (vec2f(id.xy) + 0.5) / vec2f(out_size);
    let scene_pos = uv * render_size;
    let centre = clamp(vec2i(floor(scene_pos)), vec2i(0), last);
    let jitter_px = jitter_pixels(render_size);

    let wx = axis_weights(centre.x, last.x, jitter_px.x, scene_pos.x);
    let wy = axis_weights(centre.y, last.y, jitter_px.y, scene_pos.y);
    var n = empty_neighbourhood(centre);
    for (var y = -1; y <= 1; y++) {
        for (var x = -1; x <= 1; x++) {
            let p = clamp(centre + vec2i(x, y), vec2i(0), last);
            add_tap(&n, p, textureLoad(depth, p, 0).r, compressed_tap(textureLoad(scene, p, 0).rgb),
                    wx[x + 1] * wy[y + 1]);
        }
    }
    finish(id.xy, out_size, uv, render_size, n);
}

// A scene of the output's own size, where neighbouring pixels share eight of
// their nine texels: the workgroup of 8 x 8 pixels reads its 10 x 10 texels
// once, into shared memory, instead of each pixel reading nine. A texel is one vec4
// there, the compressed colour and the depth: shared reads cost about what
// texture reads do here, so the depth rides in w, and a colour left out is
// marked by a negative red, which no compressed colour has.
const TILE_SIDE: u32 = 10u;
var<workgroup> tile: array<vec4f, 100>;

fn tile_entry(tap: vec4f, d: f32) -> vec4f {
    return select(vec4f(-1.0, 0.0, 0.0, d), vec4f(tap.rgb, d), tap.w != 0.0);
}

// The colour of a tile entry as `compressed_tap` gave it.
fn entry_tap(entry: vec4f) -> vec4f {
    return select(vec4f(0.0), vec4f(entry.rgb, 1.0), entry.r >= 0.0);
}

// Three neighbouring tile entries of one row.
struct TileRow {
    left: vec4f,
    middle: vec4f,
    right: vec4f,
}

fn tile_row(column: u32, row: u32) -> TileRow {
    let at = row * TILE_SIDE + column;
    return TileRow(tile[at], tile[at + 1u], tile[at + 2u]);
}

// Adds the row `dy` of the pixel's 3 x 3 texels, left to right, the row
// weighing `wy` and its columns `wx`.
fn add_row(n: ptr<function, Neighbourhood>, centre: vec2i, dy: i32, row: TileRow, last: vec2i, wx: vec3f, wy: f32) {
    add_tap(n, clamp(centre + vec2i(-1, dy), vec2i(0), last), row.left.w, entry_tap(row.left), wx.x * wy);
    add_tap(n, clamp(centre + vec2i(0, dy), vec2i(0), last), row.middle.w, entry_tap(row.middle), wx.y * wy);
    add_tap(n, clamp(centre + vec2i(1, dy), vec2i(0), last), row.right.w, entry_tap(row.right), wx.z * wy);
}

// A workgroup is one row of eight invocations, each filtering a column of
// eight pixels and keeping the three tile rows it is between: ten rows of
// three entries read for eight pixels instead of twenty-four.
const COLUMN_PIXELS: u32 = 8u;

@compute @workgroup_size(8, 1)
fn main_same_size(@builtin(workgroup_id) group: vec3u, @builtin(local_invocation_index) local: u32) {
    let last = vec2i(textureDimensions(scene)) - 1;
    let origin = vec2i(group.xy * 8u) - 1;
    for (var i = local; i < TILE_SIDE * TILE_SIDE; i += 8u) {
        let p = clamp(origin + vec2i(i32(i % TILE_SIDE), i32(i / TILE_SIDE)), vec2i(0), last);
        tile[i] = tile_entry(compressed_tap(textureLoad(scene, p, 0).rgb), textureLoad(depth, p, 0).r);
    }
    workgroupBarrier();

    let out_size = textureDimensions(output);
    let render_size = vec2f(textureDimensions(scene));
    let jitter_px = jitter_pixels(render_size);
    // Tile row r is the one above pixel row r, and tile column x the one
    // left of pixel column x.
    var above = tile_row(local, 0u);
    var middle = tile_row(local, 1u);
    // The column's pixels share their x, and with it their columns' weights.
    let column = group.x * 8u + local;
    let column_pos = (f32(column) + 0.5) / f32(out_size.x) * render_size.x;
    let wx = axis_weights(i32(column), last.x, jitter_px.x, column_pos);
    for (var r = 0u; r < COLUMN_PIXELS; r++) {
        let below = tile_row(local, r + 2u);
        let id = group.xy * 8u + vec2u(local, r);
        if (id.x < out_size.x && id.y < out_size.y) {
            let uv = (vec2f(id) + 0.5) / vec2f(out_size);
            let scene_pos = uv * render_size;
            // At the same size the centre texel is the pixel's own.
            let centre = vec2i(id);
            let wy = axis_weights(centre.y, last.y, jitter_px.y, scene_pos.y);
            var n = empty_neighbourhood(centre);
            add_row(&n, centre, -1, above, last, wx, wy.x);
            add_row(&n, centre, 0, middle, last, wx, wy.y);
            add_row(&n, centre, 1, below, last, wx, wy.z);
            finish(id, out_size, uv, render_size, n);
        }
        above = middle;
        middle = below;
    }
}
