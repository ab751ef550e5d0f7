// Constants and small maths shared by every pass: hashing and low-discrepancy
// sequences, octahedral unit vectors, sampling helpers and luminance.
// Include-only; an includer declares nothing for it.

const PI: f32 = 3.14159265358979;
const TAU: f32 = 6.28318530717959;
const INV_PI: f32 = 0.318309886183791;

fn sq(x: f32) -> f32 {
    return x * x;
}

// PCG hash of one word.
fn pcg(v: u32) -> u32 {
    let state = v * 747796405u + 2891336453u;
    let word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
    return (word >> 22u) ^ word;
}

// A hash as a uniform value in [0, 1), from its top 24 bits.
fn hash_to_unit(v: u32) -> f32 {
    return f32(pcg(v) >> 8u) / 16777216.0;
}

// Four uniform values in [0, 1) from three words (a lattice cell's signed
// coordinates passed as their bit patterns).
fn hash4(a: u32, b: u32, c: u32) -> vec4f {
    let h = pcg(a + pcg(b + pcg(c)));
    return vec4f(hash_to_unit(h), hash_to_unit(h ^ 0x9e3779b9u), hash_to_unit(h ^ 0x85ebca6bu),
                 hash_to_unit(h ^ 0xc2b2ae35u));
}

// Jimenez's interleaved gradient noise of a pixel position.
fn interleaved_gradient_noise(pixel: vec2f) -> f32 {
    return fract(52.9829189 * fract(dot(pixel, vec2f(0.06711056, 0.00583715))));
}

// Roberts' R2 sequence, offset by a seed.
fn r2_sequence(index: u32, seed: vec2f) -> vec2f {
    return fract(seed + f32(index) * vec2f(0.7548776662, 0.5698402910));
}

// Rec. 709 luminance.
fn luminance(c: vec3f) -> f32 {
    return dot(c, vec3f(0.2126, 0.7152, 0.0722));
}

fn sign_not_zero(v: vec2f) -> vec2f {
    return select(vec2f(-1.0), vec2f(1.0), v >= vec2f(0.0));
}

// A unit vector as a point of the signed octahedral square [-1, 1]^2.
fn oct_encode(n: vec3f) -> vec2f {
    let p = n.xy / (abs(n.x) + abs(n.y) + abs(n.z));
    if (n.z < 0.0) {
        return (1.0 - abs(p.yx)) * sign_not_zero(p);
    }
    return p;
}

fn oct_decode(e: vec2f) -> vec3f {
    var n = vec3f(e, 1.0 - abs(e.x) - abs(e.y));
    if (n.z < 0.0) {
        let folded = (1.0 - abs(n.yx)) * sign_not_zero(n.xy);
        n = vec3f(folded, n.z);
    }
    return normalize(n);
}

// Two unit vectors that make a right-handed frame with n (Duff et al.).
fn orthonormal_basis(n: vec3f) -> mat3x3f {
    let s = select(-1.0, 1.0, n.z >= 0.0);
    let a = -1.0 / (s + n.z);
    let b = n.x * n.y * a;
    let t = vec3f(1.0 + s * n.x * n.x * a, s * b, -s * n.x);
    let bt = vec3f(b, s + n.y * n.y * a, -n.y);
    return mat3x3f(t, bt, n);
}

// A cosine-weighted direction around n from two uniform values.
fn cosine_sample(n: vec3f, u: vec2f) -> vec3f {
    let r = sqrt(u.x);
    let phi = TAU * u.y;
    let local = vec3f(r * cos(phi), r * sin(phi), sqrt(max(0.0, 1.0 - u.x)));
    return normalize(orthonormal_basis(n) * local);
}

// A linear remap of x from [low, high] to [a, b], unclamped.
fn remap(x: f32, low: f32, high: f32, a: f32, b: f32) -> f32 {
    return a + (x - low) / (high - low) * (b - a);
}
