// What rain does to the surfaces it lands on: how wet it has made them and
// where a puddle lies, with the rings drops make in it.
// Include-only, after "common/wetness.wgsl" and "rain/params.wgsl"; the
// includer declares `material_sampler` (a repeating filtering sampler).
//
// The rain's wetting of surfaces is not worked out yet: `rain_wetness`
// answers dry, as it does while nothing is wet and it does not rain.

@group(3) @binding(0) var<uniform> rain: RainParams;
@group(3) @binding(1) var rain_map: texture_2d<f32>;
@group(3) @binding(2) var rain_ripples: texture_2d<f32>;

const PUDDLE_SHOWS: f32 = 0.002;
const PUDDLE_COVERS: f32 = 0.008;
const WALL_REACH: f32 = 0.35;
const PUDDLE_ROUGHNESS: f32 = 0.012;
const PUDDLE_DARKENING: f32 = 0.85;
const RAIN_POROUS_WETNESS: f32 = 0.8;
const RIPPLE_STRENGTH: f32 = 1.0;

struct RainWet {
    wet: f32,
    puddle: f32,
    // Slope of the puddle's water in x and z.
    ripple: vec2f,
}

fn rain_wetness(world: vec3f, normal: vec3f) -> RainWet {
    return RainWet(0.0, 0.0, vec2f(0.0));
}

// The surface with the puddle lying on it: darker, smoother, its normal
// towards the rippled water.
fn under_puddle(surface: WetSurface, surface_normal: vec3f, rained: RainWet) -> WetSurface {
    if rained.puddle <= 0.0 {
        return surface;
    }
    let water = normalize(vec3f(-rained.ripple.x, 1.0, -rained.ripple.y));
    var out = surface;
    out.albedo = mix(surface.albedo, surface.albedo * PUDDLE_DARKENING, rained.puddle);
    out.roughness = mix(surface.roughness, PUDDLE_ROUGHNESS, rained.puddle);
    out.normal = normalize(mix(surface.normal, water, rained.puddle));
    out.wetness = max(surface.wetness, rained.puddle);
    return out;
}
