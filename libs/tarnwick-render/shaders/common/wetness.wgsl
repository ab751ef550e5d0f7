// The wet material: how water changes a surface's albedo, roughness and
// normal (pores filling, then a film forming), and how wet the sea has made
// a surface from the water-line map.
// Include-only, after "common/math.wgsl", "common/frame.wgsl" and
// "ocean/waterline_params.wgsl"; the includer declares `frame`, `waterline`
// and `waterline_map`.

const WET_DARKENING_POWER: f32 = 1.6;
const WET_PORE_SMOOTHING: f32 = 0.7;
const WET_FILM_ROUGHNESS: f32 = 0.07;
const WET_PORES_FULL: f32 = 0.6;
const WATERLINE_EDGE_FADE: f32 = 8.0;
const WET_FRINGE: f32 = 0.03;
const WET_FRINGE_POROUS: f32 = 0.2;

struct WetSurface {
    albedo: vec3f,
    roughness: f32,
    normal: vec3f,
    // How wet the material was taken to be, cavities included.
    wetness: f32,
}

// Rough dielectrics such as sand and stone are porous, smooth ones much
// less, metals not at all.
fn porosity(roughness: f32, metallic: f32) -> f32 {
    return (1.0 - metallic) * smoothstep(0.3, 0.8, roughness);
}

// The water at world (x, z): (the highest it has stood lately, where it
// stands now), world heights, from this frame's water-line window; the calm
// sea's level stands in outside it, and the map fades into that level
// towards the window's edge.
fn water_heights(xz: vec2f) -> vec2f {
    let t = xz / waterline.grid.x - 0.5;
    let base = floor(t);
    let f = t - base;
    let first = waterline.window.xy;
    var corners: array<vec2f, 4>;
    for (var k = 0u; k < 4u; k++) {
        let texel = base + vec2f(f32(k & 1u), f32(k >> 1u));
        if in_waterline_window(texel, first) {
            corners[k] = textureLoad(waterline_map, vec2i(waterline_index(texel)), 0).xy;
        } else {
            corners[k] = vec2f(frame.sea_level);
        }
    }
    let heights = mix(mix(corners[0], corners[1], f.x), mix(corners[2], corners[3], f.x), f.y);
    let low = first * waterline.grid.x;
    let high = (first + waterline.grid.y) * waterline.grid.x;
    let inside = min(min(xz.x - low.x, high.x - xz.x), min(xz.y - low.y, high.y - xz.y));
    return mix(vec2f(frame.sea_level), heights, clamp(inside / WATERLINE_EDGE_FADE, 0.0, 1.0));
}

// How wet the sea has left a surface at height y: wet up to the highest
// water, and a little above it, more on porous ground.
fn wetness_at(y: f32, heights: vec2f, porosity: f32) -> f32 {
    let fringe = mix(WET_FRINGE, WET_FRINGE_POROUS, porosity);
    return 1.0 - smoothstep(0.0, fringe, y - heights.x);
}

// How far under the present water a surface at height y lies, 0..1.
fn submerged_at(y: f32, heights: vec2f) -> f32 {
    return 1.0 - smoothstep(-0.1, 0.0, y - heights.y);
}

// (wetness 0..1 from the sea's water line, how far under water the point
// lies now 0..1); dry without a sea. Hollows fill first.
fn sea_wetness(roughness: f32, metallic: f32, cavity: f32, world: vec3f) -> vec2f {
    if frame.sea_level <= -1.0e29 {
        return vec2f(0.0);
    }
    let heights = water_heights(world.xz);
    var w = wetness_at(world.y, heights, porosity(roughness, metallic));
    if w > 0.0 {
        w = clamp(w + (1.0 - cavity) * 0.25 * w, 0.0, 1.0);
    }
    return vec2f(w, submerged_at(world.y, heights));
}

fn wet_material(albedo: vec3f, roughness: f32, metallic: f32, normal: vec3f, surface_normal: vec3f, wetness: f32,
                submerged: f32) -> WetSurface {
    if wetness <= 0.0 {
        return WetSurface(albedo, roughness, normal, wetness);
    }
    let p = porosity(roughness, metallic);
    let pores = clamp(wetness / WET_PORES_FULL, 0.0, 1.0) * p;
    let darker = mix(albedo, pow(max(albedo, vec3f(0.0)), vec3f(WET_DARKENING_POWER)), pores);
    var rough = roughness * mix(1.0, WET_PORE_SMOOTHING, pores);
    let film = mix(wetness, smoothstep(WET_PORES_FULL, 1.0, wetness), p) * (1.0 - submerged);
    rough = mix(rough, WET_FILM_ROUGHNESS, film);
    let pooling = film * smoothstep(0.5, 0.9, surface_normal.y);
    let n = normalize(mix(normal, surface_normal, pooling));
    return WetSurface(darker, rough, n, wetness);
}

// The wet material with the sea's wetness alone.
fn wet_surface(albedo: vec3f, roughness: f32, metallic: f32, cavity: f32, normal: vec3f, surface_normal: vec3f,
               world: vec3f) -> WetSurface {
    let sea = sea_wetness(roughness, metallic, cavity, world);
    return wet_material(albedo, roughness, metallic, normal, surface_normal, sea.x, sea.y);
}
