// The water pass: where the sea's surface stands nearer than the opaque
// scene it is shaded (reflection by Fresnel's law off a surface as rough as
// its unresolved ripples, the sun's highlight, the bed and the water's body
// seen through it) and put over the lit scene; everywhere else the lit
// scene, its depth and motion pass through unchanged.

#include "common/environment.wgsl"
#include "common/brdf.wgsl"
#include "ocean/surface_params.wgsl"
#include "lighting/sun_shadow.wgsl"
#include "gi/screen_trace.wgsl"
#include "ocean/seabed.wgsl"
#include "ocean/optics.wgsl"
#include "rain/rings.wgsl"
#include "common/wind.wgsl"

// The debug view "ocean": the water's normals.
const DEBUG_OCEAN: u32 = 10u;
// Metres of water over which the sea fades into the shore.
const SHORE_FADE: f32 = 0.3;

@group(0) @binding(0) var lit: texture_2d<f32>;
// opaque-depth:begin
@group(0) @binding(1) var opaque_depth: texture_2d<f32>;
// opaque-depth:end
@group(0) @binding(2) var opaque_motion: texture_2d<f32>;
@group(0) @binding(3) var water_depth: texture_depth_2d;
@group(0) @binding(4) var water_calm: texture_2d<f32>;
@group(0) @binding(5) var derivatives: texture_2d_array<f32>;
@group(0) @binding(6) var displacement: texture_2d_array<f32>;
@group(0) @binding(7) var wave_sampler: sampler;
@group(0) @binding(8) var<uniform> surface: SurfaceParams;
@group(0) @binding(9) var out_color: texture_storage_2d<rgba16float, write>;
@group(0) @binding(10) var out_depth: texture_storage_2d<r32float, write>;
@group(0) @binding(11) var out_motion: texture_storage_2d<rg32float, write>;
@group(0) @binding(12) var<uniform> shadows: Shadows;
@group(0) @binding(13) var shadow_maps: texture_depth_2d_array;
@group(0) @binding(14) var shadow_sampler: sampler_comparison;
@group(0) @binding(15) var depth_pyramid: texture_2d<f32>;
@group(0) @binding(16) var normal_tex: texture_2d<f32>;
@group(0) @binding(17) var seabed_map: texture_depth_2d;

// The surface's normal from the three cascades at the pixel's footprint,
// its slopes squeezed and its stretch faded as the shallows do the waves.
fn wave_normal(calm: vec2f, footprint: f32, depth: f32) -> vec3f {
    var d = vec4f(0.0);
    var shear = 0.0;
    var height = 0.0;
    for (var c = 0; c < 3; c++) {
        let t = surface.sizes[c];
        let level = max(log2(footprint / (t / surface.grid.x)), 0.0);
        d += textureSampleLevel(derivatives, wave_sampler, calm / t, c, level);
        let s = textureSampleLevel(displacement, wave_sampler, calm / t, c, level);
        shear += s.w;
        height += s.y;
    }
    let sway = clamp(depth / SWAY_DEPTH, 0.0, 1.0);
    let slope = d.xy * shoal_slope(height, depth);
    let stretch = d.zw * sway;
    shear *= sway;
    let chop = surface.grid.y;
    let along_x = vec3f(1.0 + chop * stretch.x, slope.x, chop * shear);
    let along_z = vec3f(chop * shear, slope.y, 1.0 + chop * stretch.y);
    var n = cross(along_z, along_x);
    // A folding crest is held upright, not flipped.
    n.y = max(n.y, 0.05);
    return normalize(n);
}

fn slope_entry(i: u32) -> f32 {
    return surface.slopes[i / 4u][i % 4u];
}

// The roughness (GGX alpha) of every wave too short to show in the pixel.
fn surface_roughness(footprint: f32) -> f32 {
    let shown = min(PI / max(footprint, 0.0001), surface.slope_range.z);
    let at = clamp((log2(shown) * 0.30102999566 - surface.slope_range.x) / surface.slope_range.y, 0.0, 31.0);
    let i = u32(floor(at));
    let j = min(i + 1u, 31u);
    let mean_square = mix(slope_entry(i), slope_entry(j), at - f32(i));
    return sqrt(sq(surface.slope_range.w) + mean_square);
}

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(out_color);
    if id.x >= size.x || id.y >= size.y {
        return;
    }
    let p = vec2i(id.xy);
    let behind = textureLoad(lit, p, 0);
    let scene_depth = textureLoad(opaque_depth, p, 0).r;
    let water = textureLoad(water_depth, p, 0);
    if water <= scene_depth || (frame.debug_mode != DEBUG_NONE && frame.debug_mode != DEBUG_OCEAN) {
        textureStore(out_color, p, behind);
        textureStore(out_depth, p, vec4f(scene_depth, 0.0, 0.0, 0.0));
        textureStore(out_motion, p, vec4f(textureLoad(opaque_motion, p, 0).rg, 0.0, 0.0));
        return;
    }
    let center = vec2f(id.xy) + 0.5;
    let world = world_at(center, water);
    let distance = length(frame.camera_position - world);
    let view = (frame.camera_position - world) / max(distance, 1.0e-6);
    let footprint = length(world_at(center + vec2f(1.0, 0.0), water) - world) / sqrt(max(abs(view.y), 0.02));
    let calm = textureLoad(water_calm, p, 0).xy;
    var normal = wave_normal(calm, footprint, water_depth_at(calm));
    let rained = rain_rings(world.xz, frame.time, clouds.rain, footprint);
    normal = normalize(normal + vec3f(-rained.x, 0.0, -rained.y));
    // Waves turned away show their backs only at grazing angles.
    let facing = dot(normal, view);
    if facing < 0.02 {
        normal = normalize(normal + view * (0.02 - facing));
    }
    var colour: vec3f;
    if frame.debug_mode == DEBUG_OCEAN {
        colour = normal * 0.5 + 0.5;
    } else {
        let n_dot_v = max(dot(normal, view), 0.001);
        let fresnel = WATER_F0 + (1.0 - WATER_F0) * pow(1.0 - n_dot_v, 5.0);
        // Cat's paws: mean square slope grows with the wind (Cox and Munk).
        let air = unpack_wind(surface.wind[0], surface.wind[1]);
        let here = length(wind_velocity(air, world.xz));
        let paws = (0.003 + 0.00512 * here) / (0.003 + 0.00512 * length(air.mean));
        let roughness = sqrt(sq(surface_roughness(footprint)) * paws + rained.z);
        // One reflected ray, jittered over the facets; the temporal filter
        // gathers them into a blurred reflection.
        let j1 = water_noise(center - 0.5);
        let j2 = water_noise(vec2f(center.y, center.x) - 0.5 + vec2f(31.0, 17.0));
        let spread = sqrt(-2.0 * log(max(1.0 - j1, 0.0001))) * roughness * 0.7071;
        let basis = orthonormal_basis(normal);
        let facet = normalize(normal + (basis[0] * cos(TAU * j2) + basis[1] * sin(TAU * j2)) * spread);
        var direction = reflect(-view, facet);
        if dot(direction, normal) <= 0.0 {
            direction = reflect(-view, normal);
        }
        let reflected = reflection(world, normal, direction);
        let up = vec3f(0.0, 1.0, 0.0);
        let shadow = sun_shadow(world, up, distance, water_noise(center - 0.5 + vec2f(5.3, 11.7)));
        let sun_light = sun_irradiance_at(world) * shadow;
        let highlight = water_highlight(normal, view, n_dot_v, roughness, sun_light);
        let extinction = surface.absorption.rgb + surface.scattering.rgb;
        let body = water_body(surface.absorption.rgb, surface.scattering.rgb, sun_light);
        let underwater = through_water(center, world, view, normal, water, scene_depth, body, extinction);
        colour = aerial_perspective(mix(underwater, reflected, fresnel) + highlight, world, view, distance);
        // The shore behind already has its own haze.
        if scene_depth > 0.0 {
            let bed = world_at(center, scene_depth);
            colour = mix(behind.rgb, colour, smoothstep(0.0, SHORE_FADE, max(world.y - bed.y, 0.0)));
        }
    }
    textureStore(out_color, p, vec4f(colour, 1.0));
    textureStore(out_depth, p, vec4f(water, 0.0, 0.0, 0.0));
    textureStore(out_motion, p, vec4f(water_motion(world), 0.0, 0.0));
}
