// The microfacet shading model of every lit surface: GGX distribution,
// height-correlated Smith visibility and Schlick Fresnel, with an analytic fit
// of the pre-integrated environment term for image-based specular.
// Include-only; the includer provides `PI` ("common/math.wgsl").

const DIELECTRIC_F0: f32 = 0.04;
const ROUGHNESS_FLOOR: f32 = 0.045;

struct Surface {
    diffuse: vec3f,
    f0: vec3f,
    // Perceptual roughness, squared before use.
    roughness: f32,
    normal: vec3f,
}

fn make_surface(albedo: vec3f, metallic: f32, roughness: f32, normal: vec3f) -> Surface {
    var s: Surface;
    s.diffuse = albedo * (1.0 - metallic);
    s.f0 = mix(vec3f(DIELECTRIC_F0), albedo, metallic);
    s.roughness = max(roughness, ROUGHNESS_FLOOR);
    s.normal = normal;
    return s;
}

fn d_ggx(n_dot_h: f32, a: f32) -> f32 {
    let a2 = a * a;
    let d = n_dot_h * n_dot_h * (a2 - 1.0) + 1.0;
    return a2 / max(PI * d * d, 1.0e-7);
}

// The approximate form without square roots.
fn v_smith(n_dot_v: f32, n_dot_l: f32, a: f32) -> f32 {
    let v = n_dot_l * (n_dot_v * (1.0 - a) + a);
    let l = n_dot_v * (n_dot_l * (1.0 - a) + a);
    return 0.5 / max(v + l, 1.0e-5);
}

fn f_schlick(f0: vec3f, v_dot_h: f32) -> vec3f {
    let m = 1.0 - v_dot_h;
    let m2 = m * m;
    return f0 + (1.0 - f0) * (m2 * m2 * m);
}

// Radiance towards `view` per unit of irradiance arriving at normal incidence
// from `light` (both pointing away from the surface).
fn shade_light(surface: Surface, view: vec3f, light: vec3f) -> vec3f {
    let n_dot_l = dot(surface.normal, light);
    if (n_dot_l <= 0.0) {
        return vec3f(0.0);
    }
    let n_dot_v = max(dot(surface.normal, view), 1.0e-3);
    let h = normalize(view + light);
    let n_dot_h = clamp(dot(surface.normal, h), 0.0, 1.0);
    let v_dot_h = clamp(dot(view, h), 0.0, 1.0);
    let a = surface.roughness * surface.roughness;
    let specular = f_schlick(surface.f0, v_dot_h) * d_ggx(n_dot_h, a) * v_smith(n_dot_v, n_dot_l, a);
    return (surface.diffuse / PI + specular) * n_dot_l;
}

// The scale of pre-integrated image-based specular light, from an analytic
// fit, so no lookup texture is needed. `roughness` is perceptual, unfloored.
fn environment_brdf(f0: vec3f, roughness: f32, n_dot_v: f32) -> vec3f {
    let c0 = vec4f(-1.0, -0.0275, -0.572, 0.022);
    let c1 = vec4f(1.0, 0.0425, 1.04, -0.04);
    let r = roughness * c0 + c1;
    let a004 = min(r.x * r.x, exp2(-9.28 * n_dot_v)) * r.x + r.y;
    let ab = vec2f(-1.04, 1.04) * a004 + r.zw;
    return f0 * ab.x + ab.y;
}
