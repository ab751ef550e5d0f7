// Water seen from above, shared by the sea and the ponds: what the surface
// reflects (the screen, then the GI volume, then the sky) and what is seen
// through it (the bed behind, bent and dimmed by the water, filled in by
// the glow of the water's body as the path deepens).
// Include-only; the includer includes "common/environment.wgsl" and
// "gi/screen_trace.wgsl" and declares `lit` (the lit scene, filterable) and
// `opaque_depth` (its reversed depth).

// Water's reflectance looking straight down (index of refraction 1.33).
const WATER_F0: f32 = 0.02;
const WATER_IOR: f32 = 1.33;
// How far reflections are traced across the screen, in how many steps,
// against surfaces how thick.
const REFLECTION_DISTANCE: f32 = 300.0;
const REFLECTION_STEPS: u32 = 64u;
const REFLECTION_THICKNESS: f32 = 0.5;

// The world point at a screen position (pixel units) and a reversed depth.
fn world_at(position: vec2f, depth: f32) -> vec3f {
    let h = frame.inv_view_proj * vec4f(pixel_to_ndc(position), depth, 1.0);
    return h.xyz / h.w;
}

// Interleaved gradient noise that moves on with the frame.
fn water_noise(pixel: vec2f) -> f32 {
    return interleaved_gradient_noise(pixel + 5.588238 * f32(frame.frame_index % 64u));
}

fn reflection(world: vec3f, normal: vec3f, direction: vec3f) -> vec3f {
    let sky = sky_radiance(toward_horizon(direction));
    if direction.y <= 0.0 {
        return sky;
    }
    let origin = world + normal * 0.05;
    let screen = trace_screen(origin, direction, REFLECTION_DISTANCE, REFLECTION_STEPS, REFLECTION_THICKNESS);
    var seen = vec3f(0.0);
    if screen.hit {
        seen = textureSampleLevel(lit, clamp_sampler, screen.uv, 0.0).rgb;
    }
    let weight = select(0.0, screen.weight, screen.hit);
    if weight >= 1.0 {
        return seen;
    }
    // Water beyond the voxel volume's reach sees only sky.
    let reach = volume_edge_fade(world);
    if reach <= 0.0 {
        return mix(sky, seen, weight);
    }
    let level = min(volume_level_at(world, 0u), VOLUME_LEVELS - 1u);
    let voxel = volume_params.levels[level].w;
    let hit = trace_volume_with(origin + normal * voxel, direction, voxel * 0.5, 320.0, 48u, 0.55);
    let hit_point = origin + direction * hit.t;
    let found = select(sky, hit.radiance, hit.hit);
    let far = mix(sky, found, volume_edge_fade(hit_point) * reach);
    return mix(far, seen, weight);
}

// What is seen through the surface at `world` (screen position `center`,
// the water's depth `surface_depth`, the opaque scene's `scene_depth`).
fn through_water(center: vec2f, world: vec3f, view: vec3f, normal: vec3f, surface_depth: f32, scene_depth: f32,
                 body: vec3f, extinction: vec3f) -> vec3f {
    // Only sky behind: open sea as deep as can be.
    if scene_depth <= 0.0 {
        return body;
    }
    let straight = world_at(center, scene_depth);
    let bent = refract(-view, normal, 1.0 / WATER_IOR);
    let deep = max(world.y - straight.y, 0.0);
    var pixel = center;
    let reached = frame.view_proj * vec4f(world + bent * deep / max(-bent.y, 0.1), 1.0);
    if reached.w > 0.0 {
        let ndc = reached.xy / reached.w;
        let shift = vec2f(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5) * frame.viewport - center;
        // Near the edge the shift takes at most half the room left, so none
        // lands on it (clamping would smear the edge into streaks).
        let room = select(center, frame.viewport - center, shift > vec2f(0.0)) - 0.5;
        let fits = clamp(0.5 * max(room, vec2f(0.0)) / max(abs(shift), vec2f(0.001)), vec2f(0.0), vec2f(1.0));
        pixel = center + shift * min(fits.x, fits.y);
    }
    let texel = clamp(vec2i(floor(pixel)), vec2i(0), vec2i(frame.viewport) - 1);
    var bed_depth = textureLoad(opaque_depth, texel, 0).r;
    // Sky, or something in front of the water: look straight through.
    if bed_depth <= 0.0 || bed_depth >= surface_depth {
        pixel = center;
        bed_depth = scene_depth;
    }
    let bed = world_at(pixel, bed_depth);
    let path = length(bed - world);
    // The light reaching the bed came down through the water, bent.
    let sun_in = refract(-frame.sun_direction, vec3f(0.0, 1.0, 0.0), 1.0 / WATER_IOR);
    let down = max(world.y - bed.y, 0.0) / max(-sun_in.y, 0.2);
    let seen = textureSampleLevel(lit, clamp_sampler, pixel * frame.inv_viewport, 0.0).rgb;
    return seen * exp(-extinction * (path + down)) + body * (1.0 - exp(-extinction * path));
}

// The light the water's own body sends up: its albedo under the sky and
// the sun that reaches it.
fn water_body(absorption: vec3f, scattering: vec3f, sun_light: vec3f) -> vec3f {
    let albedo = scattering / max(absorption + scattering, vec3f(0.0001));
    let skylight = clear_sky_radiance(vec3f(0.0, 1.0, 0.0)) * PI;
    let sunlight = sun_light * max(frame.sun_direction.y, 0.0);
    return albedo * (skylight + sunlight) / PI * 0.5;
}

// The sun's highlight off a GGX surface of roughness (alpha) `a`.
fn water_highlight(normal: vec3f, view: vec3f, n_dot_v: f32, a: f32, sun_light: vec3f) -> vec3f {
    let sun = frame.sun_direction;
    let n_dot_l = dot(normal, sun);
    if n_dot_l <= 0.0 {
        return vec3f(0.0);
    }
    let h = normalize(view + sun);
    return d_ggx(max(dot(normal, h), 0.0), a) * v_smith(n_dot_v, n_dot_l, a) *
        f_schlick(vec3f(WATER_F0), max(dot(view, h), 0.0)) * n_dot_l * sun_light;
}

// This frame's motion of a world point, for the temporal filter.
fn water_motion(world: vec3f) -> vec2f {
    let previous = frame.prev_view_proj * vec4f(world, 1.0);
    let current = frame.unjittered_view_proj * vec4f(world, 1.0);
    return (previous.xy / previous.w - current.xy / current.w) * vec2f(0.5, -0.5);
}
