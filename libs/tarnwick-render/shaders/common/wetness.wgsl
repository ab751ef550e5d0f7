// The wet material: how water changes a surface's albedo, roughness and
// normal (pores filling, then a film forming), and how wet the sea has made
// a surface from the water-line map.
// Include-only, after "common/math.wgsl", "common/frame.wgsl" and
// "ocean/waterline_params.wgsl"; the includer declares `frame`, `waterline`
// and `waterline_map`.
//
// The sea's own wetness is not worked out yet: `sea_wetness` answers dry
// everywhere, as it does for a frame without a sea.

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

// (wetness 0..1 from the sea's water line, how far under water the point
// lies now 0..1).
fn sea_wetness(roughness: f32, metallic: f32, cavity: f32, world: vec3f) -> vec2f {
    return vec2f(0.0);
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
