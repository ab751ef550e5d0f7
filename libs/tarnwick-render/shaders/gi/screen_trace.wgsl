// A ray marched through the closest-depth pyramid in screen space, where
// reversed-Z depth varies linearly along the ray: empty tiles are crossed a
// level up, and the march descends where the ray reaches their surface.
// Include-only, after "common/environment.wgsl" (for `frame`); the includer
// declares `depth_pyramid` (the whole closest-depth chain, 2-D f32) and
// `normal_tex` ("gbuffer normal").

// How far from the screen's edge a hit fades in.
const SCREEN_EDGE_FADE: f32 = 0.08;

struct ScreenHit {
    hit: bool,
    // Distance along the world ray.
    t: f32,
    uv: vec2f,
    // Less near the screen's edges.
    weight: f32,
}

// Screen coordinates (x right, y down, 0 to 1) and reversed-Z depth.
fn screen_position(p: vec3f) -> vec3f {
    let clip = frame.unjittered_view_proj * vec4f(p, 1.0);
    let ndc = clip.xyz / clip.w;
    return vec3f(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5, ndc.z);
}

// Where the ray meets the planes of x and y: never, along an axis it does
// not move along, whichever side of the start the plane lies.
fn crossings(planes: vec2f, start: vec2f, inv: vec2f, still: vec2<bool>) -> vec2f {
    return select((planes - start) * inv, vec2f(3.0e38), still);
}

fn trace_screen(origin: vec3f, direction: vec3f, max_distance: f32, max_steps: u32, thickness: f32) -> ScreenHit {
    let miss = ScreenHit(false, 0.0, vec2f(0.0), 0.0);
    // A ray towards the camera stops short of the near plane.
    var distance = max_distance;
    let w0 = (frame.unjittered_view_proj * vec4f(origin, 1.0)).w;
    let dw = (frame.unjittered_view_proj * vec4f(origin + direction, 1.0)).w - w0;
    if dw < 0.0 {
        distance = min(distance, (w0 - 2.0 * frame.near) / -dw);
    }
    if !(distance > 0.0) {
        return miss;
    }
    let start = screen_position(origin);
    let end = screen_position(origin + direction * distance);
    let ray = end - start;
    if !(dot(ray.xy, ray.xy) >= 1.0e-12) {
        return miss;
    }
    let still = abs(ray) <= vec3f(1.0e-12);
    let inv = select(1.0 / ray, vec3f(3.0e38), still);
    let viewport = frame.viewport;
    let backwards = ray.xy < vec2f(0.0);
    let uv_offset = select(vec2f(0.005), vec2f(-0.005), backwards) / viewport;
    let floor_offset = select(vec2f(1.0), vec2f(0.0), backwards);

    // Out of the starting pixel first.
    let first_planes = (floor(start.xy * viewport) + floor_offset) / viewport + uv_offset;
    let first_cross = crossings(first_planes, start.xy, inv.xy, still.xy);
    var t = min(first_cross.x, first_cross.y);
    var position = start + ray * t;

    let top = i32(textureNumLevels(depth_pyramid)) - 1;
    // Each level is exactly half the one above (the pyramid is padded): its
    // size from level 0's, as a level that varies between threads is not
    // asked of textureDimensions, which some drivers answer for one thread.
    let finest = vec2i(textureDimensions(depth_pyramid, 0u));
    var mip = 0;
    var steps = 0u;
    while mip >= 0 && steps < max_steps {
        if t > 1.0 || any(position.xy < vec2f(0.0)) || any(position.xy > vec2f(1.0)) {
            return miss;
        }
        // viewport / 2^mip, exactly.
        let resolution = ldexp(viewport, vec2i(-mip));
        let cell = floor(position.xy * resolution);
        let size = max(finest >> vec2u(u32(mip)), vec2i(1));
        let surface = textureLoad(depth_pyramid, clamp(vec2i(cell), vec2i(0), size - 1), mip).x;
        let planes = (cell + floor_offset) / resolution + uv_offset;
        let crossing = crossings(planes, start.xy, inv.xy, still.xy);
        var next = min(crossing.x, crossing.y);
        var at_surface = false;
        // Only a ray moving away from the camera meets the surface's plane.
        if ray.z < 0.0 {
            let surface_t = (surface - start.z) * inv.z;
            if surface_t < next {
                next = surface_t;
                at_surface = true;
            }
        }
        if surface < position.z {
            // In front of everything in the tile: on to its edge or its surface.
            t = next;
            position = start + ray * t;
            if at_surface {
                mip -= 1;
            } else {
                mip = min(mip + 1, top);
            }
        } else {
            mip -= 1;
        }
        steps++;
    }
    if mip >= 0 || t > 1.0 {
        return miss;
    }

    // Only so far behind the surface seen there, and on a surface facing the ray.
    let pixel = clamp(vec2i(floor(position.xy * viewport)), vec2i(0), vec2i(viewport) - 1);
    let scene_depth = textureLoad(depth_pyramid, pixel, 0).x;
    if scene_depth <= 0.0 || position.z <= 0.0 {
        return miss;
    }
    let scene_distance = frame.near / scene_depth;
    let ray_distance = frame.near / position.z;
    if ray_distance - scene_distance > thickness + scene_distance * 0.02 {
        return miss;
    }
    let surface_normal = oct_decode(textureLoad(normal_tex, pixel, 0).xy);
    if dot(surface_normal, direction) >= 0.0 {
        return miss;
    }
    let uv = position.xy;
    let edge = min(min(uv.x, uv.y), min(1.0 - uv.x, 1.0 - uv.y));
    return ScreenHit(true, t * distance, uv, smoothstep(0.0, SCREEN_EDGE_FADE, edge));
}
