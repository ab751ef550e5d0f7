// The displayed image: exposure, bloom, vignette, the fitted ACES curve,
// contrast-adaptive sharpening, sRGB encoding and grain, in one full-screen
// triangle over the temporally filtered scene.

// Twin of `TonemapParams` in post.
struct TonemapParams {
    bloom_strength: f32,
    sharpen: f32,
    vignette: f32,
    grain: f32,
    frame_index: u32,
    debug_passthrough: u32,
    _pad0: u32,
    _pad1: u32,
}

// Twin of `ExposureRecord` in post.
struct Exposure {
    average_luminance: f32,
    exposure: f32,
    _pad0: f32,
    _pad1: f32,
}

// Twin of `BLOOM_LEVELS` in post.
const BLOOM_LEVELS: f32 = 6.0;

@group(0) @binding(0) var<uniform> params: TonemapParams;
@group(0) @binding(1) var scene: texture_2d<f32>;
@group(0) @binding(2) var bloom: texture_2d<f32>;
@group(0) @binding(3) var linear_sampler: sampler;
@group(0) @binding(4) var<storage, read> exposure: Exposure;

struct VertexOut {
    @builtin(position) position: vec4f,
}

@vertex
fn vs_fullscreen(@builtin(vertex_index) index: u32) -> VertexOut {
    let corner = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
    var out: VertexOut;
    out.position = vec4f(corner.x * 4.0 - 1.0, 1.0 - corner.y * 4.0, 0.0, 1.0);
    return out;
}

fn aces(c: vec3f) -> vec3f {
    let m_in = mat3x3f(vec3f(0.59719, 0.07600, 0.02840), vec3f(0.35458, 0.90834, 0.13383),
                       vec3f(0.04823, 0.01566, 0.83777));
    let m_out = mat3x3f(vec3f(1.60475, -0.10208, -0.00327), vec3f(-0.53108, 1.10813, -0.07276),
                        vec3f(-0.07367, -0.00605, 1.07602));
    let v = m_in * c;
    let a = v * (v + 0.0245786) - 0.000090537;
    let b = v * (0.983729 * v + 0.4329510) + 0.238081;
    return clamp(m_out * (a / b), vec3f(0.0), vec3f(1.0));
}

fn srgb_encode(c: vec3f) -> vec3f {
    return select(1.055 * pow(c, vec3f(1.0 / 2.4)) - 0.055, 12.92 * c, c <= vec3f(0.0031308));
}

fn toned(pixel: vec2i, bloom_value: vec3f, scale: f32) -> vec3f {
    let last = vec2i(textureDimensions(scene)) - 1;
    let c = textureLoad(scene, clamp(pixel, vec2i(0), last), 0).rgb;
    return aces(mix(c, bloom_value, params.bloom_strength) * scale);
}

@fragment
fn fs_main(in: VertexOut) -> @location(0) vec4f {
    let pixel = vec2i(floor(in.position.xy));
    if (params.debug_passthrough != 0u) {
        let hdr = textureLoad(scene, pixel, 0).rgb;
        return vec4f(srgb_encode(clamp(hdr, vec3f(0.0), vec3f(1.0))), 1.0);
    }
    let uv = in.position.xy / vec2f(textureDimensions(scene));
    let bloom_value = textureSampleLevel(bloom, linear_sampler, uv, 0.0).rgb / BLOOM_LEVELS;
    let d = (uv - 0.5) * vec2f(1.0, 0.8);
    let scale = exposure.exposure * (1.0 - params.vignette * dot(d, d) * 2.0);

    let c = toned(pixel, bloom_value, scale);
    let n = toned(pixel + vec2i(0, -1), bloom_value, scale);
    let s = toned(pixel + vec2i(0, 1), bloom_value, scale);
    let w = toned(pixel + vec2i(-1, 0), bloom_value, scale);
    let e = toned(pixel + vec2i(1, 0), bloom_value, scale);
    let low = min(c, min(min(n, s), min(w, e)));
    let high = max(c, max(max(n, s), max(w, e)));
    let amount = sqrt(clamp(min(low, 1.0 - high) / max(high, vec3f(1.0e-4)), vec3f(0.0), vec3f(1.0)));
    let weight = -amount * params.sharpen * 0.2;
    let sharpened = clamp((c + (n + s + w + e) * weight) / (1.0 + 4.0 * weight), low, high);

    let p = in.position.xy + f32(params.frame_index % 64u) * 3.17;
    let h = fract(sin(dot(p, vec2f(12.9898, 78.233))) * 43758.5453);
    return vec4f(srgb_encode(sharpened) + (h - 0.5) * params.grain, 1.0);
}
