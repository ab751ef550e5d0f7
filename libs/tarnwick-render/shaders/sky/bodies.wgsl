// What is seen in the sky beyond the air: the sun's disc, the moon with its
// seas, craters, phase and earthshine, three layers of stars and the Milky
// Way, all dimmed and reddened by the air in front of them.
// Include-only; "common/environment.wgsl" comes first, and the includer
// declares the baked map `milky_way_tex`.

#include "sky/milky_way.wgsl"

// Drawn a little larger than the true quarter degree, so that it reads on screen.
const SUN_ANGULAR_RADIUS: f32 = 0.0065;
const MOON_ANGULAR_RADIUS: f32 = 0.0075;
// Disc radiance per unit of sunlight.
const SUN_DISC_RADIANCE: f32 = 120.0;
// The Milky Way's brightest glow against the brightest stars.
const MILKY_WAY_RADIANCE: f32 = 0.05;
// Half the thickness, in cells, of the shell in which stars are scattered.
const STAR_SHELL: f32 = 0.15;
const MARIA_COUNT: u32 = 17u;

// The near side's seas: latitude, longitude, radius east-west and
// north-south, degrees; east is towards Mare Crisium. Overlapping, they
// join into the large dark regions.
const MARIA: array<vec4f, 17> = array<vec4f, 17>(
    vec4f(18.0, -58.0, 22.0, 32.0),   // Oceanus Procellarum
    vec4f(-4.0, -43.0, 14.0, 16.0),   // its southern reach towards Mare Nubium
    vec4f(34.0, -17.0, 20.0, 16.0),   // Mare Imbrium
    vec4f(27.5, 17.5, 12.0, 11.0),    // Mare Serenitatis
    vec4f(8.0, 30.0, 15.0, 12.0),     // Mare Tranquillitatis
    vec4f(17.0, 59.0, 9.0, 8.0),      // Mare Crisium
    vec4f(-7.0, 52.0, 9.0, 13.0),     // Mare Fecunditatis
    vec4f(-15.0, 35.0, 6.0, 6.0),     // Mare Nectaris
    vec4f(-20.0, -15.0, 12.0, 9.0),   // Mare Nubium
    vec4f(-10.0, -23.0, 6.0, 5.0),    // Mare Cognitum
    vec4f(7.5, -30.0, 9.0, 7.0),      // Mare Insularum
    vec4f(-24.0, -39.0, 7.0, 6.5),    // Mare Humorum
    vec4f(56.0, 0.0, 40.0, 5.0),      // Mare Frigoris
    vec4f(13.0, 4.0, 5.5, 4.0),       // Mare Vaporum
    vec4f(2.0, 1.0, 5.0, 3.5),        // Sinus Medii
    vec4f(45.0, -31.0, 5.0, 4.0),     // Sinus Iridum
    vec4f(52.0, -52.0, 10.0, 6.0),    // Sinus Roris
);

// Rayed craters in the moon's own frame (x east, y north, z towards the
// Earth), and the brightest spot, which has no rays.
const CRATER_SOUTH: vec3f = vec3f(-0.1433, -0.6859, 0.7134);
const CRATER_WEST_A: vec3f = vec3f(-0.3385, 0.1671, 0.9260);
const CRATER_WEST_B: vec3f = vec3f(-0.6096, 0.1412, 0.7800);
const BRIGHT_SPOT: vec3f = vec3f(-0.6748, 0.4024, 0.6186);

// ---- Shared pieces ----

// Light that crosses the whole atmosphere; nothing from below the horizon.
fn air_transmittance(d: vec3f) -> vec3f {
    let r = viewer_radius();
    let t = textureSampleLevel(transmittance_lut, clamp_sampler, transmittance_uv(r, d.y), 0.0).rgb;
    return t * above_horizon(r, d.y);
}

// A one-pixel ramp at the disc's edge: crisp at any resolution.
fn disc_coverage(angle: f32, radius: f32, pixel_angle: f32) -> f32 {
    return clamp((radius - angle) / pixel_angle + 0.5, 0.0, 1.0);
}

// Right ascension 0 along x, 6 hours along y, the pole along z.
fn to_celestial(d: vec3f) -> vec3f {
    let pole = frame.star_pole;
    let equinox = frame.star_equinox;
    return vec3f(dot(d, equinox), dot(d, cross(pole, equinox)), dot(d, pole));
}

// ---- The sun ----

fn sun_body(direction: vec3f, pixel_angle: f32) -> vec3f {
    let toward = frame.sun_disc;
    // Angles between nearby unit vectors are taken as chords.
    let angle = length(direction - toward);
    let cover = disc_coverage(angle, SUN_ANGULAR_RADIUS, pixel_angle);
    if (cover <= 0.0) {
        return vec3f(0.0);
    }
    let mu = sqrt(max(1.0 - sq(min(angle / SUN_ANGULAR_RADIUS, 1.0)), 0.0));
    let k = vec3f(0.55, 0.62, 0.72);
    let limb = (1.0 - k * (1.0 - mu)) / (1.0 - k / 3.0);
    // The noon illuminance, whatever lights the scene now.
    return air_transmittance(toward) * frame.sun_color * frame.daylight_illuminance * SUN_DISC_RADIANCE * limb * cover;
}

// ---- The moon ----

fn crater_rays(p: vec3f, crater: vec3f, reach: f32, salt: u32) -> f32 {
    let distance = acos(clamp(dot(p, crater), -1.0, 1.0));
    let east = normalize(cross(vec3f(0.0, 1.0, 0.0), crater));
    let north = cross(crater, east);
    let around2 = normalize(vec2f(dot(p, east), dot(p, north)) + vec2f(1.0e-6, 0.0));
    let around = vec3f(around2, 0.0);
    let streaks = smoothstep(0.62, 0.85, value_noise(16.0 * around, salt)) * 0.7
        + smoothstep(0.6, 0.9, value_noise(45.0 * around, salt + 7u)) * 0.45;
    let reach_here = reach * mix(0.35, 1.4, value_noise(16.0 * around, salt + 13u));
    let fade = exp(-distance / reach_here) * smoothstep(0.0, 0.02, distance);
    return streaks * fade + exp(-sq(distance / 0.025));
}

// Latitude and longitude in degrees, warped so that the seas' outlines wander.
fn selenographic(p: vec3f) -> vec2f {
    let plain = vec2f(asin(clamp(p.y, -1.0, 1.0)), atan2(p.x, p.z)) * (180.0 / PI);
    let broad = vec2f(fbm(3.0 * p, 3u, 5u), fbm(3.0 * p, 3u, 7u)) - 0.5;
    let fine = vec2f(fbm(9.0 * p, 3u, 9u), fbm(9.0 * p, 3u, 10u)) - 0.5;
    return plain + 20.0 * broad + 7.0 * fine;
}

// The albedo and the bump (x, y) at a point of the moon's face.
fn moon_surface(p: vec3f, full: f32) -> vec3f {
    let place = selenographic(p);
    let lat = place.x;
    let lon = place.y;
    let shore = (value_noise(40.0 * p, 13u) - 0.5) * 0.08;
    var dry = 1.0;
    for (var i = 0u; i < MARIA_COUNT; i++) {
        let sea = MARIA[i];
        let x = length(vec2f((lon - sea.y) * cos(radians(lat)) / sea.z, (lat - sea.x) / sea.w)) + shore;
        let t = clamp((x - 1.0) / (0.86 - 1.0), 0.0, 1.0);
        dry *= 1.0 - t * t * (3.0 - 2.0 * t);
    }
    let sea = 1.0 - dry;
    var albedo = mix(0.92 + 0.16 * fbm(4.0 * p, 3u, 17u), 0.33 + 0.2 * fbm(8.0 * p, 4u, 19u), sea)
        * (0.9 + 0.2 * fbm(26.0 * p, 4u, 23u));
    let rays = 1.4 * crater_rays(p, CRATER_SOUTH, 0.5, 31u) + 0.9 * crater_rays(p, CRATER_WEST_A, 0.2, 37u)
        + 0.6 * crater_rays(p, CRATER_WEST_B, 0.14, 41u)
        + 0.8 * exp(-sq(acos(clamp(dot(p, BRIGHT_SPOT), -1.0, 1.0)) / 0.02));
    // Rays stand out most at full moon, when nothing casts a shadow.
    albedo += rays * mix(0.12, 0.6, full);
    let h = fbm(34.0 * p, 4u, 53u);
    let bump = -0.6 * vec2f(fbm(34.0 * p + vec3f(0.4, 0.0, 0.0), 4u, 53u) - h,
                            fbm(34.0 * p + vec3f(0.0, 0.4, 0.0), 4u, 53u) - h);
    return vec3f(albedo, bump);
}

// The moon's radiance in RGB and how much of the pixel it covers in A.
fn moon_body(direction: vec3f, pixel_angle: f32) -> vec4f {
    if (frame.moon_radiance <= 0.0) {
        return vec4f(0.0);
    }
    let toward = frame.moon_disc;
    let offset = direction - toward;
    let cover = disc_coverage(length(offset), MOON_ANGULAR_RADIUS, pixel_angle);
    if (cover <= 0.0) {
        return vec4f(0.0);
    }
    // One face to the Earth, its north towards the celestial pole.
    var north = frame.star_pole - toward * dot(frame.star_pole, toward);
    if (dot(north, north) <= 1.0e-8) {
        north = vec3f(0.0, 1.0, 0.0);
    } else {
        north = normalize(north);
    }
    let right = cross(toward, north);
    var q = vec2f(dot(offset, right), dot(offset, north)) / MOON_ANGULAR_RADIUS;
    q *= min(1.0, 0.999 / max(length(q), 1.0e-6));
    let z = sqrt(max(1.0 - dot(q, q), 0.0));

    let cos_phase = dot(frame.sun_disc, -toward);
    let full = smoothstep(0.6, 1.0, cos_phase);
    let surface = moon_surface(vec3f(q, z), full);
    let normal = normalize(right * (q.x + surface.y * z) + north * (q.y + surface.z * z) - toward * z);

    // Lommel-Seeliger, the opposition surge and the earthlit dark side.
    let mu_sun = max(dot(normal, frame.sun_disc), 0.0);
    let mu_view = max(dot(normal, -toward), 0.0);
    let sunlit = 2.0 * mu_sun / max(mu_sun + mu_view, 1.0e-4);
    let surge = 1.0 + 0.2 * pow(max(cos_phase, 0.0), 60.0);
    let earthshine = 0.035 * sq(0.5 - 0.5 * cos_phase);
    let radiance = vec3f(1.0, 0.94, 0.86) * surface.x * (sunlit * surge + earthshine) * frame.moon_radiance
        * air_transmittance(toward);
    return vec4f(radiance * cover, cover);
}

// ---- The stars ----

// A star's colour from Planck's law at three wavelengths, of unit luminance
// and kept towards white.
fn star_color(kelvin: f32) -> vec3f {
    let w = vec3f(0.610, 0.550, 0.465);
    let planck = 1.0 / (w * w * w * w * w * (exp(14388.0 / (w * kelvin)) - 1.0));
    return mix(vec3f(1.0), planck / luminance(planck), 0.65);
}

fn star_layer(c: vec3f, height: f32, cells: f32, chance: f32, brightest: f32, faintest: f32, salt: u32,
              pixel_angle: f32) -> vec3f {
    let p = c * cells;
    let base = vec3i(floor(p - 0.5));
    let reach = min(3.5 * pixel_angle, (0.5 - STAR_SHELL) / cells);
    var sum = vec3f(0.0);
    for (var i = 0u; i < 8u; i++) {
        let cell = base + vec3i(vec3u(i & 1u, (i >> 1u) & 1u, i >> 2u));
        let bits = bitcast<vec3u>(cell);
        let seed = pcg(bits.x ^ pcg(bits.y ^ pcg(bits.z ^ salt)));
        if (hash_to_unit(seed) > chance) {
            continue;
        }
        let point = vec3f(cell) + vec3f(hash_to_unit(seed + 1u), hash_to_unit(seed + 2u), hash_to_unit(seed + 3u));
        let radius = length(point);
        // Only points in the thin shell: even over the sphere, and each
        // within the eight cells searched.
        if (abs(radius - cells) > STAR_SHELL) {
            continue;
        }
        let angle = length(point / radius - c);
        if (angle > reach) {
            continue;
        }
        // Each fainter step holds about three times as many stars.
        let range = exp2((brightest - faintest) * 0.5 * 3.3219);
        let magnitude = faintest + 2.0 * log2(mix(range, 1.0, hash_to_unit(seed + 4u))) * 0.30103;
        let brightness = exp2(-magnitude * 0.16 * 3.3219);
        let t = hash_to_unit(seed + 5u);
        var kelvin = mix(3200.0, 7500.0, t / 0.85);
        if (t > 0.85) {
            kelvin = mix(9000.0, 25000.0, (t - 0.85) / 0.15);
        }
        let rate = mix(5.0, 11.0, hash_to_unit(seed + 6u));
        let phase = hash_to_unit(seed + 7u) * TAU;
        let strength = mix(0.4, 0.1, smoothstep(0.0, 0.6, height));
        let twinkle = 1.0 + strength * (0.6 * sin(frame.time * rate + phase) + 0.4 * sin(frame.time * rate * 2.3 + phase * 1.7));
        // A soft spot about a pixel across, steady under the jitter.
        let spread = pixel_angle * (0.7 + 0.35 * sqrt(brightness));
        sum += star_color(kelvin) * brightness * twinkle * exp(-angle * angle / (spread * spread));
    }
    return sum;
}

fn night_sky_bodies(direction: vec3f, pixel_angle: f32) -> vec3f {
    if (frame.stars <= 0.0 || direction.y < -0.02) {
        return vec3f(0.0);
    }
    let c = to_celestial(direction);
    let baked = textureSampleLevel(milky_way_tex, repeat_sampler, celestial_uv(c), 0.0);
    let galaxy = vec4f(baked.rgb * baked.rgb * MILKY_WAY_RANGE, baked.a);
    // About 150, 2,500 and 8,000 to 13,000 stars, the faint ones thickest
    // along the Milky Way.
    let stars = star_layer(c, direction.y, 12.0, 0.28, -1.0, 2.5, 1u, pixel_angle)
        + star_layer(c, direction.y, 28.0, 0.85, 2.5, 4.5, 2u, pixel_angle)
        + star_layer(c, direction.y, 60.0, min(0.6 * (1.0 + 0.7 * galaxy.a), 1.0), 4.5, 6.5, 3u, pixel_angle);
    return (stars + galaxy.rgb * MILKY_WAY_RADIANCE) * frame.stars * air_transmittance(direction);
}

// Radiance to add to the clear sky towards the unit `direction`;
// `pixel_angle` is the angle one pixel spans.
fn sky_bodies(direction: vec3f, pixel_angle: f32) -> vec3f {
    let moon = moon_body(direction, pixel_angle);
    // The moon hides the stars behind it.
    return sun_body(direction, pixel_angle) + moon.rgb + night_sky_bodies(direction, pixel_angle) * (1.0 - moon.a);
}
