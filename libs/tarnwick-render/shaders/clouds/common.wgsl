// The cloud model and its ray march, shared by every cloud pass. Clouds
// fill a shell above a curved planet between the layer's base and top.
// Density after Schneider (2015): the weather map says where cloud forms
// and of what kind, a height profile for that kind gives the outline,
// Perlin-Worley noise carves it into puffs and Worley noise erodes the
// edges. Lighting after Hillaire (2016): a short march towards the sun, a
// dual-lobe phase, octaves of weaker, broader, deeper light for multiple
// scattering (Wrenninge et al. 2013), a diffusion term, skylight and light
// from the ground. A thin cirrus sheet lies far above; distant clouds fade
// into the haze. Distances in metres, heights above the ground.
// Include-only; the includer declares in group 0 `shape_noise`,
// `detail_noise` (3-D), `weather_map` (2-D), `noise_sampler` (repeating)
// and `coverage_cdf` (256 f32, read-only storage), and binds the
// environment at group 1.

#include "common/environment.wgsl"

const PLANET_RADIUS: f32 = 6360000.0;
// Metres covered by one repeat of each texture.
const WEATHER_TILE: f32 = 36000.0;
const SHAPE_TILE: f32 = 7000.0;
const DETAIL_TILE: f32 = 700.0;
// Extinction per metre at density 1: a little over 50 m of cumulus hides the sun.
const EXTINCTION: f32 = 0.05;
const ALBEDO: f32 = 0.98;
const CIRRUS_HEIGHT: f32 = 9000.0;
// Beyond this clouds are lost in the haze.
const MAX_DISTANCE: f32 = 90000.0;
// The longest stretch of the layer one ray marches through.
const MAX_PATH: f32 = 40000.0;

struct CloudSample {
    radiance: vec3f,
    transmittance: f32,
    distance: f32,
}

// ---- Geometry, written to avoid the cancellation of planet-sized numbers ----

// From height h along a ray rising at mu (the sine of its elevation) to
// where it leaves the sphere at height `shell` that contains it.
fn shell_exit(h: f32, mu: f32, shell: f32) -> f32 {
    let r = PLANET_RADIUS + h;
    let b = r * mu;
    let c = (h - shell) * (2.0 * PLANET_RADIUS + h + shell);
    let s = sqrt(max(b * b - c, 0.0));
    if (b > 0.0) {
        return -c / (b + s);
    }
    return -b + s;
}

// The height at distance t along a ray from height h rising at mu.
fn height_along(h: f32, mu: f32, t: f32) -> f32 {
    let r = PLANET_RADIUS + h;
    let grow = t * t + 2.0 * r * t * mu;
    return h + grow / (sqrt(r * r + grow) + r);
}

// The stretch (enter, exit) of a ray inside the layer; (1, 0) when it misses.
fn layer_span(h: f32, mu: f32) -> vec2f {
    var enter = 0.0;
    var exit = 0.0;
    if (h < clouds.base) {
        let r = PLANET_RADIUS + h;
        if (mu < 0.0 && r * r * (mu * mu - 1.0) + PLANET_RADIUS * PLANET_RADIUS >= 0.0) {
            return vec2f(1.0, 0.0);
        }
        enter = shell_exit(h, mu, clouds.base);
        exit = shell_exit(h, mu, clouds.top);
    } else if (h <= clouds.top) {
        exit = shell_exit(h, mu, clouds.top);
    } else {
        return vec2f(1.0, 0.0);
    }
    if (enter > MAX_DISTANCE) {
        return vec2f(1.0, 0.0);
    }
    return vec2f(enter, min(exit, enter + MAX_PATH));
}

fn layer_fraction(height: f32) -> f32 {
    return clamp((height - clouds.base) / max(clouds.top - clouds.base, 1.0), 0.0, 1.0);
}

// ---- Density ----

// The share of the weather map at or below a value: a coverage of 0.6 then
// lets cloud form over 60% of the sky, whatever the noise's own spread.
fn coverage_rank(value: f32) -> f32 {
    let x = clamp(value, 0.0, 1.0) * 255.0;
    let i = u32(floor(x));
    return mix(coverage_cdf[i], coverage_cdf[min(i + 1u, 255u)], fract(x));
}

// The weather map drifts with the wind.
fn weather_at(xz: vec2f) -> vec4f {
    return textureSampleLevel(weather_map, noise_sampler, (xz - clouds.wind_offset) / WEATHER_TILE, 0.0);
}

// The outline of a kind of cloud over the layer's height: flat stratus,
// stratocumulus, heaped cumulus.
fn height_profile(h: f32, kind: f32) -> f32 {
    let stratus = smoothstep(0.0, 0.1, h) * (1.0 - smoothstep(0.25, 0.4, h));
    let stratocumulus = smoothstep(0.0, 0.12, h) * (1.0 - smoothstep(0.45, 0.75, h));
    let cumulus = smoothstep(0.0, 0.07, h) * (1.0 - smoothstep(0.6, 1.0, h));
    let low = mix(stratus, stratocumulus, clamp(2.0 * kind, 0.0, 1.0));
    return mix(low, cumulus, clamp(2.0 * kind - 1.0, 0.0, 1.0));
}

// The density before the detail noise erodes it, with what the erosion needs.
struct CoarseDensity {
    value: f32,
    h: f32,
    kind: f32,
    p: vec3f,
}

// Whether any column could hold cloud at a layer fraction: the densest
// outline of any kind there, against the coverage's threshold for the
// highest rank (1). Where none could, the weather map need not be read.
fn could_hold_cloud(h: f32) -> bool {
    let anvil = clouds.cloud_type * smoothstep(3500.0, 6500.0, clouds.top - clouds.base) * smoothstep(0.65, 0.95, h);
    let coverage = mix(clouds.coverage, sqrt(clouds.coverage), anvil);
    let local = clamp(1.0 + 2.0 * coverage - 1.0, 0.0, 1.0);
    let stratus = smoothstep(0.0, 0.1, h) * (1.0 - smoothstep(0.25, 0.4, h));
    let stratocumulus = smoothstep(0.0, 0.12, h) * (1.0 - smoothstep(0.45, 0.75, h));
    let cumulus = smoothstep(0.0, 0.07, h) * (1.0 - smoothstep(0.6, 1.0, h));
    let outline = max(max(stratus, stratocumulus), max(cumulus, anvil * (1.0 - smoothstep(0.95, 1.0, h))));
    return outline > 1.0 - local;
}

// What the weather map says of a column of sky: the kind of cloud and the
// coverage rank, the same at every height.
struct Column {
    kind: f32,
    rank: f32,
}

fn column_at(xz: vec2f) -> Column {
    let weather = weather_at(xz);
    return Column(clamp(clouds.cloud_type + (weather.g - 0.5) * 0.35, 0.0, 1.0), coverage_rank(weather.r));
}

// The coarse density at a height of a column already read.
fn coarse_in_column(column: Column, xz: vec2f, height: f32) -> CoarseDensity {
    var coarse = CoarseDensity(0.0, layer_fraction(height), column.kind, vec3f(0.0));
    let h = coarse.h;
    if (h <= 0.0 || h >= 1.0 || clouds.coverage <= 0.001) {
        return coarse;
    }
    // Deep storm clouds spread into anvils at their tops.
    let anvil = clouds.cloud_type * smoothstep(3500.0, 6500.0, clouds.top - clouds.base) * smoothstep(0.65, 0.95, h);
    let coverage = mix(clouds.coverage, sqrt(clouds.coverage), anvil);
    // At coverage 0.5 the rank itself; less, and only the highest ranks keep
    // any; more, and even the lowest do.
    let local = clamp(column.rank + 2.0 * coverage - 1.0, 0.0, 1.0);
    if (local <= 0.0) {
        return coarse;
    }
    let profile = max(height_profile(h, coarse.kind), anvil * (1.0 - smoothstep(0.95, 1.0, h)));
    // The shape never passes 1, so where the profile cannot lift it over
    // the coverage's threshold there is no cloud, and no need to read it.
    if (profile <= 1.0 - local) {
        return coarse;
    }

    // Shapes drift with the weather and boil slowly upwards.
    coarse.p = vec3f(xz.x - clouds.wind_offset.x, height - clouds.evolution, xz.y - clouds.wind_offset.y);
    let shape = textureSampleLevel(shape_noise, noise_sampler, coarse.p / SHAPE_TILE, 0.0);
    let cells = 0.625 * shape.g + 0.25 * shape.b + 0.125 * shape.a;
    let base_shape = remap(shape.r, cells - 1.0, 1.0, 0.0, 1.0);
    let density = clamp(remap(base_shape * profile, 1.0 - local, 1.0, 0.0, 1.0), 0.0, 1.0) * local;
    // Even a solid deck is thicker in some places than others.
    coarse.value = density * (0.35 + 0.65 * smoothstep(0.15, 0.85, base_shape));
    return coarse;
}

// Outside the layer, and at heights no cloud reaches, the weather map is
// not read.
fn coarse_density(xz: vec2f, height: f32) -> CoarseDensity {
    let h = layer_fraction(height);
    if (h <= 0.0 || h >= 1.0 || clouds.coverage <= 0.001 || !could_hold_cloud(h)) {
        return CoarseDensity(0.0, h, 0.0, vec3f(0.0));
    }
    return coarse_in_column(column_at(xz), xz, height);
}

// Wisps at the base and billows at the top, at two scales.
fn eroded_density(coarse: CoarseDensity) -> f32 {
    let q = coarse.p + vec3f(clouds.wind_direction.x, 0.0, clouds.wind_direction.y) * coarse.h * 300.0;
    let detail = textureSampleLevel(detail_noise, noise_sampler, q / DETAIL_TILE, 0.0);
    let curls = textureSampleLevel(detail_noise, noise_sampler, q / (DETAIL_TILE * 0.27), 0.0);
    let fine = 0.7 * (0.625 * detail.r + 0.25 * detail.g + 0.125 * detail.b)
        + 0.3 * (0.625 * curls.r + 0.25 * curls.g + 0.125 * curls.b);
    let erode = mix(fine, 1.0 - fine, clamp(4.0 * coarse.h, 0.0, 1.0));
    // Stratus is smooth; heaped cloud is deeply carved.
    let strength = mix(0.25, 0.55, coarse.kind);
    return clamp(remap(coarse.value, erode * strength, 1.0, 0.0, 1.0), 0.0, 1.0);
}

// The cheap form (no detail noise) serves shadows and finds cloud before
// the full density is paid for.
fn cloud_density(xz: vec2f, height: f32, cheap: bool) -> f32 {
    let coarse = coarse_density(xz, height);
    if (cheap || coarse.value <= 0.0) {
        return coarse.value;
    }
    return eroded_density(coarse);
}

// ---- Lighting ----

fn henyey_greenstein(cos_angle: f32, g: f32) -> f32 {
    let d = 1.0 + g * g - 2.0 * g * cos_angle;
    return (1.0 - g * g) / (4.0 * PI * d * sqrt(d));
}

// A strong forward lobe for the silver lining and a weaker back lobe.
fn cloud_phase(cos_angle: f32, scale: f32) -> f32 {
    return mix(henyey_greenstein(cos_angle, -0.25 * scale), henyey_greenstein(cos_angle, 0.8 * scale), 0.7);
}

// Multiple scattering as octaves of weaker, broader, deeper-reaching light:
// each octave's strength times its phase, which a ray's angle to the sun
// fixes for the whole march.
fn scattering_lobes(cos_angle: f32) -> vec4f {
    var lobes = vec4f(0.0);
    var strength = 1.0;
    var spread = 1.0;
    for (var i = 0; i < 4; i++) {
        lobes[i] = strength * cloud_phase(cos_angle, spread);
        strength *= 0.5;
        spread *= 0.5;
    }
    return lobes;
}

fn scattered(depth: f32, lobes: vec4f) -> f32 {
    var sum = 0.0;
    var reach = 1.0;
    for (var i = 0; i < 4; i++) {
        sum += lobes[i] * exp(-depth * reach);
        reach *= 0.45;
    }
    return sum;
}

fn sun_scattering(depth: f32, cos_angle: f32) -> f32 {
    return scattered(depth, scattering_lobes(cos_angle));
}

// The light reaching a height above the ground after the atmosphere.
fn sun_at_height(height: f32) -> vec3f {
    let r = GROUND_RADIUS + 0.001 * height;
    let mu = frame.sun_direction.y;
    let transmittance = textureSampleLevel(transmittance_lut, clamp_sampler, transmittance_uv(r, mu), 0.0).rgb;
    return transmittance * frame.sun_color * frame.sun_illuminance * above_horizon(r, mu);
}

// The optical depth of cloud between a point and the sun, from a few
// samples that grow further apart, the cheap density after the second.
fn depth_towards_sun(xz: vec2f, height: f32, samples: u32) -> f32 {
    let reach = min(clouds.top - clouds.base, 2500.0);
    let n = f32(samples * (samples + 1u) / 2u);
    let sun = frame.sun_direction;
    var travelled = 0.0;
    var depth = 0.0;
    for (var i = 0u; i < samples; i++) {
        let step = reach * f32(i + 1u) / n;
        let at = travelled + step * 0.5;
        travelled += step;
        let point_height = height + sun.y * at;
        if (point_height > clouds.top) {
            break;
        }
        depth += cloud_density(xz + sun.xz * at, point_height, i >= 2u) * step;
    }
    return depth * EXTINCTION * clouds.density;
}

fn crowded(s: f32) -> f32 {
    return select(pow(s, 1.6), 0.0, s <= 0.0);
}

fn march_clouds(direction: vec3f, steps: u32, light_samples: u32, jitter: f32) -> CloudSample {
    var result = CloudSample(vec3f(0.0), 1.0, MAX_DISTANCE);
    if (clouds.enabled < 0.5) {
        return result;
    }
    let camera = frame.camera_position;
    let span = layer_span(camera.y, direction.y);
    if (span.y < span.x) {
        return result;
    }
    let stretch = span.y - span.x;
    let sun_direction = frame.sun_direction;
    let cos_angle = dot(direction, sun_direction);
    let darken = 1.0 - 0.6 * clouds.rain;

    // Skylight inside the cloud: from the horizon low down, from overhead
    // higher up, greyer the more of the sky is cloud.
    let grey = clamp(0.8 * clouds.coverage, 0.0, 0.8);
    let horizon_sky = sky_radiance(normalize(vec3f(direction.x, 0.05, direction.z)));
    let zenith_sky = sky_radiance(vec3f(0.0, 1.0, 0.0));
    let sky_low = mix(horizon_sky, vec3f(luminance(horizon_sky)), grey) * 0.6;
    let sky_high = mix(zenith_sky, vec3f(luminance(zenith_sky)), grey);
    let ground_light = sun_at_height(0.0) * max(sun_direction.y, 0.0) * 0.25 / PI * (1.0 - 0.7 * clouds.coverage);

    let lobes = scattering_lobes(cos_angle);
    let powder_weight = 0.5 - 0.5 * cos_angle;

    var weighted_distance = 0.0;
    var weight = 0.0;
    // Each step ends where the next begins: one power a step.
    var crowded_start = crowded(jitter / f32(steps));
    for (var i = 0u; i < steps; i++) {
        // Samples crowd towards the near end, where cloud is seen largest.
        let s0 = (f32(i) + jitter) / f32(steps);
        let crowded_end = crowded(min(s0 + 1.0 / f32(steps), 1.0));
        let t = span.x + stretch * crowded_start;
        let step = stretch * (crowded_end - crowded_start) + 1.0;
        crowded_start = crowded_end;
        let height = height_along(camera.y, direction.y, t);
        let xz = camera.xz + direction.xz * t;
        // The cheap density finds cloud; the detail is paid for only there.
        let h = layer_fraction(height);
        if (h <= 0.0 || h >= 1.0 || clouds.coverage <= 0.001 || !could_hold_cloud(h)) {
            continue;
        }
        let column = column_at(xz);
        let coarse = coarse_in_column(column, xz, height);
        if (coarse.value <= 0.0) {
            continue;
        }
        let density = eroded_density(coarse);
        if (density <= 0.0) {
            continue;
        }
        let sigma = density * EXTINCTION * clouds.density;
        let to_sun = depth_towards_sun(xz, height, light_samples);

        // Dark creases where light has had little cloud to scatter in yet.
        let powder = 1.0 - exp(-120.0 * sigma);
        // Two-stream diffusion: light that has crossed hundreds of metres of
        // cloud passes far more than its optical depth suggests.
        let diffused = 1.0 / (1.0 + 0.11 * to_sun) / (4.0 * PI);
        let sun = sun_at_height(height) * (scattered(to_sun, lobes) + diffused)
            * mix(1.0, powder, 0.6 * powder_weight);
        // Sky diffusing down through the cloud above, in the same column.
        let above = coarse_in_column(column, xz, mix(height, clouds.top, 0.5)).value * (clouds.top - height) * EXTINCTION
            * clouds.density * 0.5;
        let sky = mix(sky_low, sky_high, h) / (1.0 + 0.11 * above);
        // Sunlit ground lights the bases from below, fading into the cloud.
        let ground = ground_light * (1.0 - h);

        let source = (sun + sky + ground) * ALBEDO * darken;
        let through = exp(-sigma * step);
        let absorbed = result.transmittance * (1.0 - through);
        result.radiance += source * absorbed;
        weighted_distance += t * absorbed;
        weight += absorbed;
        result.transmittance *= through;
        // What would still show through is not worth marching for, and the
        // sun's disc would otherwise show.
        if (result.transmittance < 0.01) {
            result.transmittance = 0.0;
            break;
        }
    }
    if (weight > 0.0) {
        result.distance = weighted_distance / weight;
    }
    return result;
}

// The cirrus sheet behind the main layer, seen only through it.
fn cirrus_layer(direction: vec3f, behind: CloudSample) -> CloudSample {
    var result = behind;
    if (clouds.cirrus <= 0.001 || direction.y <= 0.0 || clouds.enabled < 0.5) {
        return result;
    }
    let camera = frame.camera_position;
    let t = shell_exit(camera.y, direction.y, CIRRUS_HEIGHT);
    let xz = camera.xz + direction.xz * t;
    // Cirrus moves faster, in the stronger winds aloft.
    let uv = (xz - 2.5 * clouds.wind_offset) / (0.7 * WEATHER_TILE);
    let streaks = textureSampleLevel(weather_map, noise_sampler, uv, 0.0).b;
    let fibres = textureSampleLevel(detail_noise, noise_sampler, vec3f(9.0 * uv, 0.37), 0.0).r;
    let cover = smoothstep(1.0 - clouds.cirrus, 1.0 - clouds.cirrus + 0.35, streaks * (0.75 + 0.5 * fibres));
    let alpha = 0.55 * cover * smoothstep(0.0, 0.06, direction.y);
    if (alpha <= 0.0) {
        return result;
    }
    let cos_angle = dot(direction, frame.sun_direction);
    let light = sun_at_height(CIRRUS_HEIGHT) * henyey_greenstein(cos_angle, 0.6) * 1.6
        + sky_radiance(vec3f(0.0, 1.0, 0.0)) * 0.8;
    result.radiance += behind.transmittance * light * alpha;
    result.transmittance *= 1.0 - alpha;
    if (behind.transmittance > 0.99) {
        result.distance = t;
    }
    return result;
}

// Distant clouds fade into the haze.
fn with_aerial_perspective(found: CloudSample, direction: vec3f) -> CloudSample {
    var result = found;
    let clear = sky_radiance(direction);
    let visible = exp(-found.distance / 28000.0);
    result.radiance = found.radiance * visible + clear * (1.0 - found.transmittance) * (1.0 - visible);
    return result;
}

// The clouds along a ray from the camera: the main layer, the cirrus behind
// it, then the haze. `jitter` in 0..1 offsets the samples, so that frames
// blended together cover the gaps.
fn clouds_along(direction: vec3f, steps: u32, light_samples: u32, jitter: f32) -> CloudSample {
    return with_aerial_perspective(cirrus_layer(direction, march_clouds(direction, steps, light_samples, jitter)),
                                   direction);
}
